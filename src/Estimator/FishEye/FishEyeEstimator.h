#pragma once

#include <tolm/IFishEyeEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on whole images with a detection each (any size): the square
// of twice the face's longer side, centred on the face and zero-padded, at
// 224x224 with raw pixel values; status = score > threshold, strictly.
struct FishEyeTraits {
    using Interface = tolm::IFishEyeEstimator;
    using Output = tolm::FishEyeEstimation;
    using Item = tolm::Detection;
    struct Settings {
        float threshold = 0.5f;
    };

    static constexpr const char* kName = "FishEyeEstimator";
    static constexpr const char* kMobileWarning =
        "[FishEyeEstimator] GPU_MOBILE is not supported. CPU is used.";
    static constexpr PlanSpec kPlans[] = {
        {&tolm_plans::kFishEyePlan, tolm::TOLMError::ModelNotLoaded,
         "[FishEyeEstimator] failed to open plan %s",
         "[FishEyeEstimator] Failed to load plan from %s.", "[FishEyeEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 0;
    static constexpr unsigned kHeight = 0;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    // InvalidDetection when the square does not fit 32-bit coordinates.
    static frame::CropResult crop(const tolm::Image& image, const tolm::Detection& detection,
                                  uint32_t index);
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) {
        return {static_cast<float>(o.status), o.score};
    }
};

class FishEyeEstimator final : public EstimatorFrame<FishEyeTraits> {
public:
    // The threshold is taken as given (the factory checks its range).
    static tolm::ResultValue<tolm::TOLMError, tolm::IFishEyeEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float threshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           const tolm::Detection& detection,
                                           tolm::FishEyeEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           tolm::Span<tolm::FishEyeEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           Errors errors) const override;
};

}  // namespace tolm_internal
