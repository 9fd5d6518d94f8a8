/*
 * Turns eye rectangles into crops that lie inside their image and picks an eye state from scores.
 * Big squares go through clampCorners and then toRect, so one that collapses at an edge is noticed
 * after clamping. An unusable crop comes back all zero, and callers detect it by its width and
 * height.
 */
#include "Estimator/Eye/EyeGeometry.h"

#include <tolm/Log.h>

#include <algorithm>
#include <cmath>

#include "Estimator/Frame/EstimatorFrame.h"
#include "SDK/Truncation.h"

namespace tolm_internal {
namespace eye {

Corners clampCorners(double x1, double x2, double y1, double y2, int maxX, int maxY) noexcept {
    const auto clampTo = [](double v, int hi) { return std::clamp(truncToInt(v), 0, hi); };
    return {clampTo(x1, maxX), clampTo(x2, maxX), clampTo(y1, maxY), clampTo(y2, maxY),
            std::isfinite(x1) && std::isfinite(x2) && std::isfinite(y1) && std::isfinite(y2)};
}

bool toRect(const Corners& c, tolm::Rect& rect) {
    if (c.finite && c.x1 < c.x2 && c.y1 < c.y2) {
        rect = {c.x1, c.y1, c.x2 - c.x1, c.y2 - c.y1};
        return true;
    }
    tolm::log::error("Failed to get proper crop coords: x1=%d x2=%d y1=%d y2=%d", c.x1, c.x2, c.y1,
                     c.y2);
    return false;
}

// An eye at x -5 with width 26 spans -5 to 21 and is cut to x 0, width 21.
tolm::Rect clipToImage(const tolm::Rect& eye, int width, int height) noexcept {
    const int64_t x1 = std::max<int64_t>(eye.x, 0);
    const int64_t y1 = std::max<int64_t>(eye.y, 0);
    const int64_t x2 = std::min<int64_t>(int64_t{eye.x} + eye.width, width);
    const int64_t y2 = std::min<int64_t>(int64_t{eye.y} + eye.height, height);
    if (x2 - x1 <= 0 || y2 - y1 <= 0) return {};
    return {static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2 - x1),
            static_cast<int>(y2 - y1)};
}

tolm::Rect bigEyeSquare(const tolm::Rect& eye, int width, int height) {
    // Integer halves truncate toward zero, as the division of int64 does.
    const float cx = static_cast<float>((2 * int64_t{eye.x} + eye.width) / 2);
    const float cy = static_cast<float>((2 * int64_t{eye.y} + eye.height) / 2);
    const float side = static_cast<float>(eye.width) / 1.3f * 2.3f;
    const float half = 0.5f * side;
    tolm::Rect square;
    // The result can be ignored because a failure leaves the square empty. The eye {87, 109, 26,
    // 21} has centre (100, 119) and side 46, which gives {77, 96, 46, 46} in a 250x250 image.
    toRect(clampCorners(cx - half, cx + half, cy - half, cy + half, width - 1, height - 1), square);
    return square;
}

uint8_t eyeState(const float* scores) noexcept {
    return static_cast<uint8_t>(frame::argmax(scores, 3));
}

}  // namespace eye
}  // namespace tolm_internal
