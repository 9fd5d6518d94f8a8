#pragma once

#include <tolm/IAGSEstimator.h>
#include <tolm/IHeadPoseEstimator.h>
#include <tolm/IKorvane.h>

#include <memory>
#include <optional>
#include <vector>

#include "Estimator/BestShot/BestShotQualityEstimator.h"
#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// The one-net crop of a face, for image `index` whose rectangle is
// `imageRect`: the detection clipped in single precision to the image size
// stored in it and truncated (an empty clip is (0, 0, 0, 0)), intersected with
// `imageRect` (an empty intersection is (0, 0, 0, 0)), then the square of one
// more than its longer side, centred by integer halves; resized to 58x58
// bilinearly. The cropper fills zeros where the square leaves the image.
CropDesc makeCropDesc(unsigned index, const tolm::Rect& imageRect,
                      const tolm::Detection& detection);

// The combined plan's chain: the 58x58 crop of raw pixel values, its central
// 48x48 (offset 5, 5) unnormalised, bound as "data"; output 0 row i holds
// (o0, o1, o2) giving pitch = o1, yaw = o0, roll = o2, output 1 the AGS score.
struct BestShotOneNetTraits {
    using Output = EstimationResult;
    using Item = tolm::Detection;
    struct Settings {};

    static constexpr const char* kName = "BestShotQualityEstimator";
    static constexpr const char* kMobileWarning = nullptr;
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 0;  // any size
    static constexpr unsigned kHeight = 0;
    static constexpr PlanSpec kPlans[] = {
        {&tolm_plans::kAGSAnglePlan, tolm::TOLMError::InvalidConfig,
         "[BestShotQualityEstimator] failed to open plan %s",
         "[BestShotQualityEstimator] Failed to load plan from %s.",
         "[BestShotQualityEstimator] model loaded: %s"}};

    static CropDesc crop(const tolm::Image& image, const tolm::Detection& detection,
                         uint32_t index) {
        return makeCropDesc(index, tolm::Rect(0, 0, image.getWidth(), image.getHeight()),
                            detection);
    }
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static CentralCrop centralCrop() { return {{48, 48}, std::nullopt}; }
    // Both members, whatever the request.
    static Output decode(const Settings&, const frame::ItemOutputs& values);
};

// Every device class but NPU_ASCEND: one run of the combined plan per batch.
class OneNetStrategy final : public BestShotQualityEstimator::Strategy {
public:
    // Loads dataPath + "/ags_angle_estimation_nrlo_<suffix>.plan" (no
    // mobile-GPU fallback); empty, logged, when it fails to open or load.
    static std::unique_ptr<OneNetStrategy> create(const char* dataPath,
                                                  nurlo::DeviceClass deviceClass,
                                                  const nurlo::runtime::LaunchOptions& options);

    OneNetStrategy(frame::Plans<BestShotOneNetTraits> plans, nurlo::DeviceClass deviceClass,
                   const nurlo::runtime::LaunchOptions& options);

    // Both members of every record are filled; a result that does not hold
    // what the decode reads fails the future with tolm::Exception(Internal).
    orix::future<std::vector<EstimationResult>> estimateAsync(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
        EstimationRequest request) const override;

private:
    nurlo::runtime::LaunchOptions launchOptions_;
    nurlo::DeviceClass deviceClass_;
    frame::Plans<BestShotOneNetTraits> plans_;
};

// NPU_ASCEND: the engine's AGS and head pose estimators (made with the
// engine's own defaults), AGS first, then the pose, in one host task. Only
// the requested members are filled; a sub-estimator's code fails the future
// with tolm::Exception carrying it (an AGS failure skips the pose). Each call
// copies the image handles and detections, so the caller's arrays may go as
// soon as estimateAsync returns.
class SeveralNetsStrategy final : public BestShotQualityEstimator::Strategy {
public:
    // Empty, logged, when the engine refuses either estimator (the head pose
    // estimator is asked for first). `dataPath` is not used.
    static std::unique_ptr<SeveralNetsStrategy> create(
        tolm::IKorvane* engine, const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& options);

    SeveralNetsStrategy(const nurlo::runtime::LaunchOptions& options,
                        nurlo::DeviceClass deviceClass, tolm::IAGSEstimatorPtr ags,
                        tolm::IHeadPoseEstimatorPtr headPose);

    orix::future<std::vector<EstimationResult>> estimateAsync(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
        EstimationRequest request) const override;

private:
    nurlo::runtime::LaunchOptions launchOptions_;
    nurlo::DeviceClass deviceClass_;
    tolm::IAGSEstimatorPtr ags_;
    tolm::IHeadPoseEstimatorPtr headPose_;
};

}  // namespace tolm_internal
