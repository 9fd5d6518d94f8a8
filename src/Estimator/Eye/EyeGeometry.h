#pragma once

// The network-free arithmetic of the eye cropper and the eye estimator:
// rectangles from corners, eye crops inside their image, the big squares of
// the status network, and the decoding of one crop's outputs.

#include <tolm/Landmarks.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm_internal {
namespace eye {

// Corners truncated toward zero and clamped to [0, maxX] x [0, maxY]. A corner
// that is not a finite number saturates instead of being converted (NaN gives
// 0) and makes the rectangle unusable.
struct Corners {
    int x1, x2, y1, y2;
    bool finite;
};
Corners clampCorners(double x1, double x2, double y1, double y2, int maxX, int maxY) noexcept;

// {x1, y1, x2 - x1, y2 - y1} when the corners are finite, x1 < x2 and y1 < y2;
// otherwise false, `rect` untouched, and the error line "Failed to get proper
// crop coords: x1=%d x2=%d y1=%d y2=%d" with the clamped values.
bool toRect(const Corners& corners, tolm::Rect& rect);

// The part of an eye rectangle inside a width x height image, or all zero
// when nothing is left. Sums in 64 bits.
tolm::Rect clipToImage(const tolm::Rect& eye, int width, int height) noexcept;

// The status network's square around an eye rectangle (x, y, w, h): centre
// ((2x + w) / 2, (2y + h) / 2) in integers, side w / 1.3 * 2.3 in single
// precision, corners centre -/+ side / 2 truncated and clamped to the image.
// All zero (with the failure line of toRect) when it degenerates.
tolm::Rect bigEyeSquare(const tolm::Rect& eye, int width, int height);

// Index of the largest of three state scores; a later score replaces the best
// only when strictly larger, so ties go to the lower index and a NaN first
// score keeps state 0.
uint8_t eyeState(const float* scores) noexcept;

// N points from 2N values relative to a crop (0 to 1 spans it), in image
// coordinates: point k = (x + width * v[2k], y + height * v[2k + 1]) in
// single precision.
template <uint32_t N>
tolm::Landmarks<N> mapLandmarks(const float* values, const tolm::Rect& crop) noexcept {
    tolm::Landmarks<N> out;
    const float x = static_cast<float>(crop.x), y = static_cast<float>(crop.y);
    const float w = static_cast<float>(crop.width), h = static_cast<float>(crop.height);
    for (uint32_t k = 0; k < N; ++k) {
        out.landmarks[k] = {x + w * values[2 * k], y + h * values[2 * k + 1]};
    }
    return out;
}

}  // namespace eye
}  // namespace tolm_internal
