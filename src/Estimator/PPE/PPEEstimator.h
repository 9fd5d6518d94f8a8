#pragma once

#include <tolm/IPPEEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Synchronous, single item: an R8G8B8 image of any size and a detection,
// clipped to the detection's recorded image size, then to the image, and
// stretched to 128x256 (width x height); ImageNet mean and deviation on
// values scaled to [0, 1]. A missing result is tested before the run
// status, then exactly four outputs. No mobile-GPU fallback.
struct PPETraits {
    using Interface = tolm::IPPEEstimator;
    using Output = tolm::PPEEstimation;
    using Item = tolm::Detection;
    struct Settings {};

    static constexpr const char* kName = "PPEEstimator";
    static constexpr const char* kMobileWarning = nullptr;
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kPPEPlan, tolm::TOLMError::ModelNotLoaded,
                                           "[PPEEstimator] failed to open plan %s",
                                           "[PPEEstimator] Failed to load plan from %s.",
                                           "[PPEEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::SyncPerImage;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 0;
    static constexpr unsigned kHeight = 0;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};
    static constexpr bool kSingleFormOnly = true;

    static constexpr bool kDefaultLaunchOptions = false;
    static constexpr bool kEmptyResultFirst = true;
    static constexpr const char* kRunStatusMessage = "[PPEEstimator] inference error! reason %s";
    static constexpr const char* kEmptyResultMessage = "[PPEEstimator] inference result was empty!";
    static constexpr const char* kOutputCountMessage =
        "[PPEEstimator] number of outputs mismtach! got %d but should be %d";
    static constexpr const char* kWrongOutputsMessage =
        "[PPEEstimator] too few values in an output! each of the 4 outputs should hold at least 3";

    static cv::Rect region(const tolm::Image& image, const tolm::Detection& detection);
    static cv::Mat normalize(const cv::Mat& region, int channels);
    static Output decode(const Settings&, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) {
        return std::vector<float>(&o.scores[0][0], &o.scores[0][0] + 12);
    }
};

class PPEEstimator final : public EstimatorFrame<PPETraits> {
public:
    static tolm::ResultValue<tolm::TOLMError, tolm::IPPEEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    tolm::ResultValue<tolm::TOLMError, tolm::PPEEstimation> estimate(
        const tolm::Image& image, const tolm::Detection& detection) const override;
};

}  // namespace tolm_internal
