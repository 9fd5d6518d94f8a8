#pragma once

#include <tolm/IHumanAttributeEstimator.h>
#include <tolm/ISettingsProvider.h>

#include <vector>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// The thresholds of "HumanAttributeEstimator::Settings", in this order,
// named after their keys; used as read (no range).
struct HumanAttributeThresholds {
    float blackThreshold = 0.885f;
    float blueThreshold = 0.18f;
    float greenThreshold = 0.12f;
    float greyThreshold = 0.38f;
    float orangeThreshold = 0.04f;
    float purpleThreshold = 0.08f;
    float redThreshold = 0.16f;
    float whiteThreshold = 0.285f;
    float yellowThreshold = 0.1f;
    float adultThreshold = 0.967f;
};

// Asynchronous, on whole 128x256 human warps of raw pixel values. The decode
// fills every part; the request picks the parts afterwards.
struct HumanAttributeTraits {
    using Interface = tolm::IHumanAttributeEstimator;
    using Output = tolm::HumanAttributeResult;
    using Item = NoItem;
    using Settings = HumanAttributeThresholds;

    static constexpr const char* kName = "HumanAttributeEstimator";
    static constexpr const char* kMobileWarning =
        "[HumanAttributeEstimator] GPU_MOBILE is not supported. CPU is used.";
    static constexpr PlanSpec kPlans[] = {
        {&tolm_plans::kHumanAttributesPlan, tolm::TOLMError::ModelNotLoaded,
         "[HumanAttributeEstimator] failed to open plan %s",
         "[HumanAttributeEstimator] Failed to load plan from %s.",
         "[HumanAttributeEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidInput;
    static constexpr unsigned kWidth = 128;
    static constexpr unsigned kHeight = 256;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};
    // Exactly the 15 outputs the decode reads.
    static constexpr const char* kOutputCountMessage =
        "[HumanAttributeEstimator] Inference output num mismatch! Got %d but should be %d!";

    // The whole warp, unchanged: (0, 0, 128, 256) at 128x256.
    static CropDesc crop(const tolm::Image& image, const Item&, uint32_t index);
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    // Every part, present:
    //   age = clamp(output 0, 14, 100) when output 14 > adultThreshold,
    //         clamp(output 0, 0, 14) otherwise;
    //   attribute1..4 = outputs 1..4, the class by frame::argmax;
    //   colours 0..8 = outputs 5..13, flags strictly above their thresholds,
    //   slots 9..13 false and 0.
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o);
};

// Bits of `request` among the six that count.
uint32_t humanAttributeBits(tolm::HumanAttributeRequest request) noexcept;
// `result` with every part the request does not ask for marked absent.
tolm::HumanAttributeResult requestedParts(const tolm::HumanAttributeResult& result,
                                          tolm::HumanAttributeRequest request) noexcept;
// Into `out`: each part present in `estimate` copied and marked present,
// each absent part marked absent (its value left as it was).
void copyParts(const tolm::HumanAttributeResult& estimate, tolm::HumanAttributeResult& out) noexcept;

class HumanAttributeEstimator final : public EstimatorFrame<HumanAttributeTraits> {
public:
    using Thresholds = HumanAttributeThresholds;
    using Results = tolm::ResultValue<tolm::TOLMError, std::vector<tolm::HumanAttributeResult>>;

    // Reads the ten thresholds of "HumanAttributeEstimator::Settings" (a
    // missing key or a value of another type is its default) and loads
    // `dataPath`/human_attributes_v1_<suffix>.plan; GPU_MOBILE uses the CPU
    // plan, with a warning.
    static tolm::ResultValue<tolm::TOLMError, tolm::IHumanAttributeEstimatorPtr> create(
        tolm::ISettingsProvider* settings, const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::HumanAttributeRequest request,
                                           tolm::HumanAttributeResult& result) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> warps, tolm::HumanAttributeRequest request,
        tolm::Span<tolm::HumanAttributeResult> results) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           tolm::HumanAttributeRequest request,
                                           Errors errors) const override;
    tolm::Result<tolm::TOLMError> aggregate(tolm::Span<const tolm::HumanAttributeResult> results,
                                            tolm::HumanAttributeRequest request,
                                            tolm::HumanAttributeResult& out) const override;

    // validate, then the frame's chain; one record per warp holding the
    // requested parts only.
    orix::future<Results> estimateAsync(tolm::Span<const tolm::Image> warps,
                                        tolm::HumanAttributeRequest request) const;
};

}  // namespace tolm_internal
