#pragma once

#include "Estimator/EstimatorRegistry.h"
#include "Estimator/HeadAndShouldersLivenessEstimator/HeadAndShouldersLivenessEstimator.h"

namespace tolm_internal {

// The head-and-shoulders estimator with its default koefficients, driven
// through its public interface: its single form gives the head and the
// shoulders score of one image and detection (the first failing code).
RegisteredResult createRegisteredHeadAndShoulders(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions);

constexpr EstimatorEntry headAndShouldersRegistryRow() {
    EstimatorForms forms;
    forms.batch = forms.validate = false;
    return EstimatorEntry{"HeadAndShouldersLivenessEstimator",
                          &createRegisteredHeadAndShoulders,
                          forms,
                          true,
                          0,
                          0,
                          tolm::TOLMError::InvalidSpanSize,
                          tolm::TOLMError::ModelNotLoaded,
                          creation::kHeadAndShoulders.mobileWarning,
                          2,
                          {&tolm_plans::kHeadLivenessPlan, &tolm_plans::kShouldersLivenessPlan},
                          kHeadAndShouldersPlans};
}

}  // namespace tolm_internal
