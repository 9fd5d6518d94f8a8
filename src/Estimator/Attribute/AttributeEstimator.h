#pragma once

#include <tolm/IAttributeEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Empties all four parts of `result`.
void resetResultFields(tolm::AttributeEstimationResult& result) noexcept;

// The network's values for one warp (or their batch means).
struct AttributeValues {
    float age = 0.0f;          // output 0: the regression age in years
    float genderScore = 0.0f;  // output 1
    float ethnicity[4] = {};   // output 2
    float classes[4] = {};     // output 3: age classes, c0 the adult class
};

// The age of `values`: the regression age when the adult class c0 is
// strictly above `adultThreshold`; otherwise by the first-largest class:
// the regression age, 16.0, 10.5 or 6.0.
float decodeAge(const AttributeValues& values, float adultThreshold) noexcept;

// The requested parts of `values`, the others empty: the age as decodeAge,
// gender 1.0 when the score is strictly above `genderThreshold` (else 0.0)
// with its score, the four ethnicity scores.
tolm::AttributeEstimationResult decodeAttributes(const AttributeValues& values, uint32_t request,
                                                 float genderThreshold,
                                                 float adultThreshold) noexcept;

// The means of every value over `count` records, summed in single precision
// in order and divided by the count.
AttributeValues meanValues(const AttributeValues* values, uint32_t count) noexcept;

// Synchronous, one run for all warps of a call with the stored launch
// options: the central 224x224 square resized to 112x112, normalised with the
// ImageNet mean and deviation; exactly four outputs. The run yields the raw
// values; the estimator decodes them by its request.
struct AttributeTraits {
    using Interface = tolm::IAttributeEstimator;
    using Output = AttributeValues;
    using Item = NoItem;
    struct Settings {
        float genderThreshold = 0.5f;
        float adultThreshold = 0.2f;
    };

    static constexpr const char* kName = "AttributeEstimator";
    static constexpr const char* kMobileWarning =
        "[AttributeEstimator] GPU_MOBILE is not supported. CPU is used.";
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kAttributePlan,
                                           tolm::TOLMError::ModelNotLoaded,
                                           "[AttributeEstimator] failed to open plan %s",
                                           "[AttributeEstimator] Failed to load plan from %s.",
                                           "[AttributeEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::SyncPerCall;
    // The batch form's span errors are InvalidInput here.
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidInput;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    static constexpr bool kDefaultLaunchOptions = false;
    static constexpr bool kExactOutputs = true;
    static constexpr const char* kRunStatusMessage = "[AttributeEstimator] nurlo Runtime: %s";
    static constexpr const char* kEmptyResultMessage =
        "[AttributeEstimator] nurlo runtime : result was not returned!";
    static constexpr const char* kWrongOutputsMessage =
        "[AttributeEstimator] nurlo runtime: wrong number of outputs!";

    static cv::Rect region(const tolm::Image& image, const Item&) {
        return frame::centralSquare(image, 224);
    }
    static cv::Mat normalize(const cv::Mat& region, int channels) {
        return frame::normalizeImageNet(region, channels);
    }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) {
        return {o.age,          o.genderScore, o.ethnicity[0], o.ethnicity[1], o.ethnicity[2],
                o.ethnicity[3], o.classes[0],  o.classes[1],   o.classes[2],   o.classes[3]};
    }
};

class AttributeEstimator final : public EstimatorFrame<AttributeTraits> {
public:
    using Request = tolm::IAttributeEstimator::EstimationRequest;
    using Result = tolm::AttributeEstimationResult;

    // The thresholds are taken as given (the factory reads them unchecked).
    static tolm::ResultValue<tolm::TOLMError, tolm::IAttributeEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float genderThreshold,
        float adultThreshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp, Request request,
                                           Result& result) const override;
    tolm::ResultValue<tolm::TOLMError, Result> estimate(tolm::Span<const tolm::Image> warps,
                                                        Request request,
                                                        tolm::Span<Result> results) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps, Request request,
                                           Errors errors) const override;

    // Validation, the one run, then each warp's record and, when `aggregate`
    // is given, the batch's; nothing is written on failure.
    tolm::TOLMError estimateCommon(tolm::Span<const tolm::Image> warps, Request request,
                                   tolm::Span<Result> results, Result* aggregate) const;
};

}  // namespace tolm_internal
