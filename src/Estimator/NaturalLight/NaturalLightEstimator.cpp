/*
 * Turns one model score per warp into a natural light estimation: crop picks the model's input
 * region and decode thresholds the score that comes back. The public calls forward to the frame
 * base class, which uses these two as hooks, and pass empty braces where an estimator with a
 * detection would give it.
 */
#include "Estimator/NaturalLight/NaturalLightEstimator.h"

namespace tolm_internal {

CropDesc NaturalLightTraits::crop(const tolm::Image&, const Item&, uint32_t index) {
    // From 16 the 219 pixel sides end at 235, inside the 250x250 warp, so the image itself need
    // not be consulted.
    return frame::resizeCrop(tolm::Rect(16, 16, 219, 219), tolm_plans::kNaturalLightPlan, index);
}

tolm::NaturalLightEstimation NaturalLightTraits::decode(const Settings& settings,
                                                        const frame::ItemOutputs& values) {
    tolm::NaturalLightEstimation estimation;
    estimation.score = values.outputs[0][0];
    // A NaN score compares false: status 0.
    estimation.status = estimation.score > settings.threshold ? 1 : 0;
    return estimation;
}

tolm::ResultValue<tolm::TOLMError, tolm::INaturalLightEstimatorPtr> NaturalLightEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float threshold) {
    return createFrame<NaturalLightEstimator>(dataPath, deviceClass, launchOptions, {threshold});
}

tolm::Result<tolm::TOLMError> NaturalLightEstimator::estimate(
    const tolm::Image& warp, tolm::NaturalLightEstimation& out) const {
    return estimateOneAsync(warp, {}, out);
}

tolm::Result<tolm::TOLMError> NaturalLightEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::NaturalLightEstimation> out) const {
    return estimateBatchAsync(warps, {}, out);
}

tolm::Result<tolm::TOLMError> NaturalLightEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                              Errors errors) const {
    return checkBatch(warps, {}, errors);
}

}  // namespace tolm_internal
