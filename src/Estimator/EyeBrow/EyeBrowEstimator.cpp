/*
 * Estimates eyebrow classes by passing creation, checks and inference to the shared estimator
 * frame, with both estimate forms meeting in commonEstimate.
 */
#include "Estimator/EyeBrow/EyeBrowEstimator.h"

namespace tolm_internal {

tolm::ResultValue<tolm::TOLMError, tolm::IEyeBrowEstimatorPtr> EyeBrowEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, tolm::ISettingsProvider*) {
    return createFrame<EyeBrowEstimator>(dataPath, deviceClass, launchOptions, {});
}

tolm::Result<tolm::TOLMError> EyeBrowEstimator::estimate(const tolm::Image& warp,
                                                         tolm::EyeBrowEstimation& out) const {
    return commonEstimate(tolm::Span<const tolm::Image>(&warp, 1),
                          tolm::Span<tolm::EyeBrowEstimation>(&out, 1));
}

tolm::Result<tolm::TOLMError> EyeBrowEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::EyeBrowEstimation> out) const {
    return commonEstimate(warps, out);
}

tolm::Result<tolm::TOLMError> EyeBrowEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                         Errors errors) const {
    // The empty braces fill the item argument: this estimator takes nothing beside the warp.
    return checkBatch(warps, {}, errors);
}

// An exception leaving this noexcept function would end the process, so failures have to arrive as
// codes from estimateBatchAsync.
tolm::TOLMError EyeBrowEstimator::commonEstimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::EyeBrowEstimation> out) const noexcept {
    return estimateBatchAsync(warps, {}, out);
}

}  // namespace tolm_internal
