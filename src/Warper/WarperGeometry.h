#pragma once

// The warper's geometry: the alignment template, the transformation fit, the
// point and angle mappings between image and warped frame, and the plan of
// one image warp. Pure functions over value types; safe from any thread.

#include <tolm/Detection.h>
#include <tolm/IEyeEstimator.h>
#include <tolm/IGazeEstimator.h>
#include <tolm/IWarper.h>
#include <tolm/Image.h>
#include <tolm/Landmarks.h>

#include <array>
#include <cstdint>

namespace tolm_internal {

// Side of the warped face image.
constexpr int kWarpSide = 250;

namespace detail {

// The five template points of the 250x250 frame, in Landmarks5 order.
extern const tolm::Vector2<float> kReferenceTemplate[5];
// The template centred and divided by its root-mean-square radius, to four
// decimals: the target of the rotation fit.
extern const tolm::Vector2<float> kUnitTemplate[5];

// The template's centre (mean of its points) and spread
// sqrt(S2 - S1 * S1), S2 = sum(dx * dx + dy * dy), S1 = sum(dx + dy) over the
// points' offsets from the centre; computed once per process (concurrent first
// calls are safe).
void getStaticData(tolm::Vector2<float>& meanKeyPositionsCenter, float& s1);

// Shift of one component of centerP - templateCenter: ceilf(v), except that
// when ceilf(v) - v > 0.5 it is v truncated toward zero. Halves round up for
// v >= 0; a negative v always gives ceilf(v).
float roundShift(float v);

// Rotation of the best orthogonal fit of the unit template to the five
// points, in degrees.
float fineRotationAngle(const tolm::Landmarks5& landmarks);

// The transformation of a face (landmarks relative to the detection) onto the
// template of centre `templateCenter` and spread `templateSpread`; the zero
// transformation, with an error logged, when the points coincide in x or y,
// have no spread, or hold values outside finite 32-bit pixel arithmetic.
// Throws what OpenCV throws.
tolm::Transformation fitTransformation(const tolm::Detection& detection,
                                       const tolm::Landmarks5& landmarks,
                                       const tolm::Vector2<float>& templateCenter,
                                       float templateSpread);

// Image (relative to the detection) to warped frame.
template <uint32_t N>
void rotateLandmarks(const tolm::Landmarks<N>& landmarks, const tolm::Transformation& t,
                     const tolm::Vector2<float>& templateCenter, tolm::Landmarks<N>& out);
// Warped frame to image (relative to the detection); the inverse of
// rotateLandmarks up to rounding. No validity check.
template <uint32_t N>
void unrotateLandmarks(const tolm::Landmarks<N>& landmarks, const tolm::Transformation& t,
                       const tolm::Vector2<float>& templateCenter, tolm::Landmarks<N>& out);

// The gaze mapping: angles (radians) to a direction vector
// (-sin a cos b, -sin b, -cos a cos b); rotation of (x, y) by `angle` radians
// with z kept; back to the two angles (atanf(x / z), or -pi/2 when z is 0, and
// asinf(-y)).
std::array<float, 3> anglesToVector(const std::array<float, 2>& angles);
std::array<float, 3> applyMatrixRotation(float x, float y, float z, float angle);
std::array<float, 2> vectorToAngles(const std::array<float, 3>& vector);

// Gaze angles (degrees) measured on a warped face, in the image's frame: the
// direction vector is turned about the viewing axis by `angleDeg`.
tolm::GazeEstimation rotateGaze(const tolm::GazeEstimation& gaze, float angleDeg);

// The source window of a warp before clipping: margin = ceil((k * sqrt(2) - k)
// / 2) source pixels around the k = 250 / scale pixels of the frame, so that
// the rotated frame never leaves it; origin (x0, y0) and side in source pixels.
struct Window {
    int32_t margin;
    float x0;
    float y0;
    float side;
};
// False when the transformation's numbers are not finite, its scale is not
// positive, or the window does not fit 32-bit pixel arithmetic.
bool computeWindow(const tolm::Transformation& t, const tolm::Vector2<float>& templateCenter,
                   Window& window);

}  // namespace detail

// The plan of one image warp.
struct WarperContext {
    int32_t sourceRect[4];  // x, y, width, height: region cut, clipped to the image
    int32_t imageWidth;
    int32_t imageHeight;
    int32_t resizedWidth;  // the region's size after scaling
    int32_t resizedHeight;
    int32_t borderLeft;  // replicated border around the scaled region
    int32_t borderRight;
    int32_t borderTop;
    int32_t borderBottom;
    // Rotation of the bordered image about the face centre, row-major 2 x 3
    // (its inverse for GPU-resident images).
    float matrix[6];
};

// Throws tolm::Exception(InvalidTransformation), with an error logged, when
// the window misses the image or cannot be computed.
WarperContext makeWarperContext(const tolm::Image& image, const tolm::Transformation& t,
                                tolm::Vector2<float> templateCenter);
// The same plan for an image of imageWidth x imageHeight pixels in
// `residence`, whatever holds its pixels.
WarperContext makeWarperContext(int32_t imageWidth, int32_t imageHeight,
                                tolm::Image::MemoryResidence residence,
                                const tolm::Transformation& t, tolm::Vector2<float> templateCenter);

namespace detail {

// The plan's sourceRect (x, y, width, height): the part of an image of
// imageWidth x imageHeight pixels that the warp reads. False, with nothing
// logged, when the window cannot be computed or misses the image.
bool warpSourceRect(int32_t imageWidth, int32_t imageHeight, const tolm::Transformation& t,
                    tolm::Vector2<float> templateCenter, int32_t (&rect)[4]);

}  // namespace detail

}  // namespace tolm_internal
