#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// Whether a photograph of a face is a head-and-shoulders portrait.
struct PortraitStyleEstimation {
    uint8_t status = 0;  // 0 not a portrait, 1 portrait, 2 hidden shoulders
    float notPortraitScore = 0.0f;
    float portraitScore = 0.0f;
    float hiddenShouldersScore = 0.0f;
};

// Rates the portrait style of faces given as R8G8B8 images of any size with
// a detection each. Immutable; any thread may call any operation at once.
struct IPortraitStyleEstimator : IRefCounted {
    // One face: the image's or detection's own code when it fails its check;
    // `out` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& image, const Detection& detection,
                                       PortraitStyleEstimation& out) const = 0;
    // A batch, detection i in image i, `out` sized by the caller:
    // InvalidSpanSize for an empty image span or a detection or output span
    // of another size, ValidationFailed when any item fails its check,
    // Internal for a runtime failure. `out` is written on Ok only.
    virtual Result<TOLMError> estimate(Span<const Image> images, Span<const Detection> detections,
                                       Span<PortraitStyleEstimation> out) const = 0;
    // Per-item checks: `errors` is empty or as long as `images`.
    virtual Result<TOLMError> validate(Span<const Image> images, Span<const Detection> detections,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IPortraitStyleEstimator() = default;
};

using IPortraitStyleEstimatorPtr = Ref<IPortraitStyleEstimator>;

}  // namespace tolm
