#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// Whether the lighting of a warped face is natural.
struct NaturalLightEstimation {
    uint8_t status = 0;  // 1 when `score` is strictly above the threshold
    float score = 0.0f;  // the network's raw score
};

// Rates the lighting of 250x250 R8G8B8 warped faces. Immutable; any thread
// may call any operation at once.
struct INaturalLightEstimator : IRefCounted {
    // One face: the image's own code (InvalidImage, InvalidImageFormat,
    // InvalidImageSize) when it fails its check; `out` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& warp, NaturalLightEstimation& out) const = 0;
    // A batch, `out` sized by the caller: InvalidInput for an empty image span
    // or an output span of another size, ValidationFailed when any image
    // fails its check, Internal for any runtime failure. `out` is written on
    // Ok only, item i for image i.
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<NaturalLightEstimation> out) const = 0;
    // Per-image checks: `errors` is empty or as long as `warps`.
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~INaturalLightEstimator() = default;
};

using INaturalLightEstimatorPtr = Ref<INaturalLightEstimator>;

}  // namespace tolm
