#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// How open, smiling and occluded the mouth of a warped face is. Each flag is
// true only when its score is strictly above its threshold (a NaN score
// gives false).
struct MouthEstimation {
    float opened = 0.0f;    // the opening score
    float smile = 0.0f;     // the calibrated smile score, 1 (smiling) to 0
    float occluded = 0.0f;  // the occlusion score
    bool isOpened = false;
    bool isSmiling = false;
    bool isOccluded = false;
};

// MouthEstimation's six fields in the same order, then the smile type.
struct MouthEstimationExtended {
    float opened = 0.0f;
    float smile = 0.0f;
    float occluded = 0.0f;
    bool isOpened = false;
    bool isSmiling = false;
    bool isOccluded = false;
    // The shares q1 / (q1 + q2) and q2 / (q1 + q2) of the two smile types
    // (NaN when both are 0), filled whether or not the face smiles.
    float smileTypeScore1 = 0.0f;
    float smileTypeScore2 = 0.0f;
    // 0 when not smiling; else 1 when smileTypeScore1 > smileTypeScore2
    // (strictly), otherwise 2.
    int32_t smileType = 0;
};

// Estimates the mouth of 250x250 R8G8B8 warped faces; a batch goes through
// the network at once. Immutable; any thread may call any operation at once.
// On any failure nothing is written.
struct IMouthEstimator : IRefCounted {
    // One face: the image's own code (InvalidImage, InvalidImageFormat,
    // InvalidImageSize) when it fails its check.
    virtual Result<TOLMError> estimate(const Image& warp, MouthEstimation& out) const = 0;
    // A batch, `out` sized by the caller: InvalidSpanSize for an empty image
    // span or an output span of another size, ValidationFailed when any image
    // fails its check, Internal for a runtime failure or a plan whose outputs
    // are not the three the decode reads. Item i is image i's.
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<MouthEstimation> out) const = 0;
    // The same with the smile type.
    virtual Result<TOLMError> estimate(const Image& warp, MouthEstimationExtended& out) const = 0;
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<MouthEstimationExtended> out) const = 0;
    // Per-image checks: `errors` is empty or as long as `warps`.
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IMouthEstimator() = default;
};

using IMouthEstimatorPtr = Ref<IMouthEstimator>;

}  // namespace tolm
