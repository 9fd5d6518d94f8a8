#pragma once

// The model sets of the one-shot liveness estimator and the three ways one
// network sees a batch. Each inference routine makes its own model context and
// chains, as continuations on the runtime's threads:
//
//   resizeInference      transfer -> whole image resized -> push -> decode
//   cropResizeInference  transfer -> square around the face resized to the
//                        crop size -> its centre at the net size -> push ->
//                        decode
//   warpCropInference    host transfer -> aligned faces -> transfer -> strip
//                        around the eyes -> push -> decode
//
// and delivers one value per image: element `outputIndex` of the image's row
// of output 0 (a result without that many rows, or with rows not longer than
// the index, fails the routine with Internal instead of a read past it). The
// crops carry raw pixel values, one tensor and one push per network and call.

#include <tolm/ILivenessOneShotRGBEstimator.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Estimator/LivenessOneShotRGBEstimator/LivenessOneShotRGBEstimator.h"
#include "Estimator/LivenessOneShotRGBEstimator/OneShotCalibration.h"

namespace tolm_internal {

using OneShotContext = LivenessOneShotRGBEstimator::Context;
using OneShotResult = LivenessOneShotRGBEstimator::AsyncResult;
using OneShotValues = orix::future<std::vector<float>>;

class OneShotStrategy {
public:
    using Plans = std::vector<std::shared_ptr<nurlo::Plan>>;
    using Images = tolm::Span<const tolm::Image>;
    using Detections = tolm::Span<const tolm::Detection>;
    using Landmarks = tolm::Span<const tolm::Landmarks5>;

    OneShotStrategy(Plans plans, float realThreshold, float calibrationCoeff,
                    const nurlo::runtime::LaunchOptions& launchOptions,
                    nurlo::DeviceClass deviceClass, tolm::Ref<tolm::IWarper> warper);
    virtual ~OneShotStrategy();

    // Starts every network at once over the call context's transferred images
    // (the eye strip over the caller's `images`, which it transfers itself)
    // and completes once all of them have ended: Ok with one record per image,
    // or the first failure of any network (no partial result). The call
    // context must hold the transfer of `images`.
    virtual orix::future<OneShotResult> estimateAsync(
        Images images, Detections detections, Landmarks landmarks,
        std::shared_ptr<OneShotContext> context) const = 0;
    // One record for a batch: the mean score with its own quality and state.
    virtual tolm::LivenessOneShotRGBEstimation aggregate(
        tolm::Span<const tolm::LivenessOneShotRGBEstimation> estimations,
        float qualityThreshold) const = 0;

    // The whole of each image resized to `size`.
    OneShotValues resizeInference(uint32_t modelIndex, uint32_t outputIndex, Images images,
                                  tolm::Vector2<int> size) const;
    // The square around each detection (side max(w, h) / scale), resized to
    // `cropSize`, then its central `netSize`.
    OneShotValues cropResizeInference(uint32_t modelIndex, uint32_t outputIndex, Images images,
                                      Detections detections, float scale,
                                      tolm::Vector2<int> cropSize,
                                      tolm::Vector2<int> netSize) const;
    // The `size` strip around the eyes of each face aligned by the warper.
    OneShotValues warpCropInference(uint32_t modelIndex, uint32_t outputIndex, Images images,
                                    Detections detections, Landmarks landmarks,
                                    tolm::Vector2<int> size) const;

protected:
    // The span of the images the call context transferred.
    static Images transferred(const OneShotContext& context);

    std::shared_ptr<OneShotContext> modelContext(uint32_t modelIndex) const;

