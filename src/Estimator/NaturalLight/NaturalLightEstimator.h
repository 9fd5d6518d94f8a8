/*
 * Describes the natural light model to the shared estimator frame and declares the estimator built
 * on it. The traits supply constants and static hooks at compile time, and the frame base class
 * uses them to load the plan, check the warps, crop them and decode the outputs. The settings
 * given at creation come back to decode with the outputs.
 */
#pragma once

#include <tolm/INaturalLightEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on 250x250 warps: the crop (16, 16, 219, 219) resized to
// 112x112, raw pixel values; status = score > threshold, strictly.
struct NaturalLightTraits {
    using Interface = tolm::INaturalLightEstimator;
    using Output = tolm::NaturalLightEstimation;
    using Item = NoItem;
    struct Settings {
        // Stands only when no value is given: create fills this field from its own argument.
        float threshold = 0.5f;
    };

    static constexpr const char* kName = "NaturalLightEstimator";
    static constexpr const char* kMobileWarning =
        "[NaturalLightEstimator] GPU_MOBILE is not supported. CPU is used.";
    // The crop hook takes its target size from this same plan, so a change of plan has to be made
    // in both places.
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kNaturalLightPlan,
                                           tolm::TOLMError::ModelNotLoaded,
                                           "[NaturalLightEstimator] failed to open plan %s",
                                           "[NaturalLightEstimator] Failed to load plan from %s.",
                                           "[NaturalLightEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    // The batch form's span errors are InvalidInput here.
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidInput;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    static CropDesc crop(const tolm::Image& image, const Item&, uint32_t index);
    // No mean and deviation, so the pixels reach the model unscaled.
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    // Flattens the result as status first, then score; the integer status becomes a float to share
    // the vector.
    static std::vector<float> values(const Output& o) {
        return {static_cast<float>(o.status), o.score};
    }
};

class NaturalLightEstimator final : public EstimatorFrame<NaturalLightTraits> {
public:
    // The threshold is taken as given (the factory checks its range).
    static tolm::ResultValue<tolm::TOLMError, tolm::INaturalLightEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float threshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::NaturalLightEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> warps,
        tolm::Span<tolm::NaturalLightEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;

    orix::future<AsyncResult> estimateAsync(tolm::Span<const tolm::Image> warps) const {
        // The base call is qualified because this one-argument overload hides the base method of
        // the same name. The empty braces are the item list, which NoItem leaves without content.
        return EstimatorFrame::estimateAsync(warps, {});
    }
};

}  // namespace tolm_internal
