/*
 * Supplies the crop, the reliability decision and the public calls of the credibility estimator.
 * The calls forward to the shared frame's asynchronous helpers, which rely on the traits for the
 * crop of each warp and for decoding its score.
 */
#include "Estimator/Credibility/CredibilityCheckEstimator.h"

namespace tolm_internal {

CropDesc CredibilityCheckTraits::crop(const tolm::Image&, const Item&, uint32_t index) {
    // The rectangle is constant because warps are 250x250: 13 + 224 + 13 = 250, an equal margin on
    // every side. It does not adapt to the image, so it must change together with kWidth and
    // kHeight.
    return frame::resizeCrop(tolm::Rect(13, 13, 224, 224), tolm_plans::kCredibilityCheckPlan,
                             index);
}

tolm::CredibilityCheckEstimation CredibilityCheckTraits::decode(const Settings& settings,
                                                                const frame::ItemOutputs& values) {
    tolm::CredibilityCheckEstimation estimation;
    estimation.value = values.outputs[0][0];
    // A NaN score compares false: NonReliable.
    estimation.status = estimation.value > settings.reliableThreshold
                            ? tolm::CredibilityStatus::Reliable
                            : tolm::CredibilityStatus::NonReliable;
    return estimation;
}

tolm::ResultValue<tolm::TOLMError, tolm::ICredibilityCheckEstimatorPtr>
CredibilityCheckEstimator::create(const char* dataPath, nurlo::DeviceClass deviceClass,
                                  const nurlo::runtime::LaunchOptions& launchOptions,
                                  float reliableThreshold) {
    return createFrame<CredibilityCheckEstimator>(dataPath, deviceClass, launchOptions,
                                                  {reliableThreshold});
}

tolm::Result<tolm::TOLMError> CredibilityCheckEstimator::estimate(
    const tolm::Image& warp, tolm::CredibilityCheckEstimation& out) const {
    // Returns a Result rather than a future, although the work takes the Async path named in the
    // traits.
    return estimateOneAsync(warp, {}, out);
}

tolm::Result<tolm::TOLMError> CredibilityCheckEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::CredibilityCheckEstimation> out) const {
    return estimateBatchAsync(warps, {}, out);
}

tolm::Result<tolm::TOLMError> CredibilityCheckEstimator::validate(
    tolm::Span<const tolm::Image> warps, Errors errors) const {
    return checkBatch(warps, {}, errors);
}

}  // namespace tolm_internal
