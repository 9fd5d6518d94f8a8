#pragma once

#include <tolm/IQualityEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// The calibration of the objective quality: per feature an exponential or
// logarithmic curve, then the Platt sigmoid 1 / (1 + exp(p * f + q)).
namespace constants {
struct Curve {
    float a, b, c;
};
struct LogCurve {
    float a, b, c, d;
};
struct Platt {
    float p, q;
};
inline constexpr Curve light{0.00200007f, 1.9272687f, 0.6272851f};
inline constexpr Curve dark{0.4951289f, -2.0305903f, 0.5797133f};
inline constexpr LogCurve gray{0.05952889f, 3.36637f, 0.01256462f, 0.5643474f};
inline constexpr Curve blur{0.08730523f, 0.4781301f, 0.55052423f};
inline constexpr Platt platt{12.3675f, -11.2875f};
}  // namespace constants

// The subjective flags' thresholds, in the order of the record's values.
struct SubjectiveQualityThresholds {
    float blur = 0.61f;
    float light = 0.57f;
    float darkness = 0.5f;
    float illumination = 0.1f;
    float specularity = 0.1f;
};

// What both runs share: one run per 250x250 warp with the runtime's default
// launch options, the region normalised with the ImageNet mean and
// deviation, and a result of exactly the contract's output count.
struct QualityRun {
    using Item = NoItem;
    static constexpr FramePath kPath = FramePath::SyncPerImage;
    static constexpr bool kDefaultLaunchOptions = true;
    static constexpr bool kExactOutputs = true;
    static cv::Mat normalize(const cv::Mat& region, int channels) {
        return frame::normalizeImageNet(region, channels);
    }
};

// The objective run (the frame's own traits): the 148x148 square at 51, 51
// resized to 74x74; output 0's first four values, each not above 0 taken as
// 0.01, through the curves and the sigmoid (float expf and logf).
struct QualityTraits : QualityRun {
    using Interface = tolm::IQualityEstimator;
    using Output = tolm::Quality;
    using Settings = SubjectiveQualityThresholds;

    static constexpr const char* kName = "QualityEstimator";
    static constexpr const char* kMobileWarning =
        "[QualityEstimator] GPU_MOBILE is not supported. CPU is used.";
    // The subjective plan is not tried when the objective one fails.
    static constexpr PlanSpec kPlans[] = {
        {&tolm_plans::kObjectiveQualityPlan, tolm::TOLMError::ModelNotLoaded,
         "[QualityEstimator] failed to open plan %s",
         "[QualityEstimator] Failed to load plan from %s.", "[QualityEstimator] model loaded: %s"},
        {&tolm_plans::kSubjectiveQualityPlan, tolm::TOLMError::ModelNotLoaded,
         "[QualityEstimator] failed to open plan %s",
         "[QualityEstimator] Failed to load plan from %s.", "[QualityEstimator] model loaded: %s"}};
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    static constexpr const char* kRunStatusMessage =
        "[QualityEstimator] Inference error! Reason: %s";
    static constexpr const char* kEmptyResultMessage =
        "[QualityEstimator] Inference result was empty";
    static constexpr const char* kWrongOutputsMessage =
        "[QualityEstimator] Inference error! Wrong number of output channels!";

    static cv::Rect region(const tolm::Image&, const Item&) { return cv::Rect(51, 51, 148, 148); }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) { return {o.light, o.dark, o.gray, o.blur}; }
};

// The subjective run: the 224x224 square at 13, 13 resized to 112x112; the
// first value o of each of five outputs becomes 1 - clamp(o, 0, 1), flagged
// when strictly below its threshold.
struct SubjectiveQualityRun : QualityRun {
    using Output = tolm::SubjectiveQuality;
    static constexpr size_t kPlanIndex = 1;

    static constexpr const char* kRunStatusMessage = "[QualityEstimator] Inference failed!";
    static constexpr const char* kEmptyResultMessage = kRunStatusMessage;
    static constexpr const char* kWrongOutputsMessage =
        "[QualityEstimator] Inference failed! Number of output tensors mismatch!got %d, but "
        "should be 5";

    static cv::Rect region(const tolm::Image&, const Item&) { return cv::Rect(13, 13, 224, 224); }
    static Output decode(const SubjectiveQualityThresholds& thresholds,
                         const frame::ItemOutputs& values);
};

class QualityEstimator final : public EstimatorFrame<QualityTraits> {
public:
    static tolm::ResultValue<tolm::TOLMError, tolm::IQualityEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions,
        const SubjectiveQualityThresholds& thresholds);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::Quality& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<tolm::Quality> out) const override;
    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::SubjectiveQuality& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<tolm::SubjectiveQuality> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;

    // The single-image check, index 0.
    tolm::TOLMError inputValidation(const tolm::Image& warp) const { return checkItem(warp, {}); }

    // The runs behind the estimate forms.
    tolm::TOLMError commonEstimate(tolm::Span<const tolm::Image> warps,
                                   tolm::Span<tolm::Quality> out) const {
        return EstimatorFrame::commonEstimate(warps, {}, out);
    }
    tolm::TOLMError commonEstimate(tolm::Span<const tolm::Image> warps,
                                   tolm::Span<tolm::SubjectiveQuality> out) const {
        return EstimatorFrame::commonEstimate<SubjectiveQualityRun>(warps, {}, out);
    }
};

}  // namespace tolm_internal
