/*
 * Turns the raw network values of one image into a score, a quality and a state. judge calibrates
 * the combined value and passes it to ofScore; aggregate enters at ofScore with a mean of finished
 * scores, so nothing is calibrated twice.
 */
#include "Estimator/LivenessOneShotRGBEstimator/OneShotCalibration.h"

#include <cmath>

namespace tolm_internal {
namespace oneshot {

// The weights inside the parentheses add up to 1 (5 * 0.18 + 0.1). m[6] scales the whole sum, so a
// 0 there gives D = 0 whatever the others say.
float combineBackend(const float (&m)[7]) noexcept {
    return (0.18f * ((((m[0] + m[1]) + m[2]) + m[3]) + m[4]) + 0.1f * m[5]) * m[6];
}

float combineMobile(const float (&m)[6]) noexcept {
    return 0.18f * ((((m[2] + m[1]) + m[3]) + m[0]) + m[5]) + 0.1f * m[4];
}

// With c = 0.25, d = 0.125 gives 0.25 and d = 0.5 gives 1/3 + 1/3, about 0.667.
float calibrate(float d, float c) noexcept {
    if (c > d) {
        if (c == 0.0f) return 0.0f;
        return d * 0.5f / c;
    }
    const float rest = 1.0f - c;
    if (rest == 0.0f) return 1.0f;
    return d * 0.5f / rest + (0.5f - c) / rest;
}

float quality(float score, QualityExponents exponents) noexcept {
    if (score < 0.5f) return std::pow(std::fabs(2.0f * score - 1.0f), exponents.below);
    const float x = (score - 0.5f) + 0.5f;
    return std::pow(std::fabs(2.0f * x - 1.0f), exponents.atOrAbove);
}

// Low quality wins over any score. Both comparisons are strict: a quality equal to its threshold
// passes, a score equal to realThreshold gives 1.
int32_t state(float score, float quality, float realThreshold, float qualityThreshold) noexcept {
    if (quality < qualityThreshold) return 2;
    return score > realThreshold ? 0 : 1;
}

namespace {

tolm::LivenessOneShotRGBEstimation ofScore(float score, QualityExponents exponents,
                                           float realThreshold, float qualityThreshold) {
    const float q = quality(score, exponents);
    return {score, state(score, q, realThreshold, qualityThreshold), q};
}

}  // namespace

tolm::LivenessOneShotRGBEstimation judge(float d, float calibrationCoeff, QualityExponents exponents,
                                         float realThreshold, float qualityThreshold) noexcept {
    return ofScore(calibrate(d, calibrationCoeff), exponents, realThreshold, qualityThreshold);
}

tolm::LivenessOneShotRGBEstimation aggregate(tolm::Span<const tolm::LivenessOneShotRGBEstimation> estimations,
                                             QualityExponents exponents, float realThreshold,
                                             float qualityThreshold) noexcept {
    float sum = 0.0f;
    for (const tolm::LivenessOneShotRGBEstimation& e : estimations) sum += e.score;
    const float mean = sum / static_cast<float>(estimations.size());
    return ofScore(mean, exponents, realThreshold, qualityThreshold);
}

}  // namespace oneshot
}  // namespace tolm_internal
