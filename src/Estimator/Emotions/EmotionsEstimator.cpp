/*
 * Binds the emotions network to the shared estimator frame: the public calls forward to the
 * frame's single, batch and check routines, and decode turns each item's raw outputs into a
 * record.
 */
#include "Estimator/Emotions/EmotionsEstimator.h"

namespace tolm_internal {

tolm::EmotionsEstimation EmotionsTraits::decode(const Settings&,
                                                const frame::ItemOutputs& values) {
    tolm::EmotionsEstimation out;
    // Copies the scores in network order, unscaled. The loop does not check the length, so output
    // 0 must already be known to hold seven values.
    for (int k = 0; k < 7; ++k) out.scores[k] = values.outputs[0][k];
    return out;
}

tolm::ResultValue<tolm::TOLMError, tolm::IEmotionsEstimatorPtr> EmotionsEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    return createFrame<EmotionsEstimator>(dataPath, deviceClass, launchOptions, {});
}

tolm::Result<tolm::TOLMError> EmotionsEstimator::estimate(const tolm::Image& warp,
                                                          tolm::EmotionsEstimation& out) const {
    // The empty braces stand for the per-image item, which this estimator does not use.
    return estimateOneSync(warp, {}, out);
}

tolm::Result<tolm::TOLMError> EmotionsEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::EmotionsEstimation> out) const {
    return estimateBatchSync(warps, {}, out);
}

tolm::Result<tolm::TOLMError> EmotionsEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                          Errors errors) const {
    return checkBatch(warps, {}, errors);
}

}  // namespace tolm_internal
