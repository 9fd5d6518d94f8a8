#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <orix/Future.h>
#include <tolm/ILivenessOneShotRGBEstimator.h>
#include <tolm/IWarper.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Crop/CropDesc.h"
#include "Crop/Cropper.h"
#include "Crop/ImageTransfer.h"
#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

class OneShotStrategy;

// One-shot RGB liveness: validates, transfers the caller's images once on the
// calling thread, and hands the batch to its strategy (seven networks, or six
// smaller ones), which runs every network at once and joins them before the
// records are made. Immutable after create; takes no locks.
class LivenessOneShotRGBEstimator final
    : public PublicObjectImpl<tolm::ILivenessOneShotRGBEstimator> {
public:
    // Which model set runs: 0 the seven backend networks, 1 the six mobile
    // ones. Other values reach create as they are (and are refused there).
    enum class Strategy : int32_t { Backend = 0, Mobile = 1 };

    using Estimations = std::vector<tolm::LivenessOneShotRGBEstimation>;
    using AsyncResult = tolm::ResultValue<tolm::TOLMError, Estimations>;

    // One record serves two roles: the call context of a public call (its
    // device, transfer and quality threshold) and the model context of one
    // network of that call (its plan, crops and every intermediate result).
    // Each owns what its continuations read, so a chain never reaches back
    // into the caller's spans once it has started.
    struct Context {
        std::shared_ptr<nurlo::Plan> plan;  // model contexts
        nurlo::runtime::Result result;      // model contexts: the push's result
        nurlo::DeviceClass deviceClass = nurlo::DeviceClass::Invalid;
        tolm::Ref<tolm::IWarper> warper;  // eye-strip model contexts
        nurlo::runtime::LaunchOptions launchOptions;
        std::vector<CropDesc> crops;                        // model contexts: one per image
        std::vector<tolm::Image> warpedImages;              // eye-strip model contexts
        std::vector<tolm::Transformation> transformations;  // eye-strip model contexts
        // The last transfer: in the call context the caller's images at the
        // compute device.
        ImageTransferResult transfer;
        Crop crop;  // model contexts: the last crop stage's tensor
        int32_t deviceId = -1;
        float qualityThreshold = 0.0f;  // call context: after the negative-value substitution
    };

    // Loads the plans of `strategy` ("/oneshot_rgb_liveness_model_<k>_" for
    // 0, "/oslm_v3_model_<k>_" otherwise, then the device suffix and
    // ".plan"; the first failure ends creation with ModelNotLoaded) and makes
    // the estimator. GPU_MOBILE runs as CPU, after a warning. A strategy other
    // than 0 and 1 is InvalidInput once its plans are loaded. The launch
    // options are not logged. Thresholds are taken as given.
    static tolm::ResultValue<tolm::TOLMError, tolm::ILivenessOneShotRGBEstimatorPtr> create(
        const char* dataPath, float realThreshold, float calibrationCoeff, float qualityThreshold,
        Strategy strategy, tolm::Ref<tolm::IWarper> warper, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    ~LivenessOneShotRGBEstimator() override;

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           const tolm::Detection& detection,
                                           const tolm::Landmarks5& landmarks,
                                           tolm::LivenessOneShotRGBEstimation& estimation,
                                           float qualityThreshold) const override;
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
        tolm::Span<const tolm::Landmarks5> landmarks,
        tolm::Span<tolm::LivenessOneShotRGBEstimation> estimations, float qualityThreshold,
        tolm::LivenessOneShotRGBEstimation* aggregation) const override;
    tolm::Result<tolm::TOLMError> validate(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
        tolm::Span<const tolm::Landmarks5> landmarks,
        tolm::Span<tolm::Result<tolm::TOLMError>> errors) const override;

    // The span checks, the call and its wait, the copy into `estimations` on
    // Ok; exceptions are logged and give Internal.
    tolm::Result<tolm::TOLMError> commonEstimate(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
        tolm::Span<const tolm::Landmarks5> landmarks,
        tolm::Span<tolm::LivenessOneShotRGBEstimation> estimations, float qualityThreshold) const;
    // Validation (a failure as a ready future), the call context, the image
    // transfer awaited here, then the strategy's future. Throws what the
    // transfer throws (device memory is refused in this build).
    orix::future<AsyncResult> commonEstimateAsync(tolm::Span<const tolm::Image> images,
                                                  tolm::Span<const tolm::Detection> detections,
                                                  tolm::Span<const tolm::Landmarks5> landmarks,
                                                  float qualityThreshold) const;

private:
    LivenessOneShotRGBEstimator() = default;

    float defaultQualityThreshold_ = 0.5f;
    std::unique_ptr<OneShotStrategy> strategy_;
    nurlo::runtime::LaunchOptions launchOptions_;
    nurlo::DeviceClass deviceClass_ = nurlo::DeviceClass::Invalid;
    bool checkInputs_ = false;
};

}  // namespace tolm_internal
