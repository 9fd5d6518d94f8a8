/*
 * Describes the glasses estimator to the shared estimator frame: the traits hold the model plan,
 * input limits, log lines and processing steps, and the class built on them exposes the public
 * interface. An image passes through region, then normalize, then the network, and decode turns
 * the scores into one enum value. The thresholds in Settings are the only tunable state declared
 * here.
 */
#pragma once

#include <tolm/IGlassesEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Synchronous, one run per 250x250 warp: the central 224x224 square resized
// to 112x112, values x / 255; three scores tested in order against their
// thresholds, each "greater than or equal" (a NaN fails its test).
struct GlassesTraits {
    using Interface = tolm::IGlassesEstimator;
    using Output = tolm::GlassesEstimation;
    using Item = NoItem;
    // The creation function fills this by position, so the order of the fields must match its
    // list: no glasses, eyeglasses, sunglasses.
    struct Settings {
        // A high bar for the first test matters because it is tried before the others: a score of
        // 0.98 falls short of 0.986 and leaves the decision to the next two.
        float noGlassesThreshold = 0.986f;
        float eyeGlassesThreshold = 0.57f;
        float sunGlassesThreshold = 0.506f;
    };

    static constexpr const char* kName = "GlassesEstimator";
    static constexpr const char* kMobileWarning =
        "[GlassesEstimator] GPU_MOBILE is not supported. CPU is used.";
    static constexpr PlanSpec kPlans[] = {
        {&tolm_plans::kGlassesPlan, tolm::TOLMError::ModelNotLoaded,
         "[GlassesEstimator] failed to open plan %s",
         "[GlassesEstimator] Failed to load plan from %s.", "[GlassesEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::SyncPerImage;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    // The crop arithmetic relies on this size: a 224 square centred in 250 pixels leaves 13 on
    // each side.
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    static constexpr bool kDefaultLaunchOptions = false;
    // The %s takes the status text of the run; the two messages after it have no placeholder.
    static constexpr const char* kRunStatusMessage = "[GlassesEstimator] nurlo Runtime: %s";
    static constexpr const char* kEmptyResultMessage =
        "[GlassesEstimator] Wrong result after nurlo::runtime::run";
    static constexpr const char* kWrongOutputsMessage =
        "[GlassesEstimator] Wrong number of outputs after nurlo::runtime::run";

    static cv::Rect region(const tolm::Image& image, const Item&);
    static cv::Mat normalize(const cv::Mat& region, int channels);
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    // Flattens the enum to its numeric value in a list of one, so the result can be handled as
    // plain floats like that of other estimators.
    static std::vector<float> values(const Output& o) { return {static_cast<float>(o)}; }
};

class GlassesEstimator final : public EstimatorFrame<GlassesTraits> {
public:
    static tolm::ResultValue<tolm::TOLMError, tolm::IGlassesEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float noGlassesThreshold,
        float eyeGlassesThreshold, float sunGlassesThreshold);

    // The single form returns error and value together, with EstimationError as the value on
    // failure; the batch form writes to the caller's span and returns the error alone.
    tolm::ResultValue<tolm::TOLMError, tolm::GlassesEstimation> estimate(
        const tolm::Image& warp) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<tolm::GlassesEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;

    // The batch run behind both estimate forms.
    tolm::TOLMError commonEstimate(tolm::Span<const tolm::Image> warps,
                                   tolm::Span<tolm::GlassesEstimation> out) const {
        return EstimatorFrame::commonEstimate(warps, {}, out);
    }
};

}  // namespace tolm_internal
