/*
 * Turns the three network outputs for a warp into mouth scores, flags and a smile type. Decoding
 * produces the extended record, and the basic one is a copy of part of it, so both follow the same
 * rules. The public methods forward to the frame base class with an empty item, since a warp comes
 * without a detection.
 */
#include "Estimator/Mouth/MouthEstimator.h"

namespace tolm_internal {

CropDesc MouthTraits::crop(const tolm::Image&, const Item&, uint32_t index) {
    return frame::warpCentreCrop(tolm_plans::kMouthPlan, index);
}

tolm::MouthEstimationExtended MouthTraits::decode(const Settings& settings,
                                                  const frame::ItemOutputs& values) {
    // The outputs are not in record order: occlusion comes first and opening last, with three
    // values in the middle one.
    const float occluded = values.outputs[0][0];
    const float w = values.outputs[1][0];
    const float q1 = values.outputs[1][1];
    const float q2 = values.outputs[1][2];
    const float opened = values.outputs[2][0];

    tolm::MouthEstimationExtended e;
    e.opened = opened;
    e.occluded = occluded;
    // The calibration is linear on each side of 0.34 (0 -> 1, 0.34 -> 0.5,
    // 1 -> 0), in single precision; a NaN takes the second branch.
    const float s = w < 0.34f ? (w * 0.5f) / 0.34f : (w * 0.5f) / 0.66f + 0.24242425f;
    // A low w means a strong smile: 0.2 gives s of about 0.294 and a smile of 0.706, while 0.67
    // gives 0.75 and 0.25.
    e.smile = 1.0f - s;
    // Both shares are NaN when q1 + q2 is 0.
    e.smileTypeScore1 = q1 / (q1 + q2);
    e.smileTypeScore2 = q2 / (q1 + q2);
    // The comparisons are strict, so a score equal to its threshold, or a NaN, leaves the flag
    // false.
    e.isOpened = e.opened > settings.openThreshold;
    e.isSmiling = e.smile > settings.smileThreshold;
    e.isOccluded = e.occluded > settings.occlusionThreshold;
    // Needs `isSmiling` to be set already. For a smile, q1 = 0.6 and q2 = 0.2 give shares 0.75 and
    // 0.25, hence type 1; a tie or NaN shares give 2.
    e.smileType = !e.isSmiling ? 0 : e.smileTypeScore1 > e.smileTypeScore2 ? 1 : 2;
    return e;
}

tolm::MouthEstimation MouthTraits::narrow(const Output& o) {
    tolm::MouthEstimation m;
    m.opened = o.opened;
    m.smile = o.smile;
    m.occluded = o.occluded;
    // Flags are copied, not decided again, so they keep the thresholds used in decode().
    m.isOpened = o.isOpened;
    m.isSmiling = o.isSmiling;
    m.isOccluded = o.isOccluded;
    return m;
}

tolm::ResultValue<tolm::TOLMError, tolm::IMouthEstimatorPtr> MouthEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float occlusionThreshold,
    float smileThreshold, float openThreshold) {
    // The braces fill Settings by position. All three are floats, so a swapped pair would still
    // compile.
    return createFrame<MouthEstimator>(dataPath, deviceClass, launchOptions,
                                       {occlusionThreshold, smileThreshold, openThreshold});
}

tolm::Result<tolm::TOLMError> MouthEstimator::estimate(const tolm::Image& warp,
                                                       tolm::MouthEstimation& out) const {
    return estimateOneAsync(warp, {}, out);
}

tolm::Result<tolm::TOLMError> MouthEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::MouthEstimation> out) const {
    return estimateBatchAsync<tolm::MouthEstimation>(warps, {}, out);
}

tolm::Result<tolm::TOLMError> MouthEstimator::estimate(const tolm::Image& warp,
                                                       tolm::MouthEstimationExtended& out) const {
    return estimateOneAsync(warp, {}, out);
}

tolm::Result<tolm::TOLMError> MouthEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::MouthEstimationExtended> out) const {
    return estimateBatchAsync(warps, {}, out);
}

tolm::Result<tolm::TOLMError> MouthEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                       Errors errors) const {
    return checkBatch(warps, {}, errors);
}

}  // namespace tolm_internal
