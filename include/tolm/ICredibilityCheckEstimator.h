#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// Whether a warped face is credible enough to be trusted.
enum class CredibilityStatus : uint8_t {
    Reliable = 1,     // `value` strictly above the threshold
    NonReliable = 2,  // `value` at or below the threshold, or NaN
};

struct CredibilityCheckEstimation {
    float value = 0.0f;  // the network's raw score
    CredibilityStatus status = CredibilityStatus::NonReliable;
};

// Scores the credibility of 250x250 R8G8B8 warped faces. Immutable; any
// thread may call any operation at once.
struct ICredibilityCheckEstimator : IRefCounted {
    // One face: the image's own code (InvalidImage, InvalidImageFormat,
    // InvalidImageSize) when it fails its check; `out` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& warp,
                                       CredibilityCheckEstimation& out) const = 0;
    // A batch, `out` sized by the caller: InvalidInput for an empty image span
    // or an output span of another size, ValidationFailed when any image
    // fails its check, Internal for any runtime failure. `out` is written on
    // Ok only, item i for image i.
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<CredibilityCheckEstimation> out) const = 0;
    // Per-image checks: `errors` is empty or as long as `warps`.
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~ICredibilityCheckEstimator() = default;
};

using ICredibilityCheckEstimatorPtr = Ref<ICredibilityCheckEstimator>;

}  // namespace tolm
