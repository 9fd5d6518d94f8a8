/*
 * Describes the credibility estimator to the shared EstimatorFrame and declares the class built on
 * it. Being on the Async path, the traits give a crop descriptor and an optional mean and
 * deviation, where the synchronous estimators give region and normalize functions. Callers can
 * wait for a Result through estimate or take the future from estimateAsync.
 */
#pragma once

#include <tolm/ICredibilityCheckEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on 250x250 warps: the centre (13, 13, 224, 224) resized to
// 112x112, raw pixel values; Reliable when the score is strictly above the
// threshold.
struct CredibilityCheckTraits {
    using Interface = tolm::ICredibilityCheckEstimator;
    using Output = tolm::CredibilityCheckEstimation;
    using Item = NoItem;
    struct Settings {
        float reliableThreshold = 0.5f;
    };

    static constexpr const char* kName = "CredibilityCheckEstimator";
    // The warning and the plan's entry below come from the same creation record, so its texts are
    // edited there and not here.
    static constexpr const char* kMobileWarning = creation::kCredibilityCheck.mobileWarning;
    static constexpr PlanSpec kPlans[] = {
        planSpec(tolm_plans::kCredibilityCheckPlan, creation::kCredibilityCheck)};
    static constexpr FramePath kPath = FramePath::Async;
    // ChildTraits uses InvalidSpanSize here, so callers cannot test for one common code across
    // estimators.
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidInput;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    static CropDesc crop(const tolm::Image& image, const Item&, uint32_t index);
    // An empty optional leaves the pixel values unnormalised.
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) {
        // The cast is required: an enum does not convert to float inside a braced list without it.
        return {o.value, static_cast<float>(o.status)};
    }
};

class CredibilityCheckEstimator final : public EstimatorFrame<CredibilityCheckTraits> {
public:
    // The threshold is taken as given (the factory checks its range).
    static tolm::ResultValue<tolm::TOLMError, tolm::ICredibilityCheckEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float reliableThreshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::CredibilityCheckEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> warps,
        tolm::Span<tolm::CredibilityCheckEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;

    orix::future<AsyncResult> estimateAsync(tolm::Span<const tolm::Image> warps) const {
        // Naming the base is necessary, as this one-argument form hides the base's estimateAsync.
        // The empty braces mean there are no per-warp items.
        return EstimatorFrame::estimateAsync(warps, {});
    }
};

}  // namespace tolm_internal
