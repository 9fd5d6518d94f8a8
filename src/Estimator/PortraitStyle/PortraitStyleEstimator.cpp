/*
 * Classifies the portrait style of a face from three scores. For each image and detection, crop
 * builds a square around the face with room for the shoulders, or refuses it with an error; the
 * frame runs the model asynchronously, and decode turns the scores into a status using the
 * thresholds fixed at creation.
 */
#include "Estimator/PortraitStyle/PortraitStyleEstimator.h"

#include <tolm/Log.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tolm_internal {

frame::CropResult PortraitStyleTraits::crop(const tolm::Image& image,
                                            const tolm::Detection& detection, uint32_t index) {
    // The face clipped to its recorded size, then to the actual image.
    const tolm::Rect face = frame::clipToRecordedImage(detection);
    // All edges are kept in 64 bits, so neither x + width nor the doubling below can overflow.
    int64_t left = std::max<int64_t>(face.x, 0);
    int64_t top = std::max<int64_t>(face.y, 0);
    int64_t w = std::min<int64_t>(int64_t{face.x} + face.width, image.getWidth()) - left;
    int64_t h = std::min<int64_t>(int64_t{face.y} + face.height, image.getHeight()) - top;
    // A face wholly outside the image is not an error here: it becomes an empty square at the
    // origin.
    if (w <= 0 || h <= 0) left = top = w = h = 0;
    // The square of twice the longer side, centred on the face.
    const int64_t m = std::max(w, h);
    // Must come before the casts to int below. A longer side of 1073741823 still passes;
    // 1073741824 doubles to 2147483648 and is refused.
    if (2 * m > std::numeric_limits<int32_t>::max()) {
        tolm::log::error("[PortraitStyleEstimator] detection %u does not fit integer coordinates",
                         index);
        return tolm::TOLMError::InvalidDetection;
    }
    // A 40x60 face at (100, 50) has m = 60, so the square starts at (100 + 20 - 60, 50 + 30 - 60)
    // = (60, 20) with side 120. The corner may be negative near the image border.
    const tolm::Rect square(static_cast<int>(left + w / 2 - m), static_cast<int>(top + h / 2 - m),
                            static_cast<int>(2 * m), static_cast<int>(2 * m));
    return {tolm::TOLMError::Ok, frame::resizeCrop(square, tolm_plans::kPortraitStylePlan, index)};
}

tolm::PortraitStyleEstimation PortraitStyleTraits::decode(const Settings& settings,
                                                          const frame::ItemOutputs& values) {
    tolm::PortraitStyleEstimation estimation;
    const float* q = values.outputs[0];
    estimation.notPortraitScore = q[0];
    estimation.portraitScore = q[1];
    estimation.hiddenShouldersScore = q[2];
    // The order of the tests decides when several scores pass: with thresholds of 0.5 and 0.25,
    // q[1] = 0.6 and q[0] = 0.3 give 1.
    if (q[1] > settings.portraitThreshold) {
        estimation.status = 1;
    } else if (q[0] > settings.notPortraitThreshold) {
        estimation.status = 0;
    } else if (q[2] > settings.hiddenShouldersThreshold) {
        estimation.status = 2;
    } else {
        // The largest score; on equal scores the higher index wins.
        uint8_t best = q[1] >= q[0] ? 1 : 0;
        // Written as a negation so that a tie goes to 2; a NaN on either side does too.
        if (!(q[2] < q[best])) best = 2;
        estimation.status = best;
    }
    return estimation;
}

tolm::ResultValue<tolm::TOLMError, tolm::IPortraitStyleEstimatorPtr> PortraitStyleEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float notPortraitStyleThreshold,
    float portraitStyleThreshold, float hiddenShouldersThreshold) {
    // The braces fill Settings by position, so the not-portrait threshold goes first, although
    // decode tests the portrait one first.
    return createFrame<PortraitStyleEstimator>(
        dataPath, deviceClass, launchOptions,
        {notPortraitStyleThreshold, portraitStyleThreshold, hiddenShouldersThreshold});
}

tolm::Result<tolm::TOLMError> PortraitStyleEstimator::estimate(
    const tolm::Image& image, const tolm::Detection& detection,
    tolm::PortraitStyleEstimation& out) const {
    return estimateOneAsync(image, detection, out);
}

tolm::Result<tolm::TOLMError> PortraitStyleEstimator::estimate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    tolm::Span<tolm::PortraitStyleEstimation> out) const {
    return estimateBatchAsync(images, detections, out);
}

tolm::Result<tolm::TOLMError> PortraitStyleEstimator::validate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    Errors errors) const {
    return checkBatch(images, detections, errors);
}

}  // namespace tolm_internal
