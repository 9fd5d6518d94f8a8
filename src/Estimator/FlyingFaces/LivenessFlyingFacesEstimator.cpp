/*
 * Decides whether a face is real by running two networks on the same widened square around a
 * detection and blending their values into one score. The frame calls crop for each image and plan
 * while building the chains, joins them, and hands decode one value per plan. The estimator class
 * only forwards to the frame, which validates, waits and maps exceptions to codes.
 */
#include "Estimator/FlyingFaces/LivenessFlyingFacesEstimator.h"

#include <algorithm>

namespace tolm_internal {

tolm::Rect LivenessFlyingFacesTraits::square(const tolm::Detection& detection) noexcept {
    const int x = static_cast<int>(detection.rect.x);
    const int y = static_cast<int>(detection.rect.y);
    const int w = static_cast<int>(detection.rect.width);
    const int h = static_cast<int>(detection.rect.height);
    const int side = 3 * std::max(w, h);
    // A 100x50 box at (10, 20) has side 300, so left is 10 - 100 = -90 and top is 20 - 125 = -105;
    // negative corners are expected near the image border.
    const int left = static_cast<int>(x - (side - w) * 0.5);
    const int top = static_cast<int>(y - (side - h) * 0.5);
    return tolm::Rect(left, top, side, side);
}

CropDesc LivenessFlyingFacesTraits::crop(const tolm::Image&, const tolm::Detection& detection,
                                         uint32_t index, uint32_t plan) {
    // Both plans cut the same square; only the target size follows the plan's contract.
    return frame::resizeCrop(square(detection), *kPlans[plan].contract, index);
}

tolm::LivenessFlyingFacesEstimation LivenessFlyingFacesTraits::decode(
    const Settings& settings, const frame::ItemOutputs& values) {
    // Single precision, in this order: 1 - c, the two products, their sum.
    const float c = settings.aggregationCoeff;
    const float rest = 1.0f - c;
    // With c = 0.5, values 1.0 from plan 0 and 0.9 from plan 1 give 0.45 + 0.5 = 0.95, which is
    // not real at a threshold of 0.98.
    const float second = values.outputs[1][0] * rest;
    const float first = values.outputs[0][0] * c;
    tolm::LivenessFlyingFacesEstimation estimation;
    estimation.score = second + first;
    // A NaN score compares false.
    estimation.isReal = estimation.score > settings.realThreshold;
    return estimation;
}

tolm::ResultValue<tolm::TOLMError, tolm::ILivenessFlyingFacesEstimatorPtr>
LivenessFlyingFacesEstimator::create(const char* dataPath, nurlo::DeviceClass deviceClass,
                                     const nurlo::runtime::LaunchOptions& launchOptions,
                                     float realThreshold, float aggregationCoeff) {
    // The braces fill Settings by field order, and both fields are floats, so a swap would still
    // compile.
    return createFrame<LivenessFlyingFacesEstimator>(dataPath, deviceClass, launchOptions,
                                                     {realThreshold, aggregationCoeff});
}

tolm::Result<tolm::TOLMError> LivenessFlyingFacesEstimator::estimate(
    const tolm::Image& image, const tolm::Detection& detection,
    tolm::LivenessFlyingFacesEstimation& out) const {
    return estimateOneAsync(image, detection, out);
}

tolm::Result<tolm::TOLMError> LivenessFlyingFacesEstimator::estimate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    tolm::Span<tolm::LivenessFlyingFacesEstimation> out) const {
    return estimateBatchAsync(images, detections, out);
}

tolm::Result<tolm::TOLMError> LivenessFlyingFacesEstimator::validate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    Errors errors) const {
    // Runs the checks alone, without transferring images or touching a network.
    return checkBatch(images, detections, errors);
}

}  // namespace tolm_internal
