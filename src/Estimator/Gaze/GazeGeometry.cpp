/*
 * Turns five landmarks into a pixel centre, tests and builds the square crop around it, and scales
 * network radians to degrees, all without state. regionInside must hold for a centre before region
 * is called, because region subtracts in plain int.
 */
#include "Estimator/Gaze/GazeGeometry.h"

#include <cstdint>

#include "SDK/Truncation.h"

namespace tolm_internal {
namespace gaze {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Eyes at x 100 and 150 with mouth corners at 110 and 140 give (300 + 200 + 110 + 140) / 6 = 125.
float weightedCentre(float eye0, float eye1, float mouth0, float mouth1) {
    return (2.0f * eye1 + 2.0f * eye0 + mouth0 + mouth1) / 6.0f;
}

}  // namespace

tolm::Vector2<int> getFaceCenter(const tolm::Landmarks5& landmarks) noexcept {
    const tolm::Vector2<float>* p = landmarks.landmarks;
    return {truncToInt(weightedCentre(p[0].x, p[1].x, p[3].x, p[4].x)),
            truncToInt(weightedCentre(p[0].y, p[1].y, p[3].y, p[4].y))};
}

bool regionInside(tolm::Vector2<int> center, int width, int height) noexcept {
    const int64_t cx = center.x;
    const int64_t cy = center.y;
    // For width 250 this admits centres from 68 to 181, as 181 + 68 = 249.
    return cx - kRegionHalfSide >= 0 && cy - kRegionHalfSide >= 0 &&
           cx + kRegionHalfSide < width && cy + kRegionHalfSide < height;
}

tolm::Rect region(tolm::Vector2<int> center) noexcept {
    return {center.x - kRegionHalfSide, center.y - kRegionHalfSide, 2 * kRegionHalfSide,
            2 * kRegionHalfSide};
}

float toDegrees(float radians) noexcept {
    return static_cast<float>(static_cast<double>(radians * 180.0f) / kPi);
}

}  // namespace gaze
}  // namespace tolm_internal
