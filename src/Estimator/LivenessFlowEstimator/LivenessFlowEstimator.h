#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <tolm/ILivenessFlowEstimator.h>

#include <memory>
#include <optional>

#include "Estimator/Frame/CreationMessages.h"
#include "Estimator/Frame/EstimatorFrame.h"
#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// Reduces both networks' results to the score (flow_liveness::reduceScores
// over their output 0): false, with `score` untouched, when a result is
// absent or its output 0 is missing or holds fewer than `count` floats.
bool processOpticalFlowResult(std::optional<nurlo::runtime::Result>& first,
                              std::optional<nurlo::runtime::Result>& second, int count,
                              double& score);

// Flow liveness on the caller's thread: per frame the flow from the cooked
// reference to the cooked frame, all frames' flows in one input batch, one
// run of each network. Immutable after create; calls run at once without a
// lock (each flow computation keeps its state to itself).
class LivenessFlowEstimator final : public PublicObjectImpl<tolm::ILivenessFlowEstimator> {
public:
    static constexpr PlanSpec kPlans[] = {planSpec(tolm_plans::kFaceFlow1Plan, creation::kFlow),
                                          planSpec(tolm_plans::kFaceFlow2Plan, creation::kFlow)};

    // Both plans, "faceflow_model_1" then "faceflow_model_2"; GPU_MOBILE
    // keeps its own "gpu-mobile" plans.
    static tolm::ResultValue<tolm::TOLMError, tolm::ILivenessFlowEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& small,
                                           tolm::Span<const tolm::Image> frames,
                                           double& score) const noexcept override;

    LivenessFlowEstimator(std::shared_ptr<nurlo::Plan> first, std::shared_ptr<nurlo::Plan> second,
                          const nurlo::runtime::LaunchOptions& launchOptions);
    ~LivenessFlowEstimator() override;

private:
    tolm::TOLMError run(const tolm::Image& small, tolm::Span<const tolm::Image> frames,
                        double& score) const;

    std::shared_ptr<nurlo::Plan> first_;
    std::shared_ptr<nurlo::Plan> second_;
    nurlo::runtime::LaunchOptions launchOptions_;
};

}  // namespace tolm_internal
