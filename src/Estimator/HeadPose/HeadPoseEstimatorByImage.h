#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <orix/Future.h>
#include <tolm/Detection.h>
#include <tolm/IHeadPoseEstimator.h>
#include <tolm/Image.h>

#include <memory>
#include <optional>
#include <vector>

#include "Estimator/Frame/EstimatorFrame.h"
#include "Estimator/HeadPose/HeadPoseImageCrop.h"

namespace tolm_internal {

// The image mode's run on the frame's asynchronous chain, with no validation
// step: the crop of headPoseCropDesc (58x58, raw pixel values), then its
// central 48x48 (offset 5, 5) normalised as (x - 127.5) / 255, bound as
// "data"; output 0 row i holds (o0, o1, o2) and gives pitch = o1, yaw = o0,
// roll = o2. No mobile-GPU fallback: GPU_MOBILE loads its "gpu-mobile" plan.
struct HeadPoseImageTraits {
    using Output = tolm::HeadPoseEstimation;
    using Item = tolm::Detection;
    struct Settings {};

    static constexpr const char* kName = "HeadPoseEstimator";
    static constexpr const char* kMobileWarning = nullptr;
    static constexpr PlanSpec kPlans[] = {
        {&tolm_plans::kHeadPosePlan, tolm::TOLMError::ModelNotLoaded,
         "[HeadPoseEstimator] failed to open plan %s",
         "[HeadPoseEstimator] Failed to load plan from %s.", "[HeadPoseEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 0;
    static constexpr unsigned kHeight = 0;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    static CropDesc crop(const tolm::Image& image, const tolm::Detection& detection,
                         uint32_t index) {
        return headPoseCropDesc(detection, image.getWidth(), image.getHeight(), index);
    }
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static CentralCrop centralCrop();
    static Output decode(const Settings&, const frame::ItemOutputs& values) {
        return decodeHeadPose(values.outputs[0]);
    }
    static std::vector<float> values(const Output& o) { return {o.pitch, o.yaw, o.roll}; }
};

// Holds the loaded plan, the device class and the launch options; immutable
// after construction, so calls may run concurrently. Each call owns its
// Context until the last stage has run, so the part may be destroyed while a
// call is still running.
class HeadPoseEstimatorByImage {
public:
    using Context = frame::Context<HeadPoseImageTraits>;
    using AsyncResult = frame::AsyncResult<HeadPoseImageTraits>;

    HeadPoseEstimatorByImage(std::shared_ptr<nurlo::Plan> plan, nurlo::DeviceClass deviceClass,
                             const nurlo::runtime::LaunchOptions& launchOptions);

    // Opens and loads dataPath + "/angle_estimation_nrlo_<suffix>.plan" with
    // the frame's messages under "HeadPoseEstimator" (ModelNotLoaded, no
    // object, on failure). The device check is the caller's.
    static tolm::ResultValue<tolm::TOLMError, std::unique_ptr<HeadPoseEstimatorByImage>> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    // One record per image, in input order. Validates nothing: the caller
    // passes valid R8G8B8 images with one detection each (a shorter detection
    // span gives InvalidSpanSize). A result holding fewer than three values
    // per item is Internal. Throws what fails before the chain exists.
    orix::future<AsyncResult> estimateAsync(tolm::Span<const tolm::Image> images,
                                            tolm::Span<const tolm::Detection> detections) const;

private:
    frame::Plans<HeadPoseImageTraits> plans_;
    nurlo::DeviceClass deviceClass_;
    nurlo::runtime::LaunchOptions launchOptions_;
};

}  // namespace tolm_internal
