/*
 * Computes the source rectangles of the crops in whole pixels, truncating at each step.
 */
#include "Estimator/LivenessOneShotRGBEstimator/OneShotGeometry.h"

#include <algorithm>

#include "SDK/Truncation.h"

namespace tolm_internal {
namespace oneshot {

// Detection (100, 50, 80, 100) at scale 0.5 gives side 200 and the square (40, 0, 200, 200).
tolm::Rect squareAround(const tolm::FloatRect& detection, float scale) noexcept {
    const int x = truncToInt(detection.x);
    const int y = truncToInt(detection.y);
    const int w = truncToInt(detection.width);
    const int h = truncToInt(detection.height);
    const int side = truncToInt(static_cast<float>(std::max(w, h)) / scale);
    return {truncToInt(x - (static_cast<double>(side) - w) * 0.5),
            truncToInt(y - (static_cast<double>(side) - h) * 0.5), side, side};
}

namespace {

// Half of the truncated sum, without the sum of two saturated ints wrapping.
int midpoint(float a, float b) { return truncToInt(a + b) / 2; }

}  // namespace

// Eyes at (100, 120) and (160, 122) with size (124, 50) give centre (130, 121) and strip (68, 96,
// 124, 50). An odd size loses one pixel.
tolm::Rect eyeStrip(const tolm::Landmarks5& warped, tolm::Vector2<int> size) noexcept {
    const tolm::Vector2<float>* p = warped.landmarks;
    const int cx = midpoint(p[0].x, p[1].x);
    const int cy = midpoint(p[0].y, p[1].y);
    const int halfW = size.x / 2;
    const int halfH = size.y / 2;
    return {cx - halfW, cy - halfH, 2 * halfW, 2 * halfH};
}

}  // namespace oneshot
}  // namespace tolm_internal
