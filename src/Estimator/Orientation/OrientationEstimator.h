#pragma once

#include <tolm/IOrientationEstimator.h>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on whole R8G8B8 images of any size: the whole image resized
// to 640x640 without keeping its aspect ratio, raw pixel values; the index of
// the largest of four scores. The chain ends with an error stage that turns a
// standard exception into Internal, and is built under a guard, so
// estimateAsync never throws. A plan that cannot be opened or loaded fails
// creation with Internal.
struct OrientationTraits {
    using Interface = tolm::IOrientationEstimator;
    using Output = tolm::OrientationType;
    using Item = NoItem;
    struct Settings {};

    static constexpr const char* kName = "OrientationEstimator";
    static constexpr const char* kMobileWarning = nullptr;
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kOrientationPlan, tolm::TOLMError::Internal,
                                           "[OrientationEstimator] failed to open plan %s",
                                           "[OrientationEstimator] Failed to load plan from %s.",
                                           "[OrientationEstimator] model was loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 0;
    static constexpr unsigned kHeight = 0;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};
    static constexpr bool kGuardedChain = true;
    static constexpr bool kErrorStage = true;
    static constexpr bool kIndexOnlyRecord = true;

    // The whole image to 640x640; the scale field is 640 / the longer side
    // when that side is longer than 640, else 1 (the cropper does not read
    // it).
    static CropDesc crop(const tolm::Image& image, const Item&, uint32_t index);
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    static std::vector<float> values(const Output& o) { return {static_cast<float>(o)}; }
};

class OrientationEstimator final : public EstimatorFrame<OrientationTraits> {
public:
    using FutureResult = orix::future<AsyncResult>;

    static tolm::ResultValue<tolm::TOLMError, tolm::IOrientationEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    tolm::ResultValue<tolm::TOLMError, tolm::OrientationType> estimate(
        const tolm::Image& image) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<tolm::OrientationType> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> images,
                                           Errors errors) const override;

    // Validation, then the chain; never throws: whatever goes wrong while the
    // chain is set up gives a ready future holding Internal.
    FutureResult estimateAsync(tolm::Span<const tolm::Image> images) const noexcept;
};

}  // namespace tolm_internal
