#pragma once

#include <tolm/IEyeBrowEstimator.h>
#include <tolm/ISettingsProvider.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on 250x250 warps: the central 224x224 square resized to
// 112x112, raw pixel values; four class scores and their argmax. No
// mobile-GPU fallback ("gpu-mobile" plans); a check of exactly one image
// gives that image's own code.
struct EyeBrowTraits {
    using Interface = tolm::IEyeBrowEstimator;
    using Output = tolm::EyeBrowEstimation;
    using Item = NoItem;
    struct Settings {};

    static constexpr const char* kName = "EyeBrowEstimator";
    static constexpr const char* kMobileWarning = nullptr;
    static constexpr PlanSpec kPlans[] = {
        {&tolm_plans::kEyeBrowPlan, tolm::TOLMError::ModelNotLoaded,
         "[EyeBrowEstimator] failed to open plan %s",
         "[EyeBrowEstimator] Failed to load plan from %s.", "[EyeBrowEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};
    static constexpr bool kSingleItemValidation = true;

    static CropDesc crop(const tolm::Image&, const Item&, uint32_t index) {
        return frame::warpCentreCrop(tolm_plans::kEyeBrowPlan, index);
    }
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static Output decode(const Settings&, const frame::ItemOutputs& values) {
        return frame::classRecord<Output>(values.outputs[0]);
    }
    static std::vector<float> values(const Output& o) {
        return {o.scores[0], o.scores[1], o.scores[2], o.scores[3], static_cast<float>(o.result)};
    }
};

class EyeBrowEstimator final : public EstimatorFrame<EyeBrowTraits> {
public:
    // The provider is accepted and nothing is read from it.
    static tolm::ResultValue<tolm::TOLMError, tolm::IEyeBrowEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, tolm::ISettingsProvider* settings);

    // Both forms are commonEstimate; one image is checked by validate.
    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::EyeBrowEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<tolm::EyeBrowEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;

    // The span checks, validate, the chain, the copy on Ok.
    tolm::TOLMError commonEstimate(tolm::Span<const tolm::Image> warps,
                                   tolm::Span<tolm::EyeBrowEstimation> out) const noexcept;
    // The chain alone: commonEstimate has validated.
    orix::future<AsyncResult> estimateAsync(tolm::Span<const tolm::Image> warps) const {
        return chainAsync(warps, {});
    }
};

}  // namespace tolm_internal
