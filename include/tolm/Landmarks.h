#pragma once

#include <tolm/Defines.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// A fixed set of N float points and nothing else. As produced by the face
// detector the points are relative to the top-left corner of their
// detection's rectangle: add rect.x and rect.y to get image coordinates.
//
// Landmarks5 holds, in order: the eye on the image's left, the eye on the
// image's right, the nose, the mouth corner on the image's left, the mouth
// corner on the image's right. Landmarks68 follows the common 68-point face
// markup (33 bottom centre of the nose, 36-41 and 42-47 the eyes, 48 and 54
// the mouth corners).
template <uint32_t N>
struct Landmarks {
    static constexpr uint32_t landmarkCount = N;

    Vector2<float> landmarks[N];
};

using Landmarks5 = Landmarks<5>;
using Landmarks68 = Landmarks<68>;

static_assert(sizeof(Landmarks5) == 40, "Landmarks5 is 5 float points");
static_assert(sizeof(Landmarks68) == 544, "Landmarks68 is 68 float points");

// The 5 points of a 68-point set: each eye is the mean of its six points,
// rounded half up (a negative mean gives its ceiling); the nose and the two
// mouth corners are points 33, 48 and 54 as they are. The coordinates keep
// their frame: points relative to a detection stay relative to it.
TOLM_API Landmarks5 convert(const Landmarks68& landmarks) noexcept;

}  // namespace tolm
