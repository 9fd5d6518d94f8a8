/*
 * Scores fish-eye distortion for a face detection and turns the score into a status by a
 * threshold. The shared frame validates the image and detection pairs, calls crop for the region
 * to feed the network and decode for the result. The crop works in whole numbers and refuses a
 * detection whose square would not fit 32-bit integers, so the later casts stay in range. The
 * threshold is set at creation and is the only setting.
 */
#include "Estimator/FishEye/FishEyeEstimator.h"

#include <tolm/Log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tolm_internal {
namespace {

// A double holds both limits exactly, whereas a float would round the maximum up to 2147483648.
constexpr double kIntMin = static_cast<double>(std::numeric_limits<int32_t>::min());
constexpr double kIntMax = static_cast<double>(std::numeric_limits<int32_t>::max());

// Whether `v` truncates toward zero to a 32-bit integer (false for NaN and
// infinities).
bool truncatesToInt(double v) { return v > kIntMin - 1.0 && v < kIntMax + 1.0; }

}  // namespace

// A detection of {100, 80, 60, 90} gives side 2 * 90 = 180 and corner (100 - 60, 80 - 45), so the
// square is {40, 35, 180, 180}, still centred on (130, 125).
frame::CropResult FishEyeTraits::crop(const tolm::Image&, const tolm::Detection& detection,
                                      uint32_t index) {
    const tolm::FloatRect& r = detection.rect;
    // Must run before the casts below, since converting a float outside the integer range is
    // undefined behaviour.
    if (!truncatesToInt(r.x) || !truncatesToInt(r.y) || !truncatesToInt(r.width) ||
        !truncatesToInt(r.height)) {
        tolm::log::error("[FishEyeEstimator] detection %u does not fit integer coordinates", index);
        return tolm::TOLMError::InvalidDetection;
    }
    // The detection's own floats truncated toward zero, then a square of twice
    // the longer side centred on the face, its corner truncated toward zero.
    const int64_t xi = static_cast<int32_t>(r.x);
    const int64_t yi = static_cast<int32_t>(r.y);
    const int64_t wi = static_cast<int32_t>(r.width);
    const int64_t hi = static_cast<int32_t>(r.height);
    const int64_t side = 2 * std::max(wi, hi);
    // An odd difference leaves a half: x 10 with width 61 and side 180 gives 10 - 59.5 = -49.5,
    // truncated to -49. A negative corner is allowed, so the square may start outside the image.
    const double x0 = std::trunc(static_cast<double>(xi) - static_cast<double>(side - wi) * 0.5);
    const double y0 = std::trunc(static_cast<double>(yi) - static_cast<double>(side - hi) * 0.5);
    const double farthest = static_cast<double>(side) + std::max(x0, y0);
    // Four values that fit can still produce a square that does not: a width of 1500000000 passes
    // the first check, but its side of 3000000000 is refused here. The far edge is tested too, so
    // that corner plus side stays within an int.
    if (static_cast<double>(side) > kIntMax || x0 < kIntMin || y0 < kIntMin || farthest > kIntMax) {
        tolm::log::error("[FishEyeEstimator] detection %u does not fit integer coordinates", index);
        return tolm::TOLMError::InvalidDetection;
    }
    CropDesc crop = frame::resizeCrop(tolm::Rect(static_cast<int>(x0), static_cast<int>(y0),
                                                 static_cast<int>(side), static_cast<int>(side)),
                                      tolm_plans::kFishEyePlan, index);
    crop.scale = 0.5f;
    return {tolm::TOLMError::Ok, crop};
}

// The comparison is strict, so a score equal to the threshold gives status 0.
tolm::FishEyeEstimation FishEyeTraits::decode(const Settings& settings,
                                              const frame::ItemOutputs& values) {
    tolm::FishEyeEstimation estimation;
    estimation.score = values.outputs[0][0];
    // A NaN score compares false: status 0.
    estimation.status = estimation.score > settings.threshold ? 1 : 0;
    return estimation;
}

tolm::ResultValue<tolm::TOLMError, tolm::IFishEyeEstimatorPtr> FishEyeEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float threshold) {
    // The threshold is stored as given and read by decode for each item.
    return createFrame<FishEyeEstimator>(dataPath, deviceClass, launchOptions, {threshold});
}

tolm::Result<tolm::TOLMError> FishEyeEstimator::estimate(const tolm::Image& image,
                                                         const tolm::Detection& detection,
                                                         tolm::FishEyeEstimation& out) const {
    return estimateOneAsync(image, detection, out);
}

tolm::Result<tolm::TOLMError> FishEyeEstimator::estimate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    tolm::Span<tolm::FishEyeEstimation> out) const {
    // Images and detections are matched by index, one detection to an image.
    return estimateBatchAsync(images, detections, out);
}

tolm::Result<tolm::TOLMError> FishEyeEstimator::validate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    Errors errors) const {
    return checkBatch(images, detections, errors);
}

}  // namespace tolm_internal
