#pragma once

#include <tolm/IPortraitStyleEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on whole images with a detection each (any size): the face
// clipped to its recorded size and to the image, then the square of twice its
// longer side centred on it, zero-padded, at 112x112 with raw pixel values.
// The status: portrait, then not a portrait, then hidden shoulders when its
// score passes its threshold (strictly), else the largest score, the higher
// index winning a tie.
struct PortraitStyleTraits {
    using Interface = tolm::IPortraitStyleEstimator;
    using Output = tolm::PortraitStyleEstimation;
    using Item = tolm::Detection;
    struct Settings {
        float notPortraitThreshold = 0.25f;
        float portraitThreshold = 0.5f;
        float hiddenShouldersThreshold = 0.25f;
    };

    static constexpr const char* kName = "PortraitStyleEstimator";
    static constexpr const char* kMobileWarning =
        "[PortraitStyleEstimator] GPU_MOBILE is not supported. CPU is used.";
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kPortraitStylePlan,
                                           tolm::TOLMError::ModelNotLoaded,
                                           "[PortraitStyleEstimator] failed to open plan %s",
                                           "[PortraitStyleEstimator] Failed to load plan from %s.",
                                           "[PortraitStyleEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 0;
    static constexpr unsigned kHeight = 0;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    // InvalidDetection when the square's side does not fit 32 bits.
    static frame::CropResult crop(const tolm::Image& image, const tolm::Detection& detection,
                                  uint32_t index);
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) {
        return {static_cast<float>(o.status), o.notPortraitScore, o.portraitScore,
                o.hiddenShouldersScore};
    }
};

class PortraitStyleEstimator final : public EstimatorFrame<PortraitStyleTraits> {
public:
    // The thresholds are taken as given (the factory checks their range).
    static tolm::ResultValue<tolm::TOLMError, tolm::IPortraitStyleEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float notPortraitStyleThreshold,
        float portraitStyleThreshold, float hiddenShouldersThreshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           const tolm::Detection& detection,
                                           tolm::PortraitStyleEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
        tolm::Span<tolm::PortraitStyleEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           Errors errors) const override;
};

}  // namespace tolm_internal
