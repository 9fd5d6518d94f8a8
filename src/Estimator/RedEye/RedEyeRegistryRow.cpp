/*
 * Creates the red eye estimator for the registry and supplies it with fixed landmarks that do not
 * depend on the warp.
 */
#include "Estimator/RedEye/RedEyeRegistryRow.h"

namespace tolm_internal {
namespace {

tolm::Landmarks5 eyePoints(const tolm::Image&) {
    tolm::Landmarks5 l;
    l.landmarks[0] = {100.0f, 120.0f};
    l.landmarks[1] = {150.0f, 120.0f};
    return l;
}

}  // namespace

RegisteredResult createRegisteredRedEye(const char* dataPath, nurlo::DeviceClass deviceClass,
                                        const nurlo::runtime::LaunchOptions& launchOptions) {
    // create has no default threshold, so 0.5f repeats the one in RedEyeTraits::Settings; the two
    // must be changed together.
    return registry::byItems<RedEyeEstimator, &eyePoints>(
        RedEyeEstimator::create(dataPath, deviceClass, launchOptions, 0.5f));
}

}  // namespace tolm_internal
