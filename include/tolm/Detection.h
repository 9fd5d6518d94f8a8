#pragma once

#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// One face found in an image: its rectangle in the coordinates of that image,
// the size of that image and the detector's confidence. 28 bytes; a default
// Detection is all zero, which the face detector uses to mark a face that
// redetection lost. The shared input validation refuses a detection with a
// non-positive (or non-finite) width or height, a zero score or a zero image
// size.
struct Detection {
    FloatRect rect;
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    float score = 0.0f;
};

static_assert(sizeof(Detection) == 28, "Detection is a 28-byte record");

}  // namespace tolm
