/*
 * Describes the child estimator to the shared EstimatorFrame at compile time and declares the
 * class built on it. The frame takes sizes, formats, messages and the plan from ChildTraits, and
 * calls its static functions to choose the region, normalise it and decode the outputs.
 * ChildEstimator adds only the public signatures and holds no fields of its own.
 */
#pragma once

#include <tolm/IChildEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// The validation of the child estimator: "ChildEstimator", 250x250 warps.
Validation makeValidation();

// Synchronous, one run for all warps of a call with default launch options:
// the central 170x170 square resized to 112x112, normalised with the
// ImageNet mean and deviation; the score tested strictly against the
// threshold.
struct ChildTraits {
    using Interface = tolm::IChildEstimator;
    using Output = tolm::ChildEstimation;
    using Item = NoItem;
    struct Settings {
        // Applies only to a Settings made without a value; create passes its own threshold
        // instead.
        float childThreshold = 0.8508f;
    };

    static constexpr const char* kName = "ChildEstimator";
    static constexpr const char* kMobileWarning =
        "[ChildEstimator] GPU_MOBILE is not supported. CPU is used.";
    // The order inside the entry matters: the plan, the error code, then the messages for a failed
    // open, a failed load and a success. Each message has one %s.
    static constexpr PlanSpec kPlans[] = {
        {&tolm_plans::kChildPlan, tolm::TOLMError::ModelNotLoaded,
         "[ChildEstimator] failed to open plan %s", "[ChildEstimator] Failed to load plan from %s.",
         "[ChildEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::SyncPerCall;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    // These sizes also feed makeValidation, so changing them changes both.
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    // Unlike BlackWhiteTraits, R8 is not listed, and there is no prepare step here to convert it.
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    static constexpr bool kDefaultLaunchOptions = true;
    static constexpr const char* kRunStatusMessage = "[ChildEstimator] nurlo Runtime: %s";
    static constexpr const char* kEmptyResultMessage =
        "[ChildEstimator] Wrong result after nurlo::runtime::run";
    static constexpr const char* kWrongOutputsMessage =
        "[ChildEstimator] Wrong number of outputs after nurlo::runtime::run";

    static cv::Rect region(const tolm::Image& image, const Item&) {
        // On a 250x250 warp this leaves a margin of (250 - 170) / 2 = 40 pixels on each side.
        return frame::centralSquare(image, 170);
    }
    static cv::Mat normalize(const cv::Mat& region, int channels) {
        return frame::normalizeImageNet(region, channels);
    }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    // The position in the list is the only label: score first, then the flag as a float.
    static std::vector<float> values(const Output& o) {
        return {o.score, frame::flagValue(o.isChild)};
    }
};

class ChildEstimator final : public EstimatorFrame<ChildTraits> {
public:
    // The threshold goes into the settings without a range check here.
    static tolm::ResultValue<tolm::TOLMError, tolm::IChildEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float childThreshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::ChildEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<tolm::ChildEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;

    // The batch run behind both estimate forms.
    tolm::TOLMError commonEstimate(tolm::Span<const tolm::Image> warps,
                                   tolm::Span<tolm::ChildEstimation> out) const {
        // The base must be named: this two-argument function hides the base's commonEstimate, so
        // an unqualified call with three arguments would not compile. The empty braces stand for
        // the per-warp items, which this estimator does not have.
        return EstimatorFrame::commonEstimate(warps, {}, out);
    }
};

}  // namespace tolm_internal
