/*
 * Rates warp quality with two result types from one estimator. The default run maps four raw
 * values of a single output through fitted curves to light, dark, gray and blur; the subjective
 * run reads five outputs and compares each inverted score with its own threshold. The overload
 * chosen by the type of the out argument selects the run, and both use the frame's synchronous
 * path.
 */
#include "Estimator/Quality/QualityEstimator.h"

#include <algorithm>
#include <cmath>

namespace tolm_internal {
namespace {

// A logistic function: the result stays within 0 and 1, and is 0.5 where p * feature + q is 0.
float platt(float feature) {
    return 1.0f / (1.0f + expf(constants::platt.p * feature + constants::platt.q));
}

float curve(const constants::Curve& c, float x) { return c.a * expf(c.b * x) + c.c; }

// 1 - clamp(o, 0, 1), and whether it is strictly below `threshold`.
float subjective(float o, float threshold, bool& below) {
    // For o = 0.3 the value is 0.7, which is below a threshold of 0.75 but not below 0.7. A NaN
    // falls to 0 in the clamp through the argument order of min and max, giving a value of 1.
    const float value = 1.0f - std::max(0.0f, std::min(o, 1.0f));
    below = threshold > value;
    return value;
}

}  // namespace

tolm::Quality QualityTraits::decode(const Settings&, const frame::ItemOutputs& values) {
    float x[4];
    for (int k = 0; k < 4; ++k) {
        // Zero, negative and NaN values are all replaced by 0.01.
        const float o = values.outputs[0][k];
        // Also keeps the gray logarithm's argument positive.
        x[k] = o > 0.0f ? o : 0.01f;
    }
    const constants::LogCurve& g = constants::gray;
    tolm::Quality out;
    // Light and dark come from the same input, x[0], and differ only in the curve constants.
    out.light = platt(curve(constants::light, x[0]));
    out.dark = platt(curve(constants::dark, x[0]));
    out.gray = platt(g.a * logf(g.b * x[1] + g.c) + g.d);
    // Two inputs feed blur, and the larger one decides.
    out.blur = platt(curve(constants::blur, std::max(x[2], x[3])));
    return out;
}

// Each score is the first value of its own output, so the order of the model's outputs is fixed by
// these indices.
tolm::SubjectiveQuality SubjectiveQualityRun::decode(const SubjectiveQualityThresholds& t,
                                                     const frame::ItemOutputs& values) {
    tolm::SubjectiveQuality out;
    out.blur = subjective(values.outputs[0][0], t.blur, out.blurBelow);
    out.light = subjective(values.outputs[1][0], t.light, out.lightBelow);
    out.darkness = subjective(values.outputs[2][0], t.darkness, out.darknessBelow);
    out.illumination = subjective(values.outputs[3][0], t.illumination, out.illuminationBelow);
    out.specularity = subjective(values.outputs[4][0], t.specularity, out.specularityBelow);
    return out;
}

tolm::ResultValue<tolm::TOLMError, tolm::IQualityEstimatorPtr> QualityEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions,
    const SubjectiveQualityThresholds& thresholds) {
    // The thresholds serve the subjective run alone; the default decode ignores its settings.
    return createFrame<QualityEstimator>(dataPath, deviceClass, launchOptions, thresholds);
}

tolm::Result<tolm::TOLMError> QualityEstimator::estimate(const tolm::Image& warp,
                                                         tolm::Quality& out) const {
    return estimateOneSync(warp, {}, out);
}

tolm::Result<tolm::TOLMError> QualityEstimator::estimate(tolm::Span<const tolm::Image> warps,
                                                         tolm::Span<tolm::Quality> out) const {
    return estimateBatchSync(warps, {}, out);
}

tolm::Result<tolm::TOLMError> QualityEstimator::estimate(const tolm::Image& warp,
                                                         tolm::SubjectiveQuality& out) const {
    // The template argument replaces the default decode with that of SubjectiveQualityRun; without
    // it the frame would use QualityTraits.
    return estimateOneSync<SubjectiveQualityRun>(warp, {}, out);
}

tolm::Result<tolm::TOLMError> QualityEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::SubjectiveQuality> out) const {
    return estimateBatchSync<SubjectiveQualityRun>(warps, {}, out);
}

tolm::Result<tolm::TOLMError> QualityEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                         Errors errors) const {
    return checkBatch(warps, {}, errors);
}

}  // namespace tolm_internal
