#pragma once

#include <tolm/IMouthEstimator.h>

#include <cstring>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on 250x250 warps: the central 224x224 square at raw pixel
// values; a plan of exactly three outputs (occlusion; smile calibration and
// the two smile types; opening). The chain is built under its own guard.
struct MouthTraits {
    using Interface = tolm::IMouthEstimator;
    using Output = tolm::MouthEstimationExtended;
    using Item = NoItem;
    struct Settings {
        float occlusionThreshold = 0.5f;
        float smileThreshold = 0.5f;
        float openThreshold = 0.5f;
    };

    static constexpr const char* kName = "MouthEstimator";
    static constexpr const char* kMobileWarning =
        "[MouthEstimator] GPU_MOBILE is not supported. CPU is used.";
    static constexpr PlanSpec kPlans[] = {{&tolm_plans::kMouthPlan, tolm::TOLMError::ModelNotLoaded,
                                           "[MouthEstimator] failed to open plan %s",
                                           "[MouthEstimator] Failed to load plan from %s.",
                                           "[MouthEstimator] model loaded: %s"}};
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 250;
    static constexpr unsigned kHeight = 250;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};
    static constexpr const char* kNoOutputsMessage = "[MouthEstimator] Inference failed!";
    static constexpr const char* kOutputCountMessage =
        "[MouthEstimator] Inference failed! Number of output tensors mismatch!got %d, but should "
        "be 3";
    static constexpr bool kGuardedChain = true;

    static CropDesc crop(const tolm::Image& image, const Item&, uint32_t index);
    static std::optional<MeanStd> meanStd() { return std::nullopt; }
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    // The leading six fields, for the basic record.
    static tolm::MouthEstimation narrow(const Output& o);
    static std::vector<float> values(const Output& o) {
        return {o.opened,          o.smile,           o.occluded,
                byte(o.isOpened),  byte(o.isSmiling), byte(o.isOccluded),
                o.smileTypeScore1, o.smileTypeScore2, static_cast<float>(o.smileType)};
    }
    // A flag's stored byte: the tests' preset records hold bytes that are no
    // bool value.
    static float byte(const bool& flag) {
        unsigned char b;
        std::memcpy(&b, &flag, 1);
        return b;
    }
};

class MouthEstimator final : public EstimatorFrame<MouthTraits> {
public:
    using FutureResult = orix::future<AsyncResult>;

    // The thresholds are taken as given (the factory reads them unchecked).
    static tolm::ResultValue<tolm::TOLMError, tolm::IMouthEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float occlusionThreshold,
        float smileThreshold, float openThreshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::MouthEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<tolm::MouthEstimation> out) const override;
    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::MouthEstimationExtended& out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> warps,
        tolm::Span<tolm::MouthEstimationExtended> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;

    // The chain without validation (the public operations validate first); an
    // exception while it is built gives a future holding Internal.
    FutureResult commonEstimateAsync(tolm::Span<const tolm::Image> warps) const {
        return chainAsync(warps, {});
    }
};

}  // namespace tolm_internal
