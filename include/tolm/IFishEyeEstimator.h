#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// Whether a face shows fish-eye (wide-angle) distortion.
struct FishEyeEstimation {
    int32_t status = 0;  // 1 when `score` is strictly above the threshold
    float score = 0.0f;  // the network's raw score
};

// Rates the fish-eye distortion of faces given as R8G8B8 images of any size
// with a detection each. Immutable; any thread may call any operation at once.
struct IFishEyeEstimator : IRefCounted {
    // One face: the image's or detection's own code when it fails its check;
    // `out` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& image, const Detection& detection,
                                       FishEyeEstimation& out) const = 0;
    // A batch, detection i in image i, `out` sized by the caller:
    // InvalidSpanSize for an empty image span or a detection or output span
    // of another size, ValidationFailed when any item fails its check,
    // InvalidDetection for a detection too large to crop, Internal for a
    // runtime failure. `out` is written on Ok only.
    virtual Result<TOLMError> estimate(Span<const Image> images, Span<const Detection> detections,
                                       Span<FishEyeEstimation> out) const = 0;
    // Per-item checks: `errors` is empty or as long as `images`.
    virtual Result<TOLMError> validate(Span<const Image> images, Span<const Detection> detections,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IFishEyeEstimator() = default;
};

using IFishEyeEstimatorPtr = Ref<IFishEyeEstimator>;

}  // namespace tolm
