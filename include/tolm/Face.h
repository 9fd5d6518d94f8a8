#pragma once

#include <tolm/BitFlags.h>
#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/Landmarks.h>

#include <cstdint>
#include <optional>
#include <type_traits>

namespace tolm {

// Extra outputs asked from the face detector, a bit set: 3 asks for both
// landmark sets.
enum class DetectionType : uint32_t {
    BoxOnly = 0,          // rectangles and scores only
    WithLandmarks5 = 1,   // also 5 landmarks per detection
    WithLandmarks68 = 2,  // also 68 landmarks per detection
};

template <>
struct EnableBitFlags<DetectionType> : std::true_type {};

// One face: the image it was found in (sharing its pixels), the detection and
// the landmark sets that were asked for and are available. An empty Face has
// an empty image, a zero detection and no landmarks.
struct Face {
    Image image;
    Detection detection;
    std::optional<Landmarks5> landmarks5;
    std::optional<Landmarks68> landmarks68;
};

}  // namespace tolm
