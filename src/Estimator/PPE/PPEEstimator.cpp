/*
 * Scores protective equipment on a detected person, giving four groups of three scores. The
 * frame's synchronous path calls region to choose the pixels, normalize to prepare them and decode
 * to copy the outputs, without any threshold.
 */
#include "Estimator/PPE/PPEEstimator.h"

#include <algorithm>

namespace tolm_internal {

cv::Rect PPETraits::region(const tolm::Image& image, const tolm::Detection& detection) {
    // The clip to the recorded size, then to the image the detection came
    // with.
    const tolm::Rect r = frame::clipToRecordedImage(detection);
    const int left = std::max(r.x, 0);
    const int top = std::max(r.y, 0);
    // The sum is taken in 64 bits so that x + width cannot overflow; the minimum with the image
    // width then brings it down to int range. For x = 80, width = 50 and an image 100 wide, right
    // is 100 and the region is 20 wide.
    const int right =
        static_cast<int>(std::min<int64_t>(static_cast<int64_t>(r.x) + r.width, image.getWidth()));
    const int bottom = static_cast<int>(
        std::min<int64_t>(static_cast<int64_t>(r.y) + r.height, image.getHeight()));
    // No common area gives one fixed empty rectangle, never a negative size.
    if (right - left <= 0 || bottom - top <= 0) return cv::Rect(0, 0, 0, 0);
    return cv::Rect(left, top, right - left, bottom - top);
}

cv::Mat PPETraits::normalize(const cv::Mat& region, int channels) {
    return convertToCvMat32FNormalized(region, channels, cv::Scalar(0.485, 0.456, 0.406),
                                       cv::Scalar(0.229, 0.224, 0.225));
}

tolm::PPEEstimation PPETraits::decode(const Settings&, const frame::ItemOutputs& values) {
    tolm::PPEEstimation estimation;
    // Reads three floats from each of four outputs without a check, so the counts must have been
    // verified before this call.
    for (int k = 0; k < 4; ++k)
        std::copy(values.outputs[k], values.outputs[k] + 3, estimation.scores[k]);
    return estimation;
}

tolm::ResultValue<tolm::TOLMError, tolm::IPPEEstimatorPtr> PPEEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    return createFrame<PPEEstimator>(dataPath, deviceClass, launchOptions, {});
}

tolm::ResultValue<tolm::TOLMError, tolm::PPEEstimation> PPEEstimator::estimate(
    const tolm::Image& image, const tolm::Detection& detection) const {
    tolm::PPEEstimation estimation;
    const tolm::TOLMError error = estimateOneSync(image, detection, estimation);
    // Every failure hands back the all-zero record.
    if (error != tolm::TOLMError::Ok) return {error, tolm::PPEEstimation()};
    return {error, estimation};
}

}  // namespace tolm_internal
