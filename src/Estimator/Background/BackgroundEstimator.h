#pragma once

#include <tolm/IBackgroundEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on whole images with a detection each (any size): a
// portrait-shaped region around the face (as a rule 0.8 times as wide as
// high, the face 60 % of its height), clamped to the image, at 112x112 with
// raw pixel values. A region that lies outside its image fails the whole
// batch with InvalidDetection. status = both scores strictly above their
// thresholds.
struct BackgroundTraits {
    using Interface = tolm::IBackgroundEstimator;
    using Output = tolm::BackgroundEstimation;
    using Item = tolm::Detection;
    struct Settings {
        float backgroundThreshold = 0.5f;
        float backgroundColorThreshold = 0.4f;
    };

    static constexpr const char* kName = "BackgroundEstimator";
    static constexpr const char* kMobileWarning =
        "[BackgroundEstimator] GPU_MOBILE is not supported. CPU is used.";
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kBackgroundPlan,
                                           tolm::TOLMError::ModelNotLoaded,
                                           "[BackgroundEstimator] failed to open plan %s",
                                           "[BackgroundEstimator] Failed to load plan from %s.",
                                           "[BackgroundEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 0;
    static constexpr unsigned kHeight = 0;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    // The region of `detection` in `image`, or InvalidDetection (logged) when
    // it is empty once clamped to the image.
    static frame::CropResult crop(const tolm::Image& image, const tolm::Detection& detection,
                                  uint32_t index);
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) {
        return {static_cast<float>(o.status), o.backgroundScore, o.backgroundColorScore};
    }
};

class BackgroundEstimator final : public EstimatorFrame<BackgroundTraits> {
public:
    // The thresholds are taken as given (the factory checks their range).
    static tolm::ResultValue<tolm::TOLMError, tolm::IBackgroundEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float backgroundThreshold,
        float backgroundColorThreshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           const tolm::Detection& detection,
                                           tolm::BackgroundEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
        tolm::Span<tolm::BackgroundEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           Errors errors) const override;
};

}  // namespace tolm_internal
