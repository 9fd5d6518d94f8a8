#pragma once

#include "Estimator/EstimatorRegistry.h"
#include "Estimator/RedEye/RedEyeEstimator.h"

namespace tolm_internal {

// The red eye estimator with its default threshold, driven through its
// public interface and its estimateAsync; every warp has its eye points at
// (100, 120) and (150, 120).
RegisteredResult createRegisteredRedEye(const char* dataPath, nurlo::DeviceClass deviceClass,
                                        const nurlo::runtime::LaunchOptions& launchOptions);

constexpr EstimatorEntry redEyeRegistryRow() {
    EstimatorEntry row = traitsRow<RedEyeTraits>(&createRegisteredRedEye);
    row.takesDetections = false;
    return row;
}

}  // namespace tolm_internal
