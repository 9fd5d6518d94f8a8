/*
 * Describes a face score estimator to the generic frame through compile-time constants and static
 * functions, and exposes it behind the public interface. For each detection, crop chooses the
 * region, meanStd gives the normalisation and decode picks the score from the network's output.
 * The estimator class declares no data of its own, and its methods are thin forwards to the frame.
 */
#pragma once

#include <tolm/IAGSEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on whole images with a detection each (any size): the
// detection's square of its longer clipped side, 48x48, normalised as
// x / 128 - 127.5 / 128; the score is the raw output. No mobile-GPU
// fallback; a plan that fails to open or load is Internal.
struct AGSTraits {
    using Interface = tolm::IAGSEstimator;
    using Output = float;
    using Item = tolm::Detection;
    // Nothing is tunable here: create passes empty braces for it and decode ignores it.
    struct Settings {};

    static constexpr const char* kName = "AGSEstimator";
    static constexpr const char* kMobileWarning = nullptr;
    // Each of the three messages holds exactly one %s conversion, which a changed text has to
    // keep.
    static constexpr PlanSpec kPlans[] = {
        {&tolm_plans::kAGSPlan, tolm::TOLMError::Internal, "[AGSEstimator] failed to open plan %s",
         "[AGSEstimator] Failed to load plan from %s.", "[AGSEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    // Zero goes with input images of any size; the network's input size comes from the plan passed
    // in crop instead.
    static constexpr unsigned kWidth = 0;
    static constexpr unsigned kHeight = 0;
    // The single three-channel format matches the three means and deviations that meanStd fills.
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    static CropDesc crop(const tolm::Image& image, const tolm::Detection& detection,
                         uint32_t index);
    static std::optional<MeanStd> meanStd();
    static Output decode(const Settings&, const frame::ItemOutputs& values) {
        // The first element of the first output is returned unclamped, so callers must not assume
        // a range.
        return values.outputs[0][0];
    }
    // Lists the score as a one-element vector, the flat form of an Output.
    static std::vector<float> values(const Output& o) { return {o}; }
};

class AGSEstimator final : public EstimatorFrame<AGSTraits> {
public:
    static tolm::ResultValue<tolm::TOLMError, tolm::IAGSEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    tolm::ResultValue<tolm::TOLMError, float> estimate(
        const tolm::Image& image, const tolm::Detection& detection) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           tolm::Span<float> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           Errors errors) const override;
};

}  // namespace tolm_internal
