#pragma once

#include <tolm/BitFlags.h>
#include <tolm/Detection.h>
#include <tolm/HumanLandmarks.h>
#include <tolm/Image.h>

#include <cstdint>
#include <type_traits>

namespace tolm {

// Extra outputs asked from the human detector, a bit set. Only bit 0 is
// read; every other bit is ignored.
enum class HumanDetectionType : uint32_t {
    BoxOnly = 0,          // rectangles and scores only
    WithLandmarks17 = 1,  // also 17 body keypoints per detection
};

template <>
struct EnableBitFlags<HumanDetectionType> : std::true_type {};

// One human body: the image it was found in (sharing its pixels), the
// detection (rectangle in that image's pixels, the image's size, score) and,
// when `hasLandmarks17` is set, its 17 keypoints in source-image pixels. An
// empty Human has an empty image, an all-zero detection and no keypoints.
struct Human {
    Image image;
    Detection detection;
    HumanLandmarks17 landmarks17;
    bool hasLandmarks17 = false;
};

}  // namespace tolm
