#pragma once

#include <tolm/IOverlapEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Synchronous, single item: an R8G8B8 image of any size and a detection,
// clipped to the image size recorded in the detection (not the actual
// image), resized to 80x80 and normalised with the ImageNet mean and
// deviation; overlapped = score > threshold, strictly. The plan lines and the
// launch-options dump are tagged "IOverlapEstimator". A missing or short
// result is Internal without a line.
struct OverlapTraits {
    using Interface = tolm::IOverlapEstimator;
    using Output = tolm::OverlapEstimation;
    using Item = tolm::Detection;
    struct Settings {
        float overlapThreshold = 0.01f;
    };

    static constexpr const char* kName = "OverlapEstimator";
    static constexpr const char* kDumpTag = "IOverlapEstimator";
    static constexpr const char* kMobileWarning =
        "[OverlapEstimator] GPU_MOBILE is not supported. CPU is used.";
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kOverlapPlan,
                                           tolm::TOLMError::ModelNotLoaded,
                                           "[IOverlapEstimator] failed to open plan %s",
                                           "[IOverlapEstimator] Failed to load plan from %s.",
                                           "[IOverlapEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::SyncPerImage;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 0;
    static constexpr unsigned kHeight = 0;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};
    static constexpr bool kSingleFormOnly = true;

    static constexpr bool kDefaultLaunchOptions = false;
    static constexpr const char* kRunStatusMessage = "[OverlapEstimator] nurlo Runtime: %s";
    static constexpr const char* kEmptyResultMessage = nullptr;
    static constexpr const char* kWrongOutputsMessage = nullptr;

    // The clip to the recorded size; a region beyond the actual image makes
    // the cut throw (Internal).
    static cv::Rect region(const tolm::Image& image, const tolm::Detection& detection);
    static cv::Mat normalize(const cv::Mat& region, int channels) {
        return frame::normalizeImageNet(region, channels);
    }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) {
        return {o.value, frame::flagValue(o.overlapped)};
    }
};

class OverlapEstimator final : public EstimatorFrame<OverlapTraits> {
public:
    // The threshold is taken as given (the factory reads it unchecked).
    static tolm::ResultValue<tolm::TOLMError, tolm::IOverlapEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float overlapThreshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           const tolm::Detection& detection,
                                           tolm::OverlapEstimation& out) const override;
};

}  // namespace tolm_internal
