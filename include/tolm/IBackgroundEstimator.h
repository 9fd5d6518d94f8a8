#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// The background behind a person.
struct BackgroundEstimation {
    uint8_t status = 0;                 // 1 when both scores are strictly above their thresholds
    float backgroundScore = 0.0f;       // the network's first raw score
    float backgroundColorScore = 0.0f;  // the network's second raw score
};

// Rates the background of faces given as R8G8B8 images of any size with a
// detection each, from a portrait-shaped region around the face. Immutable;
// any thread may call any operation at once.
struct IBackgroundEstimator : IRefCounted {
    // One face: the image's or detection's own code when it fails its check,
    // InvalidDetection when its region lies outside the image; `out` is
    // written on Ok only.
    virtual Result<TOLMError> estimate(const Image& image, const Detection& detection,
                                       BackgroundEstimation& out) const = 0;
    // A batch, detection i in image i, `out` sized by the caller:
    // InvalidSpanSize for an empty image span or a detection or output span
    // of another size, ValidationFailed when any item fails its check,
    // InvalidDetection for the whole batch when any item's region lies
    // outside its image, Internal for a runtime failure. `out` is written on
    // Ok only.
    virtual Result<TOLMError> estimate(Span<const Image> images, Span<const Detection> detections,
                                       Span<BackgroundEstimation> out) const = 0;
    // Per-item checks: `errors` is empty or as long as `images`.
    virtual Result<TOLMError> validate(Span<const Image> images, Span<const Detection> detections,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IBackgroundEstimator() = default;
};

using IBackgroundEstimatorPtr = Ref<IBackgroundEstimator>;

}  // namespace tolm
