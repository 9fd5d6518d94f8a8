/*
 * Decides whether a detected face is overlapped: region cuts the detection out of the image, the
 * frame runs the model on it synchronously, and decode compares the single score with the
 * threshold fixed at creation.
 */
#include "Estimator/Overlap/OverlapEstimator.h"

namespace tolm_internal {

cv::Rect OverlapTraits::region(const tolm::Image&, const tolm::Detection& detection) {
    const tolm::Rect r = frame::clipToRecordedImage(detection);
    return cv::Rect(r.x, r.y, r.width, r.height);
}

tolm::OverlapEstimation OverlapTraits::decode(const Settings& settings,
                                              const frame::ItemOutputs& values) {
    tolm::OverlapEstimation out;
    out.value = values.outputs[0][0];
    // With a threshold of 0.01, a value of exactly 0.01 is not overlapped and 0.02 is. A NaN value
    // compares false and so also reads as not overlapped.
    out.overlapped = out.value > settings.overlapThreshold;
    return out;
}

tolm::ResultValue<tolm::TOLMError, tolm::IOverlapEstimatorPtr> OverlapEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float overlapThreshold) {
    return createFrame<OverlapEstimator>(dataPath, deviceClass, launchOptions, {overlapThreshold});
}

tolm::Result<tolm::TOLMError> OverlapEstimator::estimate(const tolm::Image& image,
                                                         const tolm::Detection& detection,
                                                         tolm::OverlapEstimation& out) const {
    return estimateOneSync(image, detection, out);
}

}  // namespace tolm_internal
