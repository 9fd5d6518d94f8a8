#pragma once

#include <tolm/Types.h>

namespace tolm {

// Turns the landmarks of a 250x250 face image into a pair of eye rectangles.
// Stateless: a default-constructed EyeCropper serves, from any thread.
class EyeCropper {
public:
    // Integer eye rectangles in the coordinates of the 250x250 image. A
    // rectangle whose four values are all 0 means that no usable rectangle was
    // found.
    struct EyesRects {
        Rect leftEye;   // Landmarks5 point 0, or Landmarks68 points 36 to 41
        Rect rightEye;  // Landmarks5 point 1, or Landmarks68 points 42 to 47
    };
};

}  // namespace tolm
