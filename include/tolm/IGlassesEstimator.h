#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// What a face wears over its eyes.
enum class GlassesEstimation : uint8_t {
    NoGlasses = 0,  // also when no score reaches its threshold
    EyeGlasses = 1,
    SunGlasses = 2,
    EstimationError = 3,  // carried by a failed single estimate
};

// Tells glasses on 250x250 R8G8B8 warped faces, one network run per image on
// the caller's thread. Immutable; any thread may call any operation at once.
struct IGlassesEstimator : IRefCounted {
    // One face: the image's own code, or Internal, with EstimationError on
    // any failure.
    virtual ResultValue<TOLMError, GlassesEstimation> estimate(const Image& warp) const = 0;
    // A batch, `out` sized by the caller: InvalidSpanSize for an empty image
    // span or an output span of another size, ValidationFailed when any image
    // fails its check (nothing written), Internal when a run fails at image j
    // (records before j written, the others untouched).
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<GlassesEstimation> out) const = 0;
    // Per-image checks: `errors` is empty or as long as `warps`.
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IGlassesEstimator() = default;
};

using IGlassesEstimatorPtr = Ref<IGlassesEstimator>;

}  // namespace tolm
