#pragma once

// How the one-shot liveness strategies turn their networks' values into a
// result: combination into one raw value D, two-piece linear calibration of D
// to the score, quality from the score's distance to 0.5, and the state. All
// in single precision, sums in the order written; pure functions.

#include <tolm/ILivenessOneShotRGBEstimator.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm_internal {
namespace oneshot {

// Exponents of the quality below a score of 0.5 and at or above it.
struct QualityExponents {
    float below;
    float atOrAbove;
};

constexpr QualityExponents kBackendExponents{0.3f, 0.06f};
constexpr QualityExponents kMobileExponents{0.18f, 0.18f};

// Seven networks in model index order:
//   D = (0.18 (m0 + m1 + m2 + m3 + m4) + 0.1 m5) m6.
float combineBackend(const float (&m)[7]) noexcept;

// Six networks in model index order:
//   D = 0.18 (m2 + m1 + m3 + m0 + m5) + 0.1 m4.
float combineMobile(const float (&m)[6]) noexcept;

// Below c: D / 2c; from c up: D / 2(1 - c) + (0.5 - c) / (1 - c), so that
// D = 0, c, 1 give 0, 0.5, 1. A branch whose denominator is 0 (c = 0 below,
// c = 1 above) gives the end of its range, 0 or 1, instead of a NaN or an
// infinity.
float calibrate(float d, float c) noexcept;

// |2x - 1| raised to the exponent of the score's side of 0.5 (powf), with
// x = score below 0.5 and x = (score - 0.5) + 0.5 from 0.5 up.
float quality(float score, QualityExponents exponents) noexcept;

// 2 when the quality is below its threshold, else 0 when the score is above
// the real threshold, else 1.
int32_t state(float score, float quality, float realThreshold, float qualityThreshold) noexcept;

// The record of one raw value: calibrated score, its quality and state.
tolm::LivenessOneShotRGBEstimation judge(float d, float calibrationCoeff, QualityExponents exponents,
                                         float realThreshold, float qualityThreshold) noexcept;

// One record for a batch: the mean score (summed in span order, divided by the
// count as float) with its own quality and state; the records' qualities and
// states are not read. The span must not be empty.
tolm::LivenessOneShotRGBEstimation aggregate(tolm::Span<const tolm::LivenessOneShotRGBEstimation> estimations,
                                             QualityExponents exponents, float realThreshold,
                                             float qualityThreshold) noexcept;

}  // namespace oneshot
}  // namespace tolm_internal
