/*
 * Finds which of four orientations an image has by running the whole image through one model and
 * taking the best score. The blocking calls and the future-returning call share the frame's
 * asynchronous path, with crop preparing each image and decode reading its scores.
 */
#include "Estimator/Orientation/OrientationEstimator.h"

#include <algorithm>

namespace tolm_internal {

CropDesc OrientationTraits::crop(const tolm::Image& image, const Item&, uint32_t index) {
    const int width = image.getWidth();
    const int height = image.getHeight();
    CropDesc crop =
        frame::resizeCrop(tolm::Rect(0, 0, width, height), tolm_plans::kOrientationPlan, index);
    const int longer = std::max(width, height);
    // A 1280x720 image gives 640 / 1280 = 0.5; a 640x480 one gives 1, as the test is strict.
    crop.scale = longer > 640 ? 640.0f / static_cast<float>(longer) : 1.0f;
    return crop;
}

// The winning index, 0 to 3, is cast straight to the enum, so the enumerators must keep the order
// of the model's scores.
tolm::OrientationType OrientationTraits::decode(const Settings&, const frame::ItemOutputs& values) {
    // A tie keeps the lower index and a NaN never displaces the best so far
    // (a NaN first score stays the answer).
    return static_cast<tolm::OrientationType>(frame::argmax(values.outputs[0], 4));
}

tolm::ResultValue<tolm::TOLMError, tolm::IOrientationEstimatorPtr> OrientationEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    return createFrame<OrientationEstimator>(dataPath, deviceClass, launchOptions, {});
}

tolm::ResultValue<tolm::TOLMError, tolm::OrientationType> OrientationEstimator::estimate(
    const tolm::Image& image) const {
    tolm::OrientationType out = tolm::OrientationType::Orientation0;
    const tolm::TOLMError error = estimateOneAsync(image, {}, out);
    // On failure the value is Orientation0, which is also a real answer, so callers must look at
    // the error first.
    return {error, error == tolm::TOLMError::Ok ? out : tolm::OrientationType::Orientation0};
}

tolm::Result<tolm::TOLMError> OrientationEstimator::estimate(
    tolm::Span<const tolm::Image> images, tolm::Span<tolm::OrientationType> out) const {
    return estimateBatchAsync(images, {}, out);
}

tolm::Result<tolm::TOLMError> OrientationEstimator::validate(tolm::Span<const tolm::Image> images,
                                                             Errors errors) const {
    return checkBatch(images, {}, errors);
}

OrientationEstimator::FutureResult OrientationEstimator::estimateAsync(
    tolm::Span<const tolm::Image> images) const noexcept {
    // An exception leaving a noexcept function would end the process, so even non-standard ones
    // are caught here and returned through the future.
    try {
        return EstimatorFrame::estimateAsync(images, {});
    } catch (...) {
        return orix::make_future(
            AsyncResult(frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__)));
    }
}

}  // namespace tolm_internal
