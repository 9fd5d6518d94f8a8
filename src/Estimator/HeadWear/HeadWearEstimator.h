/*
 * Describes the head-wear estimator to a generic frame at compile time. HeadWearTraits gathers the
 * plan, the accepted input, the crop and the decoding, and HeadWearEstimator derives from the
 * frame instantiated with those traits. The class declares no data of its own; its methods hand
 * images to the frame.
 */
#pragma once

#include <tolm/IHeadWearEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on 250x250 warps: the whole warp resized to 112x112, raw
// pixel values; ten type scores and their argmax, and the two-way state
// from p0 (1 on a tie or a NaN).
struct HeadWearTraits {
    using Interface = tolm::IHeadWearEstimator;
    using Output = tolm::HeadWearEstimation;
    using Item = NoItem;
    struct Settings {};

    static constexpr const char* kName = "HeadWearEstimator";
    static constexpr const char* kMobileWarning =
        "[HeadWearEstimator] GPU_MOBILE is not supported. CPU is used.";
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kHeadWearPlan,
                                           tolm::TOLMError::ModelNotLoaded,
                                           "[HeadWearEstimator] failed to open plan %s",
                                           "[HeadWearEstimator] Failed to load plan from %s.",
                                           "[HeadWearEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    // The batch form's span errors are InvalidInput here.
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidInput;
    // The crop is a fixed 250 by 250 rectangle that ignores the image passed to it, so these two
    // constants and that rectangle have to change together.
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    static CropDesc crop(const tolm::Image& image, const Item&, uint32_t index);
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    // Flattens an estimation in a fixed order: index 0 is the state, 1 and 2 its scores, 3 the
    // type, and the type scores start at 4. Ten type scores give 14 floats.
    static std::vector<float> values(const Output& o) {
        std::vector<float> v = {static_cast<float>(o.state), o.stateScores[0], o.stateScores[1],
                                static_cast<float>(o.type)};
        v.insert(v.end(), std::begin(o.typeScores), std::end(o.typeScores));
        return v;
    }
};

class HeadWearEstimator final : public EstimatorFrame<HeadWearTraits> {
public:
    static tolm::ResultValue<tolm::TOLMError, tolm::IHeadWearEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::HeadWearEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<tolm::HeadWearEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;

    // Validates (every time), then the chain.
    orix::future<AsyncResult> estimateAsync(tolm::Span<const tolm::Image> warps) const {
        // The qualified name is required: this one-argument method hides the frame's method of the
        // same name, so an unqualified call with two arguments would not compile.
        return EstimatorFrame::estimateAsync(warps, {});
    }
};

}  // namespace tolm_internal
