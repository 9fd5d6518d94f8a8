#pragma once

// The medical mask estimator: warped faces, or whole images with one
// detection each, through one asynchronous chain of its own composed from
// the frame's parts:
//
//   validate -> context -> preprocess (warp or detection crop) -> transfer
//   and crop with the version's normalisation -> push -> score rows ->
//   the version's post-processing
//
// Two model generations, chosen by "planName" of
// "MedicalMaskEstimator::Settings": V1 ("mask_clf_v1", 64x64 normalised) and
// V2 ("mask_clf_v3", 112x112 raw). What differs between them lives in the
// per-version pre-processing holder and post-processing strategy the object
// owns (MedicalMaskImpl.h).

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <orix/Future.h>
#include <tolm/IMedicalMaskEstimator.h>
#include <tolm/ISettingsProvider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Crop/CropDesc.h"
#include "Crop/Cropper.h"
#include "Crop/ImageTransfer.h"
#include "Estimator/Frame/EstimatorFrame.h"
#include "Estimator/MedicalMask/MedicalMaskDecisions.h"
#include "Estimator/MedicalMask/MedicalMaskPreProcess.h"
#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

class IMedicalMaskPostProcessStrategy;
class IMedicalMaskImplFactory;

class MedicalMaskEstimator final : public PublicObjectImpl<tolm::IMedicalMaskEstimator> {
public:
    enum class Version : uint8_t { V1 = 1, V2 = 2 };

    using ScoreRows = std::vector<medical_mask::ScoreRow>;
    template <typename Record>
    using Records = tolm::ResultValue<tolm::TOLMError, std::vector<Record>>;
    using Errors = tolm::Span<tolm::Result<tolm::TOLMError>>;

    static constexpr const char* kName = "MedicalMaskEstimator";
    static constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};
    // The plan of each version; the plan name is the setting's value.
    static constexpr PlanSpec kV1Plan = {&tolm_plans::kMedicalMaskV1Plan,
                                         tolm::TOLMError::ModelNotLoaded,
                                         "[MedicalMaskEstimator] failed to open plan %s",
                                         "[MedicalMaskEstimator] Failed to load plan from %s.",
                                         "[MedicalMaskEstimator] model loaded: %s"};
    static constexpr PlanSpec kV3Plan = {&tolm_plans::kMedicalMaskV3Plan,
                                         tolm::TOLMError::ModelNotLoaded,
                                         "[MedicalMaskEstimator] failed to open plan %s",
                                         "[MedicalMaskEstimator] Failed to load plan from %s.",
                                         "[MedicalMaskEstimator] model loaded: %s"};
    static constexpr const char* kMobileWarning =
        "[MedicalMaskEstimator] GPU_MOBILE is not supported. CPU is used.";

    // One call's state, shared by the stages of its chain and released with
    // the last of them; it holds everything the chain reads after the call
    // has returned.
    struct Context {
        std::shared_ptr<nurlo::Plan> plan;
        nurlo::DeviceClass deviceClass = nurlo::DeviceClass::Invalid;
        nurlo::runtime::LaunchOptions launchOptions;
        nurlo::runtime::Result result;  // filled by the read-out
        std::vector<CropDesc> crops;    // one per item
        ImageTransferResult transferred;
        medical_mask::ExtendedThresholds extendedThresholds{};
        medical_mask::BasicThresholds basicThresholds{};
        Crop crop;
        int32_t deviceId = -1;
        std::optional<MeanStd> normalization;
    };

    // Reads "planName" of "MedicalMaskEstimator::Settings" (default
    // "mask_clf_v3"; on NPU_ASCEND anything but "mask_clf_v1" becomes it), then
    // only the chosen version's thresholds, then loads dataPath + "/" + plan
    // name + "_" + device suffix + ".plan" (GPU_MOBILE loads the CPU plan). A
    // null provider gives every default. InvalidConfig for any other plan
    // name (compared byte for byte), the device check's code, ModelNotLoaded.
    static tolm::ResultValue<tolm::TOLMError, tolm::IMedicalMaskEstimatorPtr> create(
        tolm::ISettingsProvider* settings, const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    // The components of `version`, or none (logged) for another value.
    static std::unique_ptr<IMedicalMaskImplFactory> createImplFactory(Version version);

    ~MedicalMaskEstimator() override;

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::MedicalMaskEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::MedicalMaskEstimationExtended& out) const override;
    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           const tolm::Detection& detection,
                                           tolm::MedicalMaskEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           const tolm::Detection& detection,
                                           tolm::MedicalMaskEstimationExtended& out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> warps,
        tolm::Span<tolm::MedicalMaskEstimation> out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> warps,
        tolm::Span<tolm::MedicalMaskEstimationExtended> out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
        tolm::Span<tolm::MedicalMaskEstimation> out) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
        tolm::Span<tolm::MedicalMaskEstimationExtended> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           Errors errors) const override;

    // The span checks, the chain, the copy into `out` on Ok; any exception is
    // Internal. `Record` is MedicalMaskEstimation or ...Extended.
    template <typename Record>
    tolm::TOLMError commonEstimate(tolm::Span<const tolm::Image> warps,
                                   tolm::Span<Record> out) const noexcept;
    template <typename Record>
    tolm::TOLMError commonEstimate(tolm::Span<const tolm::Image> images,
                                   tolm::Span<const tolm::Detection> detections,
                                   tolm::Span<Record> out) const noexcept;

    // validate (a refused input gives a ready future holding its code), then
    // the chain; one record per input, in input order. Throws what fails
    // before the chain exists (the refused device transfer too); later
    // failures travel in the future.
    template <typename Record>
    orix::future<Records<Record>> commonEstimateAsync(tolm::Span<const tolm::Image> warps) const;
    template <typename Record>
    orix::future<Records<Record>> commonEstimateAsync(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections) const;

    Version version() const noexcept { return version_; }
    const medical_mask::ExtendedThresholds& extendedThresholds() const noexcept {
        return extendedThresholds_;
    }
    const medical_mask::BasicThresholds& basicThresholds() const noexcept {
        return basicThresholds_;
    }

