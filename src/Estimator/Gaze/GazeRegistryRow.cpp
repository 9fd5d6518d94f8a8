/*
 * Creates the visible-light gaze estimator for the registry and pairs it with a function that
 * makes landmarks from the image size alone.
 */
#include "Estimator/Gaze/GazeRegistryRow.h"

namespace tolm_internal {
namespace {

// Five points at the centre of `image`.
tolm::Landmarks5 centred(const tolm::Image& image) {
    tolm::Landmarks5 l;
    // Equal points average to themselves: a 250x250 image gives centre 125 and a crop starting at
    // 57.
    for (auto& p : l.landmarks)
        p = {static_cast<float>(image.getWidth()) / 2, static_cast<float>(image.getHeight()) / 2};
    return l;
}

}  // namespace

RegisteredResult createRegisteredGaze(const char* dataPath, nurlo::DeviceClass deviceClass,
                                      const nurlo::runtime::LaunchOptions& launchOptions) {
    return registry::byItems<GazeEstimator, &centred>(
        GazeEstimator::create(dataPath, deviceClass, launchOptions, tolm::SensorType::Visible));
}

}  // namespace tolm_internal
