#pragma once

#include <tolm/ILivenessFlyingFacesEstimator.h>

#include <cstring>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

// Asynchronous, on whole images with a detection each (any size): one chain
// per network over the same transfer, each on the square of three times the
// detection's longer side around it (zero outside the image), raw pixel
// values, 112x112 for network 0 and 224x224 for network 1. The joined score
// is s1 * (1 - c) + s0 * c; real strictly above the threshold. No
// launch-options dump.
struct LivenessFlyingFacesTraits {
    using Interface = tolm::ILivenessFlyingFacesEstimator;
    using Output = tolm::LivenessFlyingFacesEstimation;
    using Item = tolm::Detection;
    struct Settings {
        float realThreshold = 0.98f;
        float aggregationCoeff = 0.5f;
    };

    static constexpr const char* kName = "LivenessFlyingFacesEstimator";
    static constexpr const char* kMobileWarning = creation::kFlyingFaces.mobileWarning;
    static constexpr PlanSpec kPlans[] = {
        planSpec(tolm_plans::kFlyingFaces0Plan, creation::kFlyingFaces),
        planSpec(tolm_plans::kFlyingFaces1Plan, creation::kFlyingFaces)};
    static constexpr const char* kDumpTag = nullptr;
    static constexpr bool kChainPerPlan = true;
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = 0;
    static constexpr unsigned kHeight = 0;
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

    // The source square of a detection: side 3 * max(w, h) of the truncated
    // box, centred on it, its corner truncated toward zero.
    static tolm::Rect square(const tolm::Detection& detection) noexcept;
    static CropDesc crop(const tolm::Image& image, const tolm::Detection& detection, uint32_t index,
                         uint32_t plan);
    static Output decode(const Settings& settings, const frame::ItemOutputs& values);
    // The flag as its stored byte, so a preset record reads back the same.
    static std::vector<float> values(const Output& o) {
        uint8_t real = 0;
        std::memcpy(&real, &o.isReal, 1);
        return {o.score, static_cast<float>(real)};
    }
};

class LivenessFlyingFacesEstimator final : public EstimatorFrame<LivenessFlyingFacesTraits> {
public:
    // The settings are taken as given (the factory checks their ranges).
    static tolm::ResultValue<tolm::TOLMError, tolm::ILivenessFlyingFacesEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float realThreshold,
        float aggregationCoeff);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           const tolm::Detection& detection,
                                           tolm::LivenessFlyingFacesEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
        tolm::Span<tolm::LivenessFlyingFacesEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           Errors errors) const override;
};

}  // namespace tolm_internal
