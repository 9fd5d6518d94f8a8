/*
 * Describes facial hair classification to the shared estimator frame and declares the class that
 * offers it. The frame is instantiated with the traits, which supply the plan, the limits on the
 * input, the crop and the decoding. A change to the traits therefore affects single, batch and
 * asynchronous calls alike.
 */
#pragma once

#include <tolm/IFacialHairEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on 250x250 warps: the central 224x224 square resized to
// 112x112, raw pixel values; four class scores and their argmax.
struct FacialHairTraits {
    using Interface = tolm::IFacialHairEstimator;
    using Output = tolm::FacialHairEstimation;
    using Item = NoItem;
    // Empty because nothing is configurable; decode receives it and ignores it.
    struct Settings {};

    static constexpr const char* kName = "FacialHairEstimator";
    static constexpr const char* kMobileWarning =
        "[FacialHairEstimator] GPU_MOBILE is not supported. CPU is used.";
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kFacialHairPlan,
                                           tolm::TOLMError::ModelNotLoaded,
                                           "[FacialHairEstimator] failed to open plan %s",
                                           "[FacialHairEstimator] Failed to load plan from %s.",
                                           "[FacialHairEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    // The batch form's span errors are InvalidInput here.
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidInput;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    // The image is not consulted, so the crop fits only warps of kWidth x kHeight. The central 224
    // square of a 250 warp starts at (250 - 224) / 2 = 13. The plan named here must stay the one
    // in kPlans.
    static CropDesc crop(const tolm::Image&, const Item&, uint32_t index) {
        return frame::warpCentreCrop(tolm_plans::kFacialHairPlan, index);
    }
    // No mean and deviation means no normalisation; returning a pair would change the value range
    // the network receives.
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    // Only output 0 is read. Scores of 0.1, 0.2, 0.6 and 0.1 give the class at index 2.
    static Output decode(const Settings&, const frame::ItemOutputs& values) {
        return frame::classRecord<Output>(values.outputs[0]);
    }
    // The result comes first and the scores follow, while the eyebrow traits put the result last;
    // readers of the flat list depend on the position.
    static std::vector<float> values(const Output& o) {
        return {static_cast<float>(o.result), o.scores[0], o.scores[1], o.scores[2], o.scores[3]};
    }
};

class FacialHairEstimator final : public EstimatorFrame<FacialHairTraits> {
public:
    static tolm::ResultValue<tolm::TOLMError, tolm::IFacialHairEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::FacialHairEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> warps,
        tolm::Span<tolm::FacialHairEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;

    // Validates (every time), then the chain.
    orix::future<AsyncResult> estimateAsync(tolm::Span<const tolm::Image> warps) const {
        // The qualifier is needed because this method hides the frame's method of the same name;
        // the empty braces again stand for no items.
        return EstimatorFrame::estimateAsync(warps, {});
    }
};

}  // namespace tolm_internal
