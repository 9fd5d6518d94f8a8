#pragma once

#include <tolm/RefCounted.h>

namespace tolm {

// Gaze direction of one warped face, two angles in degrees. Together they name
// the direction vector (sin(yaw) * cos(pitch), sin(pitch), cos(yaw) *
// cos(pitch)); the warper's unwarp turns the pair from the warped-face frame
// into the source image's frame.
struct GazeEstimation {
    float yaw = 0.0f;    // horizontal angle
    float pitch = 0.0f;  // vertical angle
};

// The engine hands this component out through its factory; the component's
// own operations are declared here with the component.
struct IGazeEstimator : IRefCounted {
    virtual ~IGazeEstimator() = default;
};

using IGazeEstimatorPtr = Ref<IGazeEstimator>;

}  // namespace tolm
