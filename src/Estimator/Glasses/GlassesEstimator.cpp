/*
 * Classifies the glasses on a warped face by cutting its central square, scaling the values and
 * testing three scores against thresholds in a fixed order. The static trait functions supply
 * these steps to the shared frame, while the estimator's methods forward to the frame's single,
 * batch and check calls. The thresholds are fixed at creation and reach the decoding step as
 * settings.
 */
#include "Estimator/Glasses/GlassesEstimator.h"

#include <tolm/Log.h>

namespace tolm_internal {

cv::Rect GlassesTraits::region(const tolm::Image& image, const Item&) {
    // A 250x250 warp gives origin 250 / 2 - 112 = 13, so the square covers pixels 13 to 236 on
    // each axis.
    return cv::Rect(image.getWidth() / 2 - 112, image.getHeight() / 2 - 112, 224, 224);
}

cv::Mat GlassesTraits::normalize(const cv::Mat& region, int channels) {
    // Mean 0 and standard deviation 1 in units of 255: x / 255, in one pass.
    return convertToCvMat32FNormalized(region, channels, 0.0, 1.0);
}

tolm::GlassesEstimation GlassesTraits::decode(const Settings& settings,
                                              const frame::ItemOutputs& values) {
    const float* p = values.outputs[0];
    // The first passing test wins, not the highest score: with the default thresholds, scores
    // 0.99, 0.95 and 0.1 give NoGlasses.
    if (p[0] >= settings.noGlassesThreshold) return tolm::GlassesEstimation::NoGlasses;
    if (p[1] >= settings.eyeGlassesThreshold) return tolm::GlassesEstimation::EyeGlasses;
    if (p[2] >= settings.sunGlassesThreshold) return tolm::GlassesEstimation::SunGlasses;
    tolm::log::debug("[GlassesEstimator] all values are lower than thresholds");
    // The fallback equals the answer of the first test, so the debug line alone tells the two
    // cases apart.
    return tolm::GlassesEstimation::NoGlasses;
}

tolm::ResultValue<tolm::TOLMError, tolm::IGlassesEstimatorPtr> GlassesEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float noGlassesThreshold,
    float eyeGlassesThreshold, float sunGlassesThreshold) {
    return createFrame<GlassesEstimator>(
        dataPath, deviceClass, launchOptions,
        {noGlassesThreshold, eyeGlassesThreshold, sunGlassesThreshold});
}

tolm::ResultValue<tolm::TOLMError, tolm::GlassesEstimation> GlassesEstimator::estimate(
    const tolm::Image& warp) const {
    tolm::GlassesEstimation value = tolm::GlassesEstimation::EstimationError;
    const tolm::TOLMError error = estimateOneSync(warp, {}, value);
    // A failed run returns EstimationError whatever the frame left in value.
    if (error != tolm::TOLMError::Ok) return {error, tolm::GlassesEstimation::EstimationError};
    return {error, value};
}

tolm::Result<tolm::TOLMError> GlassesEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::GlassesEstimation> out) const {
    // The empty braces stand for the item list, since this estimator takes no data besides the
    // warps.
    return estimateBatchSync(warps, {}, out);
}

tolm::Result<tolm::TOLMError> GlassesEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                         Errors errors) const {
    return checkBatch(warps, {}, errors);
}

}  // namespace tolm_internal
