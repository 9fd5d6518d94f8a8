#pragma once

#include <tolm/DetectorTypes.h>
#include <tolm/IGazeEstimator.h>
#include <tolm/Landmarks.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Synchronous, one run of the whole batch: per 250x250 warp the square of
// side 136 around the face centre of its five landmarks, resized to 128x128
// and normalised per channel as (x / 255 - mean) / std; the two outputs are
// yaw and pitch in radians, given in degrees. The sensor picks the plan and
// the accepted image format.
struct GazeTraits {
    using Interface = tolm::IGazeEstimator;
    using Output = tolm::GazeEstimation;
    using Item = tolm::Landmarks5;
    struct Settings {
        tolm::SensorType sensor = tolm::SensorType::Visible;
    };

    static constexpr const char* kName = "GazeEstimator";
    static constexpr const char* kMobileWarning =
        "[GazeEstimator] GPU_MOBILE is not supported. CPU is used.";
    // The plan of each sensor, visible light first.
    static constexpr PlanSpec kSensorPlans[] = {
        {&tolm_plans::kGazePlan, tolm::TOLMError::ModelNotLoaded,
         "[GazeEstimator] failed to open plan %s", "[GazeEstimator] Failed to load plan from %s.",
         "[GazeEstimator] model loaded: %s"},
        {&tolm_plans::kGazeIRPlan, tolm::TOLMError::ModelNotLoaded,
         "[GazeEstimator] failed to open plan %s", "[GazeEstimator] Failed to load plan from %s.",
         "[GazeEstimator] model loaded: %s"}};
    static constexpr PlanSpec kPlans[] = {kSensorPlans[0]};
    static constexpr FramePath kPath = FramePath::SyncPerCall;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    static constexpr bool kDefaultLaunchOptions = false;
    static constexpr const char* kRunStatusMessage = "[GazeEstimator] nurlo Runtime: %s";
    static constexpr const char* kEmptyResultMessage = "[GazeEstimator] nurlo no result!";
    static constexpr const char* kWrongOutputsMessage =
        "[GazeEstimator] nurlo invalid result size!";

    static cv::Rect region(const tolm::Image& image, const Item& landmarks);
    static cv::Mat normalize(const cv::Mat& region, int channels);
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) { return {o.yaw, o.pitch}; }
};

class GazeEstimator final : public EstimatorFrame<GazeTraits> {
public:
    // InvalidConfig (logged) for a sensor other than visible light and
    // infrared.
    static tolm::ResultValue<tolm::TOLMError, tolm::IGazeEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, tolm::SensorType sensor);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           const tolm::Landmarks5& landmarks,
                                           tolm::GazeEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<const tolm::Landmarks5> landmarks,
                                           tolm::Span<tolm::GazeEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<const tolm::Landmarks5> landmarks,
                                           Errors errors) const override;
    tolm::Vector2<int> getFaceCenter(const tolm::Landmarks5& landmarks) const override;

private:
    tolm::TOLMError check(tolm::Span<const tolm::Image> warps,
                          tolm::Span<const tolm::Landmarks5> landmarks, Errors errors) const;
    Validation::Formats sensorFormats() const;
};

}  // namespace tolm_internal
