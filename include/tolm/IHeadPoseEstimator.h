#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/Landmarks.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Head rotation in degrees. The axes are those of R = Rx(pitch) * Ry(yaw) *
// Rz(roll), right-handed elementary rotations about x, y and z.
struct HeadPoseEstimation {
    float pitch = 0.0f;  // about the x axis
    float yaw = 0.0f;    // about the y axis
    float roll = 0.0f;   // about the z axis
};

static_assert(sizeof(HeadPoseEstimation) == 12, "three 32-bit floats");

// Head pose of a face, in two independent modes that settings switch on:
// from 68 landmarks (a 3-D shape model fitted to them, no network) and from
// an image with a face detection (a network on a square crop around the
// face). The landmarks mode reports the fitted rotation; the image mode
// reports what its network gives, in degrees by the same record.
//
// Errors: Internal from the landmarks estimate when that mode is off, and
// ModuleNotInitialized from every image estimate when the image mode is off,
// each after an error line naming the setting to enable. InvalidLandmarks68
// for landmarks that are not finite or whose points fixing scale and
// translation all coincide; Internal when the fit itself fails. The image
// estimates accept R8G8B8 images with one valid detection each; span sizes
// that differ give InvalidSpanSize. On failure the outputs are left as they
// were.
//
// Thread safety: an estimator never changes after creation; any number of
// threads may use one at once.
struct IHeadPoseEstimator : IRefCounted {
    virtual Result<TOLMError> estimate(const Landmarks68& landmarks,
                                       HeadPoseEstimation& out) const = 0;
    virtual Result<TOLMError> estimate(const Image& image, const Detection& detection,
                                       HeadPoseEstimation& out) const = 0;
    // One record per image; `out` must be as long as `images`.
    virtual Result<TOLMError> estimate(Span<const Image> images, Span<const Detection> detections,
                                       Span<HeadPoseEstimation> out) const = 0;
    // One code per image into `errors`; ValidationFailed when any image fails.
    virtual Result<TOLMError> validate(Span<const Image> images, Span<const Detection> detections,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IHeadPoseEstimator() = default;
};

using IHeadPoseEstimatorPtr = Ref<IHeadPoseEstimator>;

}  // namespace tolm
