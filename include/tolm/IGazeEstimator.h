#pragma once

#include <tolm/Image.h>
#include <tolm/Landmarks.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Gaze direction of one warped face, two angles in degrees. Together they name
// the direction vector (sin(yaw) * cos(pitch), sin(pitch), cos(yaw) *
// cos(pitch)); the warper's unwarp turns the pair from the warped-face frame
// into the source image's frame.
struct GazeEstimation {
    float yaw = 0.0f;    // horizontal angle
    float pitch = 0.0f;  // vertical angle
};

// Gaze of 250x250 warped faces from their five landmarks in warp
// coordinates. The network sees the square of side 136 around the face
// centre, which must lie inside the warp with a column and a row to spare.
struct IGazeEstimator : IRefCounted {
    // One face: the image's own code, InvalidLandmarks5 for a face centre out
    // of range, or Internal.
    virtual Result<TOLMError> estimate(const Image& warp, const Landmarks5& landmarks,
                                       GazeEstimation& out) const = 0;
    // A batch in one run: InvalidSpanSize for an empty image span or an
    // output span of another size; the codes of validate; Internal.
    virtual Result<TOLMError> estimate(Span<const Image> warps, Span<const Landmarks5> landmarks,
                                       Span<GazeEstimation> out) const = 0;
    // The images, then each face centre. `errors` is empty or as long as
    // `warps`; without it the centre check stops at the first failure. Ok,
    // the image code, InvalidLandmarks5 for a failing span of one, or
    // ValidationFailed.
    virtual Result<TOLMError> validate(Span<const Image> warps, Span<const Landmarks5> landmarks,
                                       Span<Result<TOLMError>> errors) const = 0;
    // ((2 p1 + 2 p0 + p3 + p4) / 6) per axis, truncated toward zero.
    virtual Vector2<int> getFaceCenter(const Landmarks5& landmarks) const = 0;

    virtual ~IGazeEstimator() = default;
};

using IGazeEstimatorPtr = Ref<IGazeEstimator>;

}  // namespace tolm
