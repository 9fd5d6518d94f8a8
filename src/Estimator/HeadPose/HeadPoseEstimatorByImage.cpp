/*
 * Loads the head pose network's plan once and then starts asynchronous runs on it. The crop,
 * normalisation and decoding steps come from HeadPoseImageTraits, which the shared frame code
 * takes as a template argument, so this class only supplies the plan, device class and launch
 * options.
 */
#include "Estimator/HeadPose/HeadPoseEstimatorByImage.h"

#include <utility>

namespace tolm_internal {

// Pixel value 0 becomes -0.5 and 255 becomes 0.5, alike for the three channels.
CentralCrop HeadPoseImageTraits::centralCrop() {
    MeanStd meanStd;
    for (int c = 0; c < 3; ++c) {
        meanStd.mean[c] = 127.5f;
        meanStd.std[c] = 255.0f;
    }
    return {{kHeadPoseInputSize, kHeadPoseInputSize}, meanStd};
}

HeadPoseEstimatorByImage::HeadPoseEstimatorByImage(
    std::shared_ptr<nurlo::Plan> plan, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions)
    : plans_{std::move(plan)}, deviceClass_(deviceClass), launchOptions_(launchOptions) {}

tolm::ResultValue<tolm::TOLMError, std::unique_ptr<HeadPoseEstimatorByImage>>
HeadPoseEstimatorByImage::create(const char* dataPath, nurlo::DeviceClass deviceClass,
                                 const nurlo::runtime::LaunchOptions& launchOptions) {
    using Traits = HeadPoseImageTraits;
    frame::Plans<Traits> plans;
    const tolm::TOLMError error =
        frame::loadPlans(Traits::kName, Traits::kMobileWarning, dataPath, deviceClass,
                         launchOptions, Traits::kPlans, plans.size(), plans.data());
    // Returning before construction means create never yields an instance whose plan failed to
    // load.
    if (error != tolm::TOLMError::Ok) return error;
    return {tolm::TOLMError::Ok, std::make_unique<HeadPoseEstimatorByImage>(
                                     std::move(plans[0]), deviceClass, launchOptions)};
}

orix::future<HeadPoseEstimatorByImage::AsyncResult> HeadPoseEstimatorByImage::estimateAsync(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections) const {
    // The `{}` is the traits' empty Settings: decoding needs no parameters.
    return frame::chainAsync<HeadPoseImageTraits>(plans_, deviceClass_, launchOptions_, {}, images,
                                                  detections);
}

}  // namespace tolm_internal
