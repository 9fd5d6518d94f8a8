#pragma once

#include <tolm/IEmotionsEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Synchronous, one run per 250x250 warp with the stored launch options: the
// central 170x170 square resized to 112x112, normalised with the ImageNet
// mean and deviation; the record is the first seven values of output 0. No
// mobile-GPU fallback: "gpu-mobile" plans are loaded as they are.
struct EmotionsTraits {
    using Interface = tolm::IEmotionsEstimator;
    using Output = tolm::EmotionsEstimation;
    using Item = NoItem;
    struct Settings {};

    static constexpr const char* kName = "EmotionsEstimator";
    static constexpr const char* kMobileWarning = nullptr;
    static constexpr PlanSpec kPlans[] = {
        {&tolm_plans::kEmotionsPlan, tolm::TOLMError::ModelNotLoaded,
         "[EmotionsEstimator] failed to open plan %s",
         "[EmotionsEstimator] Failed to load plan from %s.",
         "[EmotionsEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::SyncPerImage;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    static constexpr bool kDefaultLaunchOptions = false;
    static constexpr const char* kRunStatusMessage = "[EmotionsEstimator] nurlo Runtime: %s";
    static constexpr const char* kEmptyResultMessage =
        "[EmotionsEstimator] wrong result after nurlo::runtime::run";
    // A result short of seven values is refused under the same line.
    static constexpr const char* kWrongOutputsMessage = kEmptyResultMessage;

    static cv::Rect region(const tolm::Image& image, const Item&) {
        return frame::centralSquare(image, 170);
    }
    static cv::Mat normalize(const cv::Mat& region, int channels) {
        return frame::normalizeImageNet(region, channels);
    }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) {
        return std::vector<float>(std::begin(o.scores), std::end(o.scores));
    }
};

class EmotionsEstimator final : public EstimatorFrame<EmotionsTraits> {
public:
    static tolm::ResultValue<tolm::TOLMError, tolm::IEmotionsEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::EmotionsEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<tolm::EmotionsEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;

    // The run behind both estimate forms.
    tolm::TOLMError commonEstimate(tolm::Span<const tolm::Image> warps,
                                   tolm::Span<tolm::EmotionsEstimation> out) const {
        return EstimatorFrame::commonEstimate(warps, {}, out);
    }
};

}  // namespace tolm_internal
