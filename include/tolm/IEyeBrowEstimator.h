#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// The eyebrow class of a face; the labels of the four classes belong to the
// model. The scores come first here, unlike in FacialHairEstimation.
struct EyeBrowEstimation {
    float scores[4] = {};  // the network's four class scores, in its order
    // 0 to 3: the index of the largest score; the lowest index wins a tie and
    // a NaN never wins (a NaN first score keeps 0).
    int32_t result = 0;
};

// Classifies the eyebrows of 250x250 R8G8B8 warped faces from the central
// 224x224 square; a batch goes through the network at once. Immutable; any
// thread may call any operation at once. On any failure nothing is written.
struct IEyeBrowEstimator : IRefCounted {
    // One face: the image's own code (InvalidImage, InvalidImageFormat,
    // InvalidImageSize) when it fails its check.
    virtual Result<TOLMError> estimate(const Image& warp, EyeBrowEstimation& out) const = 0;
    // A batch, `out` sized by the caller: InvalidSpanSize for an empty image
    // span or an output span of another size; one image gives its own code,
    // two or more ValidationFailed when any fails its check; Internal for a
    // runtime failure or a plan short of four scores per face. Item i is
    // image i's.
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<EyeBrowEstimation> out) const = 0;
    // Per-image checks. One image: its own code, also stored in the first
    // slot of a non-empty `errors` of any size. More: `errors` is empty or as
    // long as `warps` (InvalidSpanSize otherwise, and for an empty image span).
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IEyeBrowEstimator() = default;
};

using IEyeBrowEstimatorPtr = Ref<IEyeBrowEstimator>;

}  // namespace tolm
