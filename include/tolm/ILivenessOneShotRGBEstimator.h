#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/Landmarks.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// Liveness of one face from one colour image.
struct LivenessOneShotRGBEstimation {
    // Calibrated liveness score in [0, 1]; 0.5 is the calibration point.
    float score = 0.0f;
    // 0 real (score above the real threshold), 1 fake, 2 quality below the
    // quality threshold (no decision).
    int32_t state = 0;
    // Confidence of the score: 0 at a score of 0.5, 1 at a score of 0 or 1.
    float quality = 0.0f;
};

static_assert(sizeof(LivenessOneShotRGBEstimation) == 12, "score, state, quality");

// Judges faces in whole R8G8B8 images of any size, each from its detection
// and the five landmarks of that detection. Several networks look at the
// whole frame, squares around the face and a strip around the eyes of the
// aligned face; their outputs make one calibrated score.
//
// Quality thresholds: a negative value selects the configured one; any other
// value is used as given (0 never withholds a decision, above 1 always does).
//
// Immutable; any thread may call any operation at once.
struct ILivenessOneShotRGBEstimator : IRefCounted {
    // One face: the item's own code (InvalidDetection, InvalidImage,
    // InvalidImageFormat, InvalidRect) when it fails its check, otherwise the
    // batch form's code. `estimation` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& image, const Detection& detection,
                                       const Landmarks5& landmarks,
                                       LivenessOneShotRGBEstimation& estimation,
                                       float qualityThreshold = -1.0f) const = 0;
    // A batch: image i with detection i and landmarks i into estimations[i].
    // InvalidSpanSize for an empty image span or spans of other sizes,
    // ValidationFailed when any item fails its check, Internal for any
    // runtime failure. On Ok a non-null `aggregation` receives one record for
    // the whole batch: the mean score with its own quality and state. On any
    // failure neither the estimations nor the aggregation are written.
    virtual Result<TOLMError> estimate(
        Span<const Image> images, Span<const Detection> detections,
        Span<const Landmarks5> landmarks, Span<LivenessOneShotRGBEstimation> estimations,
        float qualityThreshold = -1.0f,
        LivenessOneShotRGBEstimation* aggregation = nullptr) const = 0;
    // Per-item checks of the images and detections (the landmarks are not
    // looked at): `errors` is empty or as long as `images`.
    virtual Result<TOLMError> validate(Span<const Image> images, Span<const Detection> detections,
                                       Span<const Landmarks5> landmarks,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~ILivenessOneShotRGBEstimator() = default;
};

using ILivenessOneShotRGBEstimatorPtr = Ref<ILivenessOneShotRGBEstimator>;

}  // namespace tolm
