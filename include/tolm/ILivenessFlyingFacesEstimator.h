#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Whether a face found in a whole image is a live person.
struct LivenessFlyingFacesEstimation {
    float score = 0.0f;   // the two networks' scores joined by the aggregation coefficient
    bool isReal = false;  // `score` strictly above the real threshold
};

// Judges faces in whole R8G8B8 images of any size, each from its detection.
// Immutable; any thread may call any operation at once.
struct ILivenessFlyingFacesEstimator : IRefCounted {
    // One face: the item's own code (InvalidDetection, InvalidImage,
    // InvalidImageFormat, InvalidRect) when it fails its check; `out` is
    // written on Ok only.
    virtual Result<TOLMError> estimate(const Image& image, const Detection& detection,
                                       LivenessFlyingFacesEstimation& out) const = 0;
    // A batch: image i with detection i into `out[i]`. InvalidSpanSize for an
    // empty image span or spans of other sizes, ValidationFailed when any
    // item fails its check, Internal for any runtime failure. `out` is
    // written on Ok only.
    virtual Result<TOLMError> estimate(Span<const Image> images, Span<const Detection> detections,
                                       Span<LivenessFlyingFacesEstimation> out) const = 0;
    // Per-item checks: `errors` is empty or as long as `images`.
    virtual Result<TOLMError> validate(Span<const Image> images, Span<const Detection> detections,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~ILivenessFlyingFacesEstimator() = default;
};

using ILivenessFlyingFacesEstimatorPtr = Ref<ILivenessFlyingFacesEstimator>;

}  // namespace tolm
