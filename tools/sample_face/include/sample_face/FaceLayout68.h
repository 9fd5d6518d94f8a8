#pragma once

#include <array>

namespace sample_face {

// The rough 68-point face that the sample landmark network draws: the
// fractions of a square face crop, 68 x fractions (left to right in the
// image), then 68 y fractions (top to bottom), every one inside (0, 1).
// Points follow the common 68-point markup: 0-16 jaw, 17-26 brows, 27-30
// nose bridge, 31-35 nostrils, 36-41 and 42-47 eyes, 48-59 outer and 60-67
// inner mouth.
std::array<float, 136> faceLayout68();

}  // namespace sample_face
