#pragma once

#include <tolm/Detection.h>
#include <tolm/IHeadPoseEstimator.h>

#include <cstdint>

#include "Crop/CropDesc.h"

namespace tolm_internal {

// Side of the image mode's first crop, and of its central part that the
// network sees (offset (5, 5) inside the first).
constexpr int kHeadPoseCropSize = 58;
constexpr int kHeadPoseInputSize = 48;

// The image mode's crop of one face: a square around the detection, grown
// by a margin of a quarter of its side and kept inside the image.
//
// 1. The detection is clipped to the image size recorded in it; an empty
//    clip counts as the rectangle (0, 0, 0, 0). Coordinates are truncated.
// 2. The shorter side is padded on both sides by half the difference
//    (rounded down), giving the square (left, top)-(right, bottom).
// 3. m = floor(min(right - left + 1, bottom - top + 1) / 4).
// 4. The crop starts at (max(left - m, 0), max(top - m, 0)) and ends at
//    right + m and bottom + m, but at most at imageWidth - 1 and
//    imageHeight - 1 (one pixel before the border); a width or height that
//    is not positive becomes 1.
//
// The description resizes that rectangle (canvas = the rectangle) to 58 x 58
// bilinearly, planar, for image `imageIndex`.
CropDesc headPoseCropDesc(const tolm::Detection& detection, int imageWidth, int imageHeight,
                          uint32_t imageIndex);

// One item's record from the first three floats of its output row
// (o0, o1, o2): pitch = o1, yaw = o0, roll = o2, as they are.
inline tolm::HeadPoseEstimation decodeHeadPose(const float* row) {
    return tolm::HeadPoseEstimation{row[1], row[0], row[2]};
}

}  // namespace tolm_internal
