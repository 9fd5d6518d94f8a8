#pragma once

#include "Estimator/EstimatorRegistry.h"
#include "Estimator/HeadPose/HeadPoseEstimatorByImage.h"

namespace tolm_internal {

// The head pose estimator made in image mode alone (the landmarks mode reads
// no plan), driven through its public interface and its estimateAsync.
RegisteredResult createRegisteredHeadPose(const char* dataPath, nurlo::DeviceClass deviceClass,
                                          const nurlo::runtime::LaunchOptions& launchOptions);

constexpr EstimatorEntry headPoseRegistryRow() {
    return traitsRow<HeadPoseImageTraits>(&createRegisteredHeadPose);
}

}  // namespace tolm_internal
