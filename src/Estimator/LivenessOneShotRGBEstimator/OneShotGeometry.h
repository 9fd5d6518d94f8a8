#pragma once

// Where the one-shot liveness networks look: pure rectangle arithmetic over a
// detection or the warped landmarks, no pixels.

#include <tolm/Landmarks.h>
#include <tolm/Types.h>

namespace tolm_internal {
namespace oneshot {

// The square around a detection: x, y, w, h truncated toward zero, side
// s = max(w, h) / scale truncated, corner (x - (s - w) / 2, y - (s - h) / 2)
// in double, truncated. It may reach outside the image (the cropper fills the
// outside with zeros). Values beyond the int range saturate.
tolm::Rect squareAround(const tolm::FloatRect& detection, float scale) noexcept;

// The strip of size (W, H) centred between the two eyes of the warped
// landmarks: cx = trunc(x0 + x1) / 2 and cy = trunc(y0 + y1) / 2 in integer
// halves, rectangle (cx - W/2, cy - H/2, 2 (W/2), 2 (H/2)). A non-finite or
// out-of-range sum saturates (NaN gives 0).
tolm::Rect eyeStrip(const tolm::Landmarks5& warped, tolm::Vector2<int> size) noexcept;

}  // namespace oneshot
}  // namespace tolm_internal
