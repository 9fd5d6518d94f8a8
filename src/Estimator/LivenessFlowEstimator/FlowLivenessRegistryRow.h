#pragma once

#include "Estimator/EstimatorRegistry.h"
#include "Estimator/LivenessFlowEstimator/FlowLivenessSteps.h"
#include "Estimator/LivenessFlowEstimator/LivenessFlowEstimator.h"

namespace tolm_internal {

// The flow liveness estimator, driven through its public interface: the
// single form judges a sequence of one frame, the image itself, against the
// image as reference; its record is the score.
RegisteredResult createRegisteredFlowLiveness(const char* dataPath, nurlo::DeviceClass deviceClass,
                                              const nurlo::runtime::LaunchOptions& launchOptions);

constexpr EstimatorEntry flowLivenessRegistryRow() {
    EstimatorForms forms;
    forms.batch = false;
    forms.validate = false;
    forms.oneRun = true;
    return EstimatorEntry{"LivenessFlowEstimator",
                          &createRegisteredFlowLiveness,
                          forms,
                          false,
                          static_cast<unsigned>(flow_liveness::kSide),
                          static_cast<unsigned>(flow_liveness::kSide),
                          tolm::TOLMError::InvalidBufferSize,
                          tolm::TOLMError::ModelNotLoaded,
                          nullptr,
                          2,
                          {&tolm_plans::kFaceFlow1Plan, &tolm_plans::kFaceFlow2Plan},
                          LivenessFlowEstimator::kPlans};
}

}  // namespace tolm_internal