    Plans plans_;
    float realThreshold_;
    float calibrationCoeff_;
    nurlo::runtime::LaunchOptions launchOptions_;
    nurlo::DeviceClass deviceClass_;
    tolm::Ref<tolm::IWarper> warper_;
};

// What the two model sets share: N networks, their quality exponents (below
// a score of 0.5 and from 0.5 up), the aggregate, and the join of a call's
// networks into its records.
template <size_t N>
class OneShotModelSet : public OneShotStrategy {
public:
    tolm::LivenessOneShotRGBEstimation aggregate(
        tolm::Span<const tolm::LivenessOneShotRGBEstimation> estimations,
        float qualityThreshold) const override;

protected:
    // `raw` makes an image's raw value D of its N network values.
    using Raw = float (*)(const float (&)[N]);

    OneShotModelSet(Plans plans, float realThreshold, float calibrationCoeff,
                    const nurlo::runtime::LaunchOptions& launchOptions,
                    nurlo::DeviceClass deviceClass, tolm::Ref<tolm::IWarper> warper,
                    oneshot::QualityExponents exponents, Raw raw);

    // Completes once every one of `networks` (model index order) has ended:
    // the first failure, or per image the calibration, quality and state of
    // its raw value.
    orix::future<OneShotResult> join(std::vector<OneShotValues> networks,
                                     std::shared_ptr<OneShotContext> context) const;

    oneshot::QualityExponents exponents_;
    Raw raw_;
};

// Seven networks: D = (0.18 (m0 + m1 + m2 + m3 + m4) + 0.1 m5) m6.
class OneShotBackend final : public OneShotModelSet<7> {
public:
    OneShotBackend(Plans plans, float realThreshold, float calibrationCoeff,
                   const nurlo::runtime::LaunchOptions& launchOptions,
                   nurlo::DeviceClass deviceClass, tolm::Ref<tolm::IWarper> warper);

    orix::future<OneShotResult> estimateAsync(
        Images images, Detections detections, Landmarks landmarks,
        std::shared_ptr<OneShotContext> context) const override;

    OneShotValues runSimpleBorderModelAsync(Images images) const;
    OneShotValues runReplayModelAsync(Images images, Detections detections) const;
    OneShotValues runPrintedModelAsync(Images images, Detections detections) const;
    OneShotValues runFullModelAsync(Images images, Detections detections) const;
    OneShotValues runMaskModelAsync(Images images, Detections detections) const;
    OneShotValues runCutEyesModelAsync(Images images, Detections detections,
                                       Landmarks landmarks) const;
    OneShotValues runBlackWhiteModelAsync(Images images, Detections detections) const;
};

// Six networks: D = 0.18 (m2 + m1 + m3 + m0 + m5) + 0.1 m4.
class OneShotMobile final : public OneShotModelSet<6> {
public:
    OneShotMobile(Plans plans, float realThreshold, float calibrationCoeff,
                  const nurlo::runtime::LaunchOptions& launchOptions,
                  nurlo::DeviceClass deviceClass, tolm::Ref<tolm::IWarper> warper);

    orix::future<OneShotResult> estimateAsync(
        Images images, Detections detections, Landmarks landmarks,
        std::shared_ptr<OneShotContext> context) const override;

    OneShotValues runSimpleBorderModelAsync(Images images) const;
    OneShotValues runReplayModelAsync(Images images, Detections detections) const;
    OneShotValues runPrintedModelAsync(Images images, Detections detections) const;
    OneShotValues runMaskModelAsync(Images images, Detections detections) const;
    OneShotValues runCutEyesModelAsync(Images images, Detections detections,
                                       Landmarks landmarks) const;
    OneShotValues run3DModelAsync(Images images, Detections detections) const;
};

// 0 a OneShotBackend, 1 a OneShotMobile, anything else empty.
std::unique_ptr<OneShotStrategy> createOneShotStrategy(
    LivenessOneShotRGBEstimator::Strategy strategy, std::vector<std::shared_ptr<nurlo::Plan>> plans,
    float realThreshold, float calibrationCoeff, nurlo::runtime::LaunchOptions launchOptions,
    nurlo::DeviceClass deviceClass, tolm::Ref<tolm::IWarper> warper);

}  // namespace tolm_internal
