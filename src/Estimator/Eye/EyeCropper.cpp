#include <tolm/EyeCropper.h>
#include <tolm/Log.h>

#include <algorithm>
#include <cmath>

#include "Estimator/Eye/EyeGeometry.h"

namespace tolm {

using tolm_internal::eye::clampCorners;
using tolm_internal::eye::toRect;

namespace {

constexpr int kWarpSide = 250;

// The height factor of the format's eye rectangles, or false (with its line)
// for a format the eye networks do not take, or an image that is not a warp.
bool checkWarp(const Image& image, const char* name, float& heightFactor) {
    switch (image.getFormat()) {
        case Format::IR_X8X8X8:
            heightFactor = 1.0f;
            break;
        case Format::R8G8B8:
            heightFactor = 0.8f;
            break;
        default:
            log::error("[%s] unsupported image format, should be either IR_X8X8X8 or R8G8B8", name);
            return false;
    }
    if (image.getWidth() != kWarpSide || image.getHeight() != kWarpSide) {
        log::error("[%s] Wrong warped  image size: (%dx%d); should be (%dx%d).", name,
                   image.getWidth(), image.getHeight(), kWarpSide, kWarpSide);
        return false;
    }
    return true;
}

// The eye around `centre` with the half sizes of the 5-point rule; its corners
// are clamped to the warp.
Rect eyeAroundPoint(const Vector2<float>& centre, double halfWidth, double halfHeight) {
    Rect rect;
    toRect(clampCorners(centre.x - halfWidth, centre.x + halfWidth, centre.y - halfHeight,
                        centre.y + halfHeight, kWarpSide - 1, kWarpSide - 1),
           rect);
    return rect;
}

// Smallest and largest of v and m; a NaN stays once met, so that it reaches
// the corners and fails the eye instead of being passed over.
float lowest(float v, float m) { return (v < m || std::isnan(v)) ? v : m; }
float highest(float v, float m) { return (v > m || std::isnan(v)) ? v : m; }

// The eye of the six contour points from `first`, in single precision.
Rect eyeOfContour(const Landmarks68& landmarks, uint32_t first, int cols, int rows,
                  float heightFactor) {
    const Vector2<float>* p = landmarks.landmarks + first;
    float minX = p[0].x, maxX = p[0].x, minY = p[0].y, maxY = p[0].y;
    for (int i = 1; i < 6; ++i) {
        minX = lowest(p[i].x, minX);
        maxX = highest(p[i].x, maxX);
        minY = lowest(p[i].y, minY);
        maxY = highest(p[i].y, maxY);
    }
    const float boxWidth = maxX - minX;
    const float boxHeight = maxY - minY;
    const float cx = minX + boxWidth * 0.5f;
    const float cy = minY + boxHeight * 0.5f;
    const float scw = std::max(boxWidth, boxHeight) * 1.3f;
    const float sch = heightFactor * scw;
    const float x1 = cx - scw * 0.5f;
    const float x2 = cx + scw * 0.5f;
    const float y1 = cy - 0.5f * sch;
    const float y2 = cy + 0.5f * sch;
    Rect rect;
    if (!toRect(clampCorners(x1, x2, y1, y2, cols - 1, rows - 1), rect)) {
        log::error("cols: %d rows: %d, minx=%f, miny=%f, maxx=%f, maxy=%f, center=%f %f, "
                   "scw=%f sch=%f",
                   cols, rows, minX, minY, maxX, maxY, cx, cy, scw, sch);
    }
    return rect;
}

}  // namespace

EyeCropper::EyesRects EyeCropper::cropByLandmarks5(const Image& image,
                                                   const Landmarks5& landmarks) const {
    EyesRects rects;
    float heightFactor = 0.0f;
    if (!checkWarp(image, "EyeCropper::cropByLandmarks5", heightFactor)) return rects;
    const Vector2<float>& left = landmarks.landmarks[0];
    const Vector2<float>& right = landmarks.landmarks[1];
    const float dx = right.x - left.x;
    const float dy = right.y - left.y;
    const float distance = std::sqrt(dx * dx + dy * dy);
    const double side = distance * 0.52;
    const double halfWidth = side * 0.5;
    const double halfHeight = (heightFactor * side) * 0.5;
    rects.leftEye = eyeAroundPoint(left, halfWidth, halfHeight);
    rects.rightEye = eyeAroundPoint(right, halfWidth, halfHeight);
    return rects;
}

EyeCropper::EyesRects EyeCropper::cropByLandmarks68(const Image& image,
                                                    const Landmarks68& landmarks) const {
    EyesRects rects;
    float heightFactor = 0.0f;
    if (!checkWarp(image, "EyeCropper::cropByLandmarks68", heightFactor)) return rects;
    rects.leftEye = eyeOfContour(landmarks, 36, image.getWidth(), image.getHeight(), heightFactor);
    rects.rightEye = eyeOfContour(landmarks, 42, image.getWidth(), image.getHeight(), heightFactor);
    return rects;
}

}  // namespace tolm
