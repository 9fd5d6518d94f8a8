#pragma once

#include <tolm/IRedEyeEstimator.h>
#include <tolm/Landmarks.h>

#include <array>
#include <optional>
#include <vector>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on 250x250 R8G8B8 warps: per face the two rectangles of the
// eye cropper's 5-point form, each resized to 64x64 without normalisation
// (rows 2i and 2i + 1 of one batch); element 0 of each row is that eye's
// score, red when strictly above the threshold.
struct RedEyeTraits {
    using Interface = tolm::IRedEyeEstimator;
    using Output = tolm::RedEyeEstimation;
    using Item = tolm::Landmarks5;
    struct Settings {
        float redEyeThreshold = 0.5f;
    };

    static constexpr const char* kName = "RedEyeEstimator";
    static constexpr const char* kMobileWarning = nullptr;
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kRedEyePlan, tolm::TOLMError::Internal,
                                           "[RedEyeEstimator] failed to open plan %s",
                                           "[RedEyeEstimator] Failed to load plan from %s.",
                                           "[RedEyeEstimator] model was loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};
    static constexpr uint32_t kCropsPerItem = 2;
    static constexpr bool kGuardedChain = true;
    static constexpr bool kErrorStage = true;

    // Left eye, then right eye, of the face of image `index`.
    static std::array<CropDesc, 2> crops(const tolm::Image& image, const Item& landmarks,
                                         uint32_t index);
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static Output decode(const Settings& settings, const frame::ItemOutputs (&eyes)[2]) noexcept;
    // Whether a cropper rectangle can be cut: not the cropper's all-zero
    // failure, and strictly inside the image (a rectangle reaching the last
    // column or row is refused).
    static bool eyeFits(const tolm::Rect& eye, uint32_t width, uint32_t height) noexcept;
    static std::vector<float> values(const Output& o) {
        return {frame::flagValue(o.leftEye.status), o.leftEye.score,
                frame::flagValue(o.rightEye.status), o.rightEye.score};
    }
};

class RedEyeEstimator final : public EstimatorFrame<RedEyeTraits> {
public:
    using FutureResult = orix::future<AsyncResult>;

    // Any threshold is accepted. A plan that cannot be opened or loaded gives
    // Internal and no estimator.
    static tolm::ResultValue<tolm::TOLMError, tolm::IRedEyeEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float redEyeThreshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           const tolm::Landmarks5& landmarks,
                                           tolm::RedEyeEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<const tolm::Landmarks5> landmarks,
                                           tolm::Span<tolm::RedEyeEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<const tolm::Landmarks5> landmarks,
                                           Errors errors) const override;

    // validate without an error span, then the chain. A failure to build the
    // chain, or a standard exception that reaches its end, gives Internal
    // with an empty list; any other exception stays in the future.
    FutureResult estimateAsync(tolm::Span<const tolm::Image> warps,
                               tolm::Span<const tolm::Landmarks5> landmarks) const;

private:
    tolm::TOLMError check(tolm::Span<const tolm::Image> warps,
                          tolm::Span<const tolm::Landmarks5> landmarks, Errors errors) const;
};

}  // namespace tolm_internal
