/*
 * Puts two independent ways of finding a head pose behind one interface: fitting a shape model to
 * landmarks, and running a network on an image crop. Creation loads the parts that are switched
 * on, and a call to a part that is absent is logged and fails. The image calls funnel into one
 * path: the single form wraps its arguments as spans, the span form checks them and waits, and
 * estimateAsync hands the work to the image part.
 */
#include "Estimator/HeadPose/HeadPoseEstimator.h"

#include <tolm/Log.h>

#include <utility>

#include "SDK/RuntimeHelpers.h"
#include "SDK/Validation.h"

namespace tolm_internal {
namespace {

using Traits = HeadPoseImageTraits;

Validation validation() { return Validation(Traits::kName, Traits::kWidth, Traits::kHeight); }

Validation::Formats formats() {
    return Validation::Formats(tolm::Span<const tolm::Format>(Traits::kFormats));
}

}  // namespace

tolm::ResultValue<tolm::TOLMError, tolm::IHeadPoseEstimatorPtr> HeadPoseEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, bool useEstimationByLandmarks,
    bool useEstimationByImage) {
    // Checked before anything is loaded, since the image part's create leaves the device check to
    // its caller.
    const tolm::TOLMError device = validation().checkInputs(deviceClass, launchOptions);
    if (device != tolm::TOLMError::Ok) return device;

    // The reference owns the object from here on, so an early return below drops it together with
    // a part that was already loaded.
    tolm::Ref<HeadPoseEstimator> object = tolm::acquire(new HeadPoseEstimator());
    if (useEstimationByLandmarks) {
        auto part = HeadPoseEstimatorByLandmarks::create(dataPath);
        if (part.isError()) return part.getError();
        object->byLandmarks_ = std::move(part.value);
    }
    if (useEstimationByImage) {
        auto part = HeadPoseEstimatorByImage::create(dataPath, deviceClass, launchOptions);
        if (part.isError()) return part.getError();
        object->byImage_ = std::move(part.value);
    }
    dumpLaunchOptions(Traits::kName, deviceClass, launchOptions);
    return {tolm::TOLMError::Ok, tolm::IHeadPoseEstimatorPtr(std::move(object))};
}

tolm::Result<tolm::TOLMError> HeadPoseEstimator::estimate(const tolm::Landmarks68& landmarks,
                                                          tolm::HeadPoseEstimation& out) const {
    // An absent landmarks part gives Internal, whereas an absent image part gives
    // ModuleNotInitialized from estimateAsync.
    if (!byLandmarks_) {
        tolm::log::error(
            "[HeadPoseEstimator] enable useEstimationByLandmarks in korvane.conf file!");
        return tolm::TOLMError::Internal;
    }
    return byLandmarks_->estimate(landmarks, out);
}

tolm::Result<tolm::TOLMError> HeadPoseEstimator::estimate(const tolm::Image& image,
                                                          const tolm::Detection& detection,
                                                          tolm::HeadPoseEstimation& out) const {
    const tolm::TOLMError invalid = validation().checkInput(image, detection, formats(), 0);
    if (invalid != tolm::TOLMError::Ok) return invalid;
    // The one-element spans point at the caller's own variables, so the span overload writes its
    // result straight into `out`.
    const tolm::IHeadPoseEstimator& estimator = *this;
    return estimator.estimate(tolm::Span<const tolm::Image>(&image, 1),
                              tolm::Span<const tolm::Detection>(&detection, 1),
                              tolm::Span<tolm::HeadPoseEstimation>(&out, 1));
}

tolm::Result<tolm::TOLMError> HeadPoseEstimator::estimate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    tolm::Span<tolm::HeadPoseEstimation> out) const {
    try {
        const tolm::TOLMError spans =
            frame::checkSpans(Traits::kName, images.size(), out.size(), Traits::kSpanError);
        if (spans != tolm::TOLMError::Ok) {
            tolm::log::error("[HeadPoseEstimator] Invalid out span size!");
            return spans;
        }
        // Comes before the test for the image part, so bad input with the image mode off gives the
        // validation code and not ModuleNotInitialized. The empty error span means that just the
        // overall code is used.
        if (validation_) {
            const tolm::IHeadPoseEstimator& estimator = *this;
            const tolm::TOLMError invalid =
                estimator.validate(images, detections, tolm::Span<tolm::Result<tolm::TOLMError>>())
                    .getError();
            if (invalid != tolm::TOLMError::Ok) return invalid;
        }
        // Blocks the calling thread until the result is ready, which also keeps the caller's spans
        // alive for the whole run.
        AsyncResult result = estimateAsync(images, detections).get();
        if (result.isError()) return result.getError();
        // Reached only with a successful result, so a failed run leaves `out` as it was. Testing
        // both sizes keeps the copy inside both sequences.
        for (uint32_t i = 0; i < out.size() && i < result.value.size(); ++i)
            out[i] = result.value[i];
        return tolm::TOLMError::Ok;
    } catch (...) {
        return frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
}

tolm::Result<tolm::TOLMError> HeadPoseEstimator::validate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    tolm::Span<tolm::Result<tolm::TOLMError>> errors) const {
    return validation().checkInputs(images, detections, formats(), errors);
}

orix::future<HeadPoseEstimator::AsyncResult> HeadPoseEstimator::estimateAsync(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections) const {
    // The failure travels in a ready future, so a caller that waits or chains handles it like an
    // error from the run itself.
    if (!byImage_) {
        tolm::log::error("[HeadPoseEstimator] enable useEstimationByImage in korvane.conf file!");
        return orix::make_future(AsyncResult(tolm::TOLMError::ModuleNotInitialized));
    }
    return byImage_->estimateAsync(images, detections);
}

}  // namespace tolm_internal
