#pragma once

#include <tolm/DetectorTypes.h>
#include <tolm/EyeCropper.h>
#include <tolm/IEyeEstimator.h>

#include <vector>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Synchronous, all eyes of a call in one batch per network: each eye
// rectangle of a 250x250 warp, clipped to the warp, resized to 64x64 and
// scaled by 1 / 255, in the order image 0 left, image 0 right, image 1
// left... The eyes plan gives per crop three state scores and 32 and 6
// landmarks relative to the crop; the optional status plan (visible light
// only) re-decides the states from the larger square around each eye.
// Both run with the runtime's default launch options, not the stored ones.
struct EyeTraits {
    using Interface = tolm::IEyeEstimator;
    using Output = tolm::EyesEstimation;
    using Item = tolm::EyeCropper::EyesRects;
    struct Settings {
        tolm::SensorType sensor = tolm::SensorType::Visible;
        bool statusPlan = false;  // whether plan 1 (the status plan) is loaded
    };

    static constexpr const char* kName = "EyeEstimator";
    static constexpr const char* kMobileWarning = nullptr;
    // The eyes plan of each sensor, visible light first, then the status plan.
    static constexpr PlanSpec kSensorPlans[] = {
        {&tolm_plans::kEyesPlan, tolm::TOLMError::ModelNotLoaded,
         "[EyeEstimator] failed to open plan %s", "[EyeEstimator] Failed to load plan from %s.",
         "[EyeEstimator] model loaded: %s"},
        {&tolm_plans::kEyesIRPlan, tolm::TOLMError::ModelNotLoaded,
         "[EyeEstimator] failed to open plan %s", "[EyeEstimator] Failed to load plan from %s.",
         "[EyeEstimator] model loaded: %s"}};
    static constexpr PlanSpec kStatusPlan = {
        &tolm_plans::kEyeStatusPlan, tolm::TOLMError::ModelNotLoaded,
        "[EyeEstimator] failed to open plan %s", "[EyeEstimator] Failed to load plan from %s.",
        "[EyeEstimator] model loaded: %s"};
    static constexpr PlanSpec kPlans[] = {kSensorPlans[0], kStatusPlan};
    // Once the plans have loaded: a creation without the status plan says so.
    static void plansLoaded(const Settings& settings) {
        if (!settings.statusPlan)
            tolm::log::debug("[EyeEstimator] without eye_status_estimation_nrlo*.plan");
    }
    static constexpr FramePath kPath = FramePath::SyncPerCall;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    // Both networks: these messages, and exactly the contract's outputs.
    static constexpr const char* kRunStatusMessage = "[EyeEstimator] nurlo Runtime: %s";
    static constexpr const char* kEmptyResultMessage = "Failed to run eye estimation";
    static constexpr const char* kWrongOutputsMessage = "Output is of unexpected size";
    static constexpr bool kExactOutputs = true;

    // One crop of the eyes plan, in the coordinates of its image: the state
    // from output 0, the landmarks of outputs 1 and 2 mapped into `crop`
    // (the clipped rectangle the crop was cut from).
    static tolm::EyesEstimation::SingleEye decodeEye(const frame::ItemOutputs& values,
                                                     const tolm::Rect& crop) noexcept;
    // Per eye, left first: the state, then the 32 and the 6 points' x and y.
    static std::vector<float> values(const Output& o);
};

class EyeEstimator final : public EstimatorFrame<EyeTraits> {
public:
    // Left or right eye: the first or the second rectangle of a pair.
    enum class Eye : uint32_t { Left = 0, Right = 1 };

    // The eyes plan of `sensor` ("unrecognized recognition mode %d" and
    // InvalidConfig for another value) and, for visible light with
    // `useStatusPlan`, the status plan: either failing ends the creation.
    static tolm::ResultValue<tolm::TOLMError, tolm::IEyeEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, bool useStatusPlan,
        tolm::SensorType sensor);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           const tolm::EyeCropper::EyesRects& eyes,
                                           tolm::EyesEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<const tolm::EyeCropper::EyesRects> eyes,
                                           tolm::Span<tolm::EyesEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<const tolm::EyeCropper::EyesRects> eyes,
                                           Errors errors) const override;

private:
    tolm::TOLMError estimateEyes(tolm::Span<const tolm::Image> warps,
                                 tolm::Span<const tolm::EyeCropper::EyesRects> eyes,
                                 tolm::Span<tolm::EyesEstimation> out) const;
    // One network over the crops of `rects` (two per image, left then
    // right): the eyes plan writes whole records, the status plan the states.
    tolm::TOLMError run(tolm::Span<const tolm::Image> images, const std::vector<tolm::Rect>& rects,
                        bool status, tolm::Span<tolm::EyesEstimation> out) const;
};

}  // namespace tolm_internal
