/*
 * Supplies the steps particular to head wear, the crop and the reading of the outputs, and
 * forwards the public calls to the shared estimator frame. The single, batch and validating calls
 * pass an empty second argument because this estimator has no per-image item.
 */
#include "Estimator/HeadWear/HeadWearEstimator.h"

namespace tolm_internal {

CropDesc HeadWearTraits::crop(const tolm::Image&, const Item&, uint32_t index) {
    return frame::resizeCrop(tolm::Rect(0, 0, 250, 250), tolm_plans::kHeadWearPlan, index);
}

tolm::HeadWearEstimation HeadWearTraits::decode(const Settings&, const frame::ItemOutputs& values) {
    tolm::HeadWearEstimation estimation;
    estimation.type =
        static_cast<uint8_t>(frame::classScores(values.outputs[0], estimation.typeScores));
    // The state depends on type score 0 alone, not on the winning type, so the two can point
    // different ways. With p0 = 0.4 and every other score lower, type is 0, yet the state scores
    // are 0.6 and 0.4 and the state is 0.
    const float p0 = estimation.typeScores[0];
    estimation.stateScores[0] = 1.0f - p0;
    estimation.stateScores[1] = p0;
    // A tie, or a NaN p0, compares false: state 1.
    estimation.state = estimation.stateScores[0] > estimation.stateScores[1] ? 0 : 1;
    return estimation;
}

tolm::ResultValue<tolm::TOLMError, tolm::IHeadWearEstimatorPtr> HeadWearEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    return createFrame<HeadWearEstimator>(dataPath, deviceClass, launchOptions, {});
}

tolm::Result<tolm::TOLMError> HeadWearEstimator::estimate(const tolm::Image& warp,
                                                          tolm::HeadWearEstimation& out) const {
    return estimateOneAsync(warp, {}, out);
}

tolm::Result<tolm::TOLMError> HeadWearEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::HeadWearEstimation> out) const {
    return estimateBatchAsync(warps, {}, out);
}

tolm::Result<tolm::TOLMError> HeadWearEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                          Errors errors) const {
    return checkBatch(warps, {}, errors);
}

}  // namespace tolm_internal