private:
    MedicalMaskEstimator() = default;

    // The detection span is null for the warp form.
    template <typename Record>
    tolm::TOLMError estimateForm(tolm::Span<const tolm::Image> images,
                                 const tolm::Span<const tolm::Detection>* detections,
                                 tolm::Span<Record> out) const noexcept;
    template <typename Record>
    orix::future<Records<Record>> chain(tolm::Span<const tolm::Image> images,
                                        const tolm::Span<const tolm::Detection>* detections) const;

    std::shared_ptr<Context> makeContext() const;
    // Fill the crop descriptions, then transferAndTransformAsync.
    orix::future<Crop> preprocess(const std::shared_ptr<Context>& context,
                                  tolm::Span<const tolm::Image> warps) const;
    orix::future<Crop> preprocess(const std::shared_ptr<Context>& context,
                                  tolm::Span<const tolm::Image> images,
                                  tolm::Span<const tolm::Detection> detections) const;
    static orix::future<Crop> transferAndTransformAsync(const std::shared_ptr<Context>& context,
                                                        tolm::Span<const tolm::Image> images);
    // One push of the crop, then a score row per item. Output 0 with more
    // than six values per item, or fewer than the version reads, fails the
    // future instead of overrunning a row.
    orix::future<ScoreRows> inference(const std::shared_ptr<Context>& context,
                                      orix::future<Crop> crop) const;
    template <typename Record>
    orix::future<Records<Record>> postprocess(const std::shared_ptr<Context>& context,
                                              orix::future<ScoreRows> rows) const;

    std::shared_ptr<nurlo::Plan> plan_;
    nurlo::runtime::LaunchOptions launchOptions_;
    nurlo::DeviceClass deviceClass_ = nurlo::DeviceClass::Invalid;
    medical_mask::ExtendedThresholds extendedThresholds_{};
    medical_mask::BasicThresholds basicThresholds_{};
    Version version_ = Version::V2;
    std::unique_ptr<IMedicalMaskPostProcessStrategy> postProcessStrategy_;
    std::unique_ptr<IMedicalMaskPreProcessParamsHolder> preProcessParams_;
};

}  // namespace tolm_internal
