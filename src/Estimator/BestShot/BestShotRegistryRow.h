#pragma once

#include "Estimator/BestShot/BestShotStrategies.h"
#include "Estimator/EstimatorRegistry.h"

namespace tolm_internal {

// The best-shot quality estimator with the one-net strategy (made without an
// engine, so NPU_ASCEND, which composes the engine's estimators, is not
// driven), through its public interface with the request for both members
// and its estimateAsync. Its records are the members' presence and values;
// its batch form resets every slot after the span checks.
RegisteredResult createRegisteredBestShot(const char* dataPath, nurlo::DeviceClass deviceClass,
                                          const nurlo::runtime::LaunchOptions& launchOptions);

constexpr EstimatorEntry bestShotRegistryRow() {
    EstimatorEntry row = traitsRow<BestShotOneNetTraits>(&createRegisteredBestShot);
    row.forms.npuOwnPlans = false;
    return row;
}

}  // namespace tolm_internal
