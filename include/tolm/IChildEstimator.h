#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Whether a warped face is a child's.
struct ChildEstimation {
    float score = 0.0f;    // the network's child score
    bool isChild = false;  // `score` strictly above the threshold (false for NaN)
};

// Tells children on 250x250 R8G8B8 warped faces: all images of a call go
// through the network in one run on the caller's thread, with the runtime's
// default launch options. Immutable; any thread may call any operation at
// once.
struct IChildEstimator : IRefCounted {
    // One face: the image's own code (InvalidImage, InvalidImageFormat,
    // InvalidImageSize) when it fails its check, Internal when the run fails.
    virtual Result<TOLMError> estimate(const Image& warp, ChildEstimation& out) const = 0;
    // A batch, `out` sized by the caller: InvalidSpanSize for an empty image
    // span or an output span of another size, ValidationFailed when any image
    // fails its check, Internal when the run fails. On any failure `out`
    // keeps what it held.
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<ChildEstimation> out) const = 0;
    // Per-image checks: `errors` is empty or as long as `warps`.
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IChildEstimator() = default;
};

using IChildEstimatorPtr = Ref<IChildEstimator>;

}  // namespace tolm
