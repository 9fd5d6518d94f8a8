/*
 * Supplies the child estimator's decision and its public calls. The estimate and validate forms
 * only forward to the shared frame, which works from ChildTraits and comes back to decode for
 * turning the plan's output into a record.
 */
#include "Estimator/Child/ChildEstimator.h"

namespace tolm_internal {

Validation makeValidation() {
    return Validation(ChildTraits::kName, ChildTraits::kWidth, ChildTraits::kHeight);
}

tolm::ChildEstimation ChildTraits::decode(const Settings& settings,
                                          const frame::ItemOutputs& values) {
    tolm::ChildEstimation out;
    out.score = values.outputs[0][0];
    // A score equal to the threshold is not a child, and neither is NaN, which compares false.
    out.isChild = out.score > settings.childThreshold;
    return out;
}

tolm::ResultValue<tolm::TOLMError, tolm::IChildEstimatorPtr> ChildEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float childThreshold) {
    // The braces build Settings by position, so a field added before childThreshold would take its
    // value.
    return createFrame<ChildEstimator>(dataPath, deviceClass, launchOptions, {childThreshold});
}

tolm::Result<tolm::TOLMError> ChildEstimator::estimate(const tolm::Image& warp,
                                                       tolm::ChildEstimation& out) const {
    return estimateOneSync(warp, {}, out);
}

tolm::Result<tolm::TOLMError> ChildEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::ChildEstimation> out) const {
    return estimateBatchSync(warps, {}, out);
}

tolm::Result<tolm::TOLMError> ChildEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                       Errors errors) const {
    return checkBatch(warps, {}, errors);
}

}  // namespace tolm_internal
