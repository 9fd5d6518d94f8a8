#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// The objective quality of a warped face: four calibrated scores, each in
// (0, 1).
struct Quality {
    float light = 0.0f;
    float dark = 0.0f;
    float gray = 0.0f;
    float blur = 0.0f;
};

// The subjective quality of a warped face: five values in [0, 1], and per
// value a flag set when the value is strictly below its threshold.
struct SubjectiveQuality {
    float blur = 0.0f;
    float light = 0.0f;
    float darkness = 0.0f;
    float illumination = 0.0f;
    float specularity = 0.0f;
    bool blurBelow = false;
    bool lightBelow = false;
    bool darknessBelow = false;
    bool illuminationBelow = false;
    bool specularityBelow = false;
};

// Rates 250x250 R8G8B8 warped faces with two networks, one run per image on
// the caller's thread with the runtime's default launch options. Immutable;
// any thread may call any operation at once.
//
// Single forms: the image's own code (InvalidImage, InvalidImageFormat,
// InvalidImageSize) when it fails its check, Internal when the run fails.
// Batch forms, `out` sized by the caller: InvalidSpanSize for an empty image
// span or an output span of another size, ValidationFailed when any image
// fails its check (nothing written), Internal when the run of image j fails
// (records before j written, the others untouched).
struct IQualityEstimator : IRefCounted {
    virtual Result<TOLMError> estimate(const Image& warp, Quality& out) const = 0;
    virtual Result<TOLMError> estimate(Span<const Image> warps, Span<Quality> out) const = 0;
    virtual Result<TOLMError> estimate(const Image& warp, SubjectiveQuality& out) const = 0;
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<SubjectiveQuality> out) const = 0;
    // Per-image checks: `errors` is empty or as long as `warps`.
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IQualityEstimator() = default;
};

using IQualityEstimatorPtr = Ref<IQualityEstimator>;

}  // namespace tolm
