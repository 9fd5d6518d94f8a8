#pragma once

// The network-free arithmetic of the gaze estimator: where its crop lies on a
// warped face and how its outputs become angles.

#include <tolm/Landmarks.h>
#include <tolm/Types.h>

namespace tolm_internal {
namespace gaze {

// Half the side of the square the network looks at.
constexpr int kRegionHalfSide = 68;

// The face centre of five landmarks: ((2 p1 + 2 p0 + p3 + p4) / 6) per axis in
// single precision, truncated toward zero. The eyes count twice, the mouth
// corners once, the nose not at all. A coordinate that is NaN or beyond the
// int range saturates (NaN gives 0) instead of being converted.
tolm::Vector2<int> getFaceCenter(const tolm::Landmarks5& landmarks) noexcept;

// True when the region {cx - 68, cy - 68, 136, 136} lies inside a width x
// height image with at least one column and one row to spare on the right and
// the bottom. Taken in 64 bits, so a saturated centre fails instead of
// wrapping.
bool regionInside(tolm::Vector2<int> center, int width, int height) noexcept;

// The region of a centre for which regionInside holds.
tolm::Rect region(tolm::Vector2<int> center) noexcept;

// One network output in radians as degrees: the product with 180 in single
// precision, the division by pi in double, stored as float.
float toDegrees(float radians) noexcept;

}  // namespace gaze
}  // namespace tolm_internal
