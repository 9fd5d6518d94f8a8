/*
 * Turns a face detection into the image region the network looks at, and the network's two outputs
 * into scores and a 0 or 1 status. The estimator's calls hand their arguments to the shared frame,
 * which is given crop and decode through the traits. A crop that fails yields an error code
 * instead of a region. The thresholds are fixed at creation and reach decode as its settings.
 */
#include "Estimator/Background/BackgroundEstimator.h"

#include <tolm/Log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tolm_internal {
namespace {

frame::CropResult failedCrop() {
    tolm::log::error("[BackgroundEstimator] Failed crop.");
    tolm::log::error("[%s] Crop is out of image borders", "BackgroundEstimator");
    return tolm::TOLMError::InvalidDetection;
}

// `v` truncated toward zero, for the finite values of the region geometry
// (bounded by a few times the 32-bit image sizes).
int64_t truncated(float v) { return static_cast<int64_t>(v); }

}  // namespace

// Works from the face centre outwards. An 80x100 face at (100, 100) in a 640x480 image has its
// centre at (140, 150), h = 100 / 0.6 = 166.7 and w = 80 / (80 / 133.3) = 133.3, so the region is
// 133x166 at (73, 66).
frame::CropResult BackgroundTraits::crop(const tolm::Image& image, const tolm::Detection& detection,
                                         uint32_t index) {
    const tolm::Rect face = frame::clipToRecordedImage(detection);
    const int64_t fx = face.x, fy = face.y, fw = face.width, fh = face.height;
    const int64_t imageWidth = image.getWidth();
    const int64_t imageHeight = image.getHeight();
    // A face without pixels has no region (its sides would divide 0 by 0).
    if (fw <= 0 || fh <= 0 || imageWidth <= 0 || imageHeight <= 0) return failedCrop();

    const int64_t cx = fx + fw / 2;
    const int64_t cy = fy + fh / 2;
    // Each quotient is 0 unless the face spans the whole image that way.
    const float qh = static_cast<float>(fh / imageHeight);
    const float qw = static_cast<float>(fw / imageWidth);
    // A face as wide as the image makes qw 1, so the height stays that of the face instead of
    // growing by 1 / 0.6.
    const float h = static_cast<float>(fh) / std::max(qw, 0.6f);
    // With qh 0 this comes to h * 0.8. With qh 1 it is the smaller of the face width and h * 0.8.
    const float w = static_cast<float>(fw) / std::max(qh, static_cast<float>(fw) / (h * 0.8f));
    const int64_t x0 = truncated(static_cast<float>(cx) - w * 0.5f);
    const int64_t y0 = truncated(static_cast<float>(cy) - h * 0.5f);
    const int64_t iw = truncated(w);
    const int64_t ih = truncated(h);

    const int64_t clampedLeft = std::max<int64_t>(x0, 0);
    const int64_t clampedTop = std::max<int64_t>(y0, 0);
    // The far edges come from the unclamped corner, so clamping shortens the region and does not
    // shift it: x0 = -26 with iw = 133 ends at 107 and leaves a width of 107.
    const int64_t right = std::min(x0 + iw, imageWidth);
    const int64_t bottom = std::min(y0 + ih, imageHeight);
    if (bottom - clampedTop <= 0 || right - clampedLeft <= 0) return failedCrop();
    return {
        tolm::TOLMError::Ok,
        frame::resizeCrop(tolm::Rect(static_cast<int>(clampedLeft), static_cast<int>(clampedTop),
                                     static_cast<int>(right - clampedLeft),
                                     static_cast<int>(bottom - clampedTop)),
                          tolm_plans::kBackgroundPlan, index)};
}

tolm::BackgroundEstimation BackgroundTraits::decode(const Settings& settings,
                                                    const frame::ItemOutputs& values) {
    tolm::BackgroundEstimation estimation;
    estimation.backgroundScore = values.outputs[0][0];
    // With the default thresholds, scores of 0.7 and exactly 0.4f give 0. The scores are kept
    // whatever the status.
    estimation.backgroundColorScore = values.outputs[1][0];
    // Both strict; a NaN fails its test.
    estimation.status = estimation.backgroundScore > settings.backgroundThreshold &&
                                estimation.backgroundColorScore > settings.backgroundColorThreshold
                            ? 1
                            : 0;
    return estimation;
}

tolm::ResultValue<tolm::TOLMError, tolm::IBackgroundEstimatorPtr> BackgroundEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float backgroundThreshold,
    float backgroundColorThreshold) {
    // Both values are floats matched by position to the fields of Settings, so swapping them would
    // still compile.
    return createFrame<BackgroundEstimator>(dataPath, deviceClass, launchOptions,
                                            {backgroundThreshold, backgroundColorThreshold});
}

tolm::Result<tolm::TOLMError> BackgroundEstimator::estimate(const tolm::Image& image,
                                                            const tolm::Detection& detection,
                                                            tolm::BackgroundEstimation& out) const {
    return estimateOneAsync(image, detection, out);
}

tolm::Result<tolm::TOLMError> BackgroundEstimator::estimate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    tolm::Span<tolm::BackgroundEstimation> out) const {
    return estimateBatchAsync(images, detections, out);
}

tolm::Result<tolm::TOLMError> BackgroundEstimator::validate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    Errors errors) const {
    return checkBatch(images, detections, errors);
}

}  // namespace tolm_internal
