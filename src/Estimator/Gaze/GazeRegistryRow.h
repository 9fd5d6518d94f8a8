#pragma once

#include "Estimator/EstimatorRegistry.h"
#include "Estimator/Gaze/GazeEstimator.h"

namespace tolm_internal {

// The visible-light gaze estimator, driven through its public interface;
// every face has its five landmarks at the image centre (the detections are
// not its items).
RegisteredResult createRegisteredGaze(const char* dataPath, nurlo::DeviceClass deviceClass,
                                      const nurlo::runtime::LaunchOptions& launchOptions);

constexpr EstimatorEntry gazeRegistryRow() {
    EstimatorEntry row = traitsRow<GazeTraits>(&createRegisteredGaze);
    row.takesDetections = false;
    return row;
}

}  // namespace tolm_internal
