#pragma once

#include <tolm/RefCounted.h>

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

// The engine hands this component out through its factory; the component's
// own operations are declared here with the component.
struct ILivenessOneShotRGBEstimator : IRefCounted {
    virtual ~ILivenessOneShotRGBEstimator() = default;
};

using ILivenessOneShotRGBEstimatorPtr = Ref<ILivenessOneShotRGBEstimator>;

}  // namespace tolm
