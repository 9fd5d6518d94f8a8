/*
 * Creates the eye estimator for the registry and gives each warp the same two fixed eye
 * rectangles, so it can be driven with images alone.
 */
#include "Estimator/Eye/EyeRegistryRow.h"

namespace tolm_internal {
namespace {

tolm::EyeCropper::EyesRects eyesOf(const tolm::Image&) {
    return {{87, 109, 26, 21}, {137, 109, 26, 21}};
}

}  // namespace

RegisteredResult createRegisteredEye(const char* dataPath, nurlo::DeviceClass deviceClass,
                                     const nurlo::runtime::LaunchOptions& launchOptions) {
    return registry::byItems<EyeEstimator, &eyesOf>(EyeEstimator::create(
        dataPath, deviceClass, launchOptions, false, tolm::SensorType::Visible));
}

}  // namespace tolm_internal
