#pragma once

#include <tolm/Defines.h>
#include <tolm/Image.h>
#include <tolm/Landmarks.h>
#include <tolm/Types.h>

namespace tolm {

// Turns the landmarks of a 250x250 face image into a pair of eye rectangles.
// Stateless: a default-constructed EyeCropper serves, from any thread.
//
// Only the image's width, height and format are read. Colour (R8G8B8) images
// give rectangles 0.8 as high as wide, infrared (IR_X8X8X8) ones squares; any
// other format, or a size other than 250x250, gives both rectangles zero and
// one error line. Corners are clamped into the image; an eye whose clamped
// rectangle is empty, or whose corners are not finite numbers (a NaN or
// infinite landmark), stays zero and logs its failure at error level. No
// error code is returned: zero rectangles are the failure.
class EyeCropper {
public:
    // Integer eye rectangles in the coordinates of the 250x250 image. A
    // rectangle whose four values are all 0 means that no usable rectangle was
    // found.
    struct EyesRects {
        Rect leftEye;   // Landmarks5 point 0, or Landmarks68 points 36 to 41
        Rect rightEye;  // Landmarks5 point 1, or Landmarks68 points 42 to 47
    };

    // Squares of side 0.52 x the distance between the two eye points (scaled
    // in height by the format), centred on points 0 and 1.
    TOLM_API EyesRects cropByLandmarks5(const Image& image, const Landmarks5& landmarks) const;

    // The bounding box of each eye's six contour points, widened to 1.3 x its
    // larger side (scaled in height by the format) around its centre.
    TOLM_API EyesRects cropByLandmarks68(const Image& image, const Landmarks68& landmarks) const;
};

}  // namespace tolm
