/*
 * Connects the public facial hair interface to the shared estimator frame, which does the
 * checking, cropping and inference.
 */
#include "Estimator/FacialHair/FacialHairEstimator.h"

namespace tolm_internal {

tolm::ResultValue<tolm::TOLMError, tolm::IFacialHairEstimatorPtr> FacialHairEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    return createFrame<FacialHairEstimator>(dataPath, deviceClass, launchOptions, {});
}

// A single warp has no span sizes to compare, so it takes the frame's own path for one item
// instead of being wrapped as a batch.
tolm::Result<tolm::TOLMError> FacialHairEstimator::estimate(const tolm::Image& warp,
                                                            tolm::FacialHairEstimation& out) const {
    return estimateOneAsync(warp, {}, out);
}

tolm::Result<tolm::TOLMError> FacialHairEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::FacialHairEstimation> out) const {
    return estimateBatchAsync(warps, {}, out);
}

tolm::Result<tolm::TOLMError> FacialHairEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                            Errors errors) const {
    // Checks without running the network; the empty braces mean no items accompany the warps.
    return checkBatch(warps, {}, errors);
}

}  // namespace tolm_internal
