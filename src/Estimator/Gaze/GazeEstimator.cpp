/*
 * Estimates gaze yaw and pitch from warped face images and their five landmarks, in visible light
 * or near infrared. The sensor given at creation picks the network plan and later the image
 * formats accepted. Both estimate calls end in the batch path, which checks every input before it
 * runs the network. The traits supply the per-face steps: cut a region around the face centre,
 * normalise it, and turn the two outputs into degrees.
 */
#include "Estimator/Gaze/GazeEstimator.h"

#include <tolm/Log.h>

#include "Estimator/Gaze/GazeGeometry.h"

namespace tolm_internal {

cv::Rect GazeTraits::region(const tolm::Image&, const Item& landmarks) {
    // The image is not consulted, so nothing here clips the rectangle to it; check() must already
    // have found that the region fits.
    const tolm::Rect r = gaze::region(gaze::getFaceCenter(landmarks));
    return cv::Rect(r.x, r.y, r.width, r.height);
}

cv::Mat GazeTraits::normalize(const cv::Mat& region, int channels) {
    // Per-channel ImageNet mean and deviation on the [0, 1] scale: a first-channel value of 255
    // becomes (1 - 0.485) / 0.229, about 2.25.
    return convertToCvMat32FNormalized(region, channels, cv::Scalar(0.485, 0.456, 0.406),
                                       cv::Scalar(0.229, 0.224, 0.225));
}

tolm::GazeEstimation GazeTraits::decode(const Settings&, const frame::ItemOutputs& values) {
    const float* p = values.outputs[0];
    // Yaw comes first, then pitch, both in radians; the contract's limit of 1.6 is about 91.7
    // degrees.
    return {gaze::toDegrees(p[0]), gaze::toDegrees(p[1])};
}

tolm::ResultValue<tolm::TOLMError, tolm::IGazeEstimatorPtr> GazeEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, tolm::SensorType sensor) {
    // Must come before the plan choice, which would otherwise give any other sensor the
    // visible-light plan.
    if (sensor != tolm::SensorType::Visible && sensor != tolm::SensorType::NIR) {
        tolm::log::error("[GazeEstimator] failed recognition mode %d", static_cast<int>(sensor));
        return tolm::TOLMError::InvalidConfig;
    }
    const PlanSpec* plan = &GazeTraits::kSensorPlans[sensor == tolm::SensorType::NIR ? 1 : 0];
    return createFrame<GazeEstimator>(plan, dataPath, deviceClass, launchOptions, {sensor});
}

Validation::Formats GazeEstimator::sensorFormats() const {
    return frame::sensorFormats(settings().sensor);
}

tolm::TOLMError GazeEstimator::check(tolm::Span<const tolm::Image> warps,
                                     tolm::Span<const tolm::Landmarks5> landmarks,
                                     Errors errors) const {
    const tolm::TOLMError spans =
        frame::checkSpans(GazeTraits::kName, warps.size(), landmarks.size(),
                          tolm::TOLMError::InvalidSpanSize);
    // The face check below reads warps and landmarks with one index, so unequal lengths have to
    // stop here.
    if (spans != tolm::TOLMError::Ok) return spans;
    const tolm::TOLMError images = validation().checkInputs(warps, sensorFormats(), errors);
    if (images != tolm::TOLMError::Ok) return images;
    return frame::checkFaces(
        warps.size(),
        "[GazeEstimator] face center is out from input image, please verify input data.", errors,
        [&](uint32_t i) {
            // Uses the same centre as GazeTraits::region, so the area tested is the one later cut
            // out.
            return gaze::regionInside(gaze::getFaceCenter(landmarks[i]),
                                      static_cast<int>(warps[i].getWidth()),
                                      static_cast<int>(warps[i].getHeight()));
        });
}

tolm::Result<tolm::TOLMError> GazeEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                      tolm::Span<const tolm::Landmarks5> landmarks,
                                                      Errors errors) const {
    return guarded(__PRETTY_FUNCTION__, [&] { return check(warps, landmarks, errors); });
}

tolm::Result<tolm::TOLMError> GazeEstimator::estimate(tolm::Span<const tolm::Image> warps,
                                                      tolm::Span<const tolm::Landmarks5> landmarks,
                                                      tolm::Span<tolm::GazeEstimation> out) const {
    return batchForm(__PRETTY_FUNCTION__, warps, out.size(), [&] {
        const tolm::TOLMError invalid = check(warps, landmarks, Errors());
        if (invalid != tolm::TOLMError::Ok) return invalid;
        return commonEstimate(warps, landmarks, out);
    });
}

tolm::Result<tolm::TOLMError> GazeEstimator::estimate(const tolm::Image& warp,
                                                      const tolm::Landmarks5& landmarks,
                                                      tolm::GazeEstimation& out) const {
    // An image error returns from here, before the batch form repeats the check.
    const tolm::TOLMError invalid = guarded(
        __PRETTY_FUNCTION__, [&] { return validation().checkInput(warp, sensorFormats(), 0); });
    if (invalid != tolm::TOLMError::Ok) return invalid;
    // One-element views over the caller's objects, so the result lands directly in out.
    return estimate(tolm::Span<const tolm::Image>(&warp, 1),
                    tolm::Span<const tolm::Landmarks5>(&landmarks, 1),
                    tolm::Span<tolm::GazeEstimation>(&out, 1));
}

tolm::Vector2<int> GazeEstimator::getFaceCenter(const tolm::Landmarks5& landmarks) const {
    return gaze::getFaceCenter(landmarks);
}

}  // namespace tolm_internal
