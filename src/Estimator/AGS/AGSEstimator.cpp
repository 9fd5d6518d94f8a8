/*
 * Scores a face from a square crop around its detection. This code supplies the crop geometry and
 * the pixel normalisation, while the single and batch calls hand their arguments to the
 * asynchronous paths inherited from the frame.
 */
#include "Estimator/AGS/AGSEstimator.h"

#include <algorithm>

namespace tolm_internal {

CropDesc AGSTraits::crop(const tolm::Image&, const tolm::Detection& detection, uint32_t index) {
    const tolm::Rect face = frame::clippedDetection(detection);
    const int ix = face.x, iy = face.y, iw = face.width, ih = face.height;
    // A square of the longer side, centred along the shorter one; it may
    // reach outside the image, where the cropper fills zeros.
    const int side = std::max(iw, ih);
    // A 40x60 face at (10, 20) gives side 60 and x = 10 + (40 - 60) / 2 = 0, so the crop is 60x60
    // at (0, 20). The longer side's own offset is always 0.
    return frame::resizeCrop(tolm::Rect(ix + (iw - side) / 2, iy + (ih - side) / 2, side, side),
                             tolm_plans::kAGSPlan, index);
}

std::optional<MeanStd> AGSTraits::meanStd() {
    MeanStd meanStd;
    // The same values serve all three channels and map bytes 0 to 255 onto about -0.996 to 0.996,
    // symmetric around zero.
    for (int c = 0; c < 3; ++c) {
        meanStd.mean[c] = 127.5f;
        meanStd.std[c] = 128.0f;
    }
    return meanStd;
}

tolm::ResultValue<tolm::TOLMError, tolm::IAGSEstimatorPtr> AGSEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    return createFrame<AGSEstimator>(dataPath, deviceClass, launchOptions, {});
}

tolm::ResultValue<tolm::TOLMError, float> AGSEstimator::estimate(
    const tolm::Image& image, const tolm::Detection& detection) const {
    float score = 0.0f;
    const tolm::TOLMError error = estimateOneAsync(image, detection, score);
    // An error is always paired with the value 0, whatever the call may have left in score.
    return {error, error == tolm::TOLMError::Ok ? score : 0.0f};
}

tolm::Result<tolm::TOLMError> AGSEstimator::estimate(tolm::Span<const tolm::Image> images,
                                                     tolm::Span<const tolm::Detection> detections,
                                                     tolm::Span<float> out) const {
    return estimateBatchAsync(images, detections, out);
}

tolm::Result<tolm::TOLMError> AGSEstimator::validate(tolm::Span<const tolm::Image> images,
                                                     tolm::Span<const tolm::Detection> detections,
                                                     Errors errors) const {
    return checkBatch(images, detections, errors);
}

}  // namespace tolm_internal
