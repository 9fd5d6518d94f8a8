#pragma once

#include "Estimator/EstimatorRegistry.h"
#include "Estimator/Eye/EyeEstimator.h"

namespace tolm_internal {

// The visible-light eye estimator without the status plan, driven through
// its public interface; every warp has the cropper's eye rectangles of eye
// points (100, 120) and (150, 120): two crops per image.
RegisteredResult createRegisteredEye(const char* dataPath, nurlo::DeviceClass deviceClass,
                                     const nurlo::runtime::LaunchOptions& launchOptions);

constexpr EstimatorEntry eyeRegistryRow() {
    EstimatorEntry row = traitsRow<EyeTraits>(&createRegisteredEye);
    row.takesDetections = false;
    row.planCount = 1;
    row.plans[1] = nullptr;
    row.cropsPerItem = 2;
    return row;
}

}  // namespace tolm_internal
