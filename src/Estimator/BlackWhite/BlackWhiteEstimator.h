#pragma once

#include <tolm/IBlackWhiteEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// The network-free grey test: true when the mean over all pixels of the
// spread of their three channels is below 2.3 (see BlackWhiteEstimator.cpp
// for the arithmetic). True at once for R8, whatever its pixels;
// InvalidImageFormat for formats other than R8, R8G8B8 and B8G8R8 (an empty
// image has none of them); InvalidImage for a three-channel image without
// pixels, with a zero side or outside host memory.
tolm::TOLMError estimateGrey(const tolm::Image& image, bool& grey) noexcept;

// The grey decision of a sum of pixel spreads: sum / pixels < 2.3, in single
// precision.
bool greyFromSpreads(float spreadSum, int64_t pixels) noexcept;

// Synchronous, one run for all warps of a call with default launch options:
// R8 warps converted to R8G8B8, the central 160x160 square resized to 112x112
// with raw pixel values; the colour score on output 0 and the infrared score
// on output 1, both strictly tested, colour first.
struct BlackWhiteTraits {
    using Interface = tolm::IBlackWhiteEstimator;
    using Output = tolm::ImageColorEstimation;
    using Item = NoItem;
    struct Settings {
        float irThreshold = 0.5f;
        float colorThreshold = 0.5f;
    };

    static constexpr const char* kName = "BlackWhiteEstimator";
    static constexpr const char* kMobileWarning =
        "[BlackWhiteEstimator] GPU_MOBILE is not supported. CPU is used.";
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kBlackWhitePlan,
                                           tolm::TOLMError::ModelNotLoaded,
                                           "[BlackWhiteEstimator] failed to open plan %s",
                                           "[BlackWhiteEstimator] Failed to load plan from %s.",
                                           "[BlackWhiteEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::SyncPerCall;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8, tolm::Format::R8};

    static constexpr bool kDefaultLaunchOptions = true;
    static constexpr const char* kRunStatusMessage = "[BlackWhiteEstimator] nurlo Runtime: %s";
    static constexpr const char* kEmptyResultMessage =
        "[BlackWhiteEstimator] Wrong result after nurlo::runtime::run";
    static constexpr const char* kWrongOutputsMessage =
        "[BlackWhiteEstimator] Wrong number of outputs after nurlo::runtime::run";

    // An R8 warp becomes R8G8B8 (the others are kept); InvalidImageFormat,
    // logged, when the conversion fails.
    static tolm::TOLMError prepare(tolm::Image& image);
    static cv::Rect region(const tolm::Image& image, const Item&) {
        return frame::centralSquare(image, 160);
    }
    static cv::Mat normalize(const cv::Mat& region, int channels) {
        return convertToCvMat32F(region, channels);
    }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) {
        return {o.colorScore, o.infraredScore, static_cast<float>(o.colorType)};
    }
};

class BlackWhiteEstimator final : public EstimatorFrame<BlackWhiteTraits> {
public:
    // The thresholds are taken as given (the factory reads them unchecked).
    static tolm::ResultValue<tolm::TOLMError, tolm::IBlackWhiteEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float colorThreshold,
        float irThreshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image, bool& grey) const override;
    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::ImageColorEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> warps,
        tolm::Span<tolm::ImageColorEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;
};

}  // namespace tolm_internal
