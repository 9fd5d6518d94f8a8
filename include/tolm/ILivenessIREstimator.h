#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Whether an infrared face is a live person.
struct IREstimation {
    float score = 0.0f;   // the network's second value for the face
    bool isReal = false;  // `score` strictly above the variant's threshold
};

// Scores 250x250 warped infrared faces (R8, IR_X8X8X8 or R8G8B8; every image
// is reduced to one 8-bit channel), all faces of a call in one network run
// on the caller's thread. Immutable; any thread may call any operation at
// once.
struct ILivenessIREstimator : IRefCounted {
    // One face: the image's own code (InvalidImage, InvalidImageFormat,
    // InvalidImageSize) when it fails its check; Internal for any runtime
    // failure. `out` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& image, IREstimation& out) const = 0;
    // A batch, `out` sized by the caller: InvalidSpanSize for an empty image
    // span or an output span of another size, ValidationFailed when any image
    // fails its check, Internal for any runtime failure. `out` is written on
    // Ok only, item i for image i.
    virtual Result<TOLMError> estimate(Span<const Image> images, Span<IREstimation> out) const = 0;
    // Per-image checks: `errors` is empty or as long as `images`.
    virtual Result<TOLMError> validate(Span<const Image> images,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~ILivenessIREstimator() = default;
};

using ILivenessIREstimatorPtr = Ref<ILivenessIREstimator>;

}  // namespace tolm
