#pragma once

#include <nurlo/Runtime.h>
#include <orix/Future.h>
#include <tolm/IHeadPoseEstimator.h>

#include <memory>

#include "Estimator/HeadPose/HeadPoseEstimatorByImage.h"
#include "Estimator/HeadPose/HeadPoseEstimatorByLandmarks.h"
#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// The head pose estimator: a facade over the landmarks mode and the image
// mode, each present only when switched on at creation. The facade holds no
// plan, device class or launch options of its own: the image part does.
// Immutable after create; any thread may call any operation.
class HeadPoseEstimator final : public PublicObjectImpl<tolm::IHeadPoseEstimator> {
public:
    using AsyncResult = HeadPoseEstimatorByImage::AsyncResult;

    // The device check under "HeadPoseEstimator" (a failure is returned),
    // then the landmarks part (dataPath + "/pdmcfg.bin", ModelNotLoaded on
    // failure) when `useEstimationByLandmarks`, then the image part (its
    // plan, ModelNotLoaded on failure) when `useEstimationByImage`, then the
    // launch-options dump. With both modes off the estimator is still made,
    // and every estimate fails as the interface says. No object on failure.
    static tolm::ResultValue<tolm::TOLMError, tolm::IHeadPoseEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, bool useEstimationByLandmarks,
        bool useEstimationByImage);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Landmarks68& landmarks,
                                           tolm::HeadPoseEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           const tolm::Detection& detection,
                                           tolm::HeadPoseEstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           tolm::Span<tolm::HeadPoseEstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           tolm::Span<tolm::Result<tolm::TOLMError>> errors)
        const override;

    // The image mode's records, one per image in input order. Validates
    // nothing (the span estimate has, and the best-shot strategy passes what
    // it has checked). With the image mode off: logged, and a ready future
    // holding ModuleNotInitialized and no records.
    orix::future<AsyncResult> estimateAsync(tolm::Span<const tolm::Image> images,
                                            tolm::Span<const tolm::Detection> detections) const;

private:
    HeadPoseEstimator() = default;

    // Destroyed in reverse: the landmarks part first, then the image part.
    std::unique_ptr<HeadPoseEstimatorByImage> byImage_;
    std::unique_ptr<HeadPoseEstimatorByLandmarks> byLandmarks_;
    bool validation_ = true;  // the span estimate validates when set
};

}  // namespace tolm_internal
