#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Seven emotion scores of a warped face, in the network's output order.
struct EmotionsEstimation {
    float scores[7] = {};
};

// Scores emotions on 250x250 R8G8B8 warped faces, one network run per image
// on the caller's thread. Immutable; any thread may call any operation at
// once.
struct IEmotionsEstimator : IRefCounted {
    // One face: the image's own code (InvalidImage, InvalidImageFormat,
    // InvalidImageSize) when it fails its check, Internal when the run fails;
    // `out` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& warp, EmotionsEstimation& out) const = 0;
    // A batch, `out` sized by the caller: InvalidSpanSize for an empty image
    // span or an output span of another size, ValidationFailed when any image
    // fails its check (nothing written), Internal when the run of image j
    // fails (records before j written, the others untouched).
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<EmotionsEstimation> out) const = 0;
    // Per-image checks: `errors` is empty or as long as `warps`.
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IEmotionsEstimator() = default;
};

using IEmotionsEstimatorPtr = Ref<IEmotionsEstimator>;

}  // namespace tolm
