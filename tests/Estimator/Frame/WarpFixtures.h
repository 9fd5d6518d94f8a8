#pragma once

#include <nurlo/Tensor.h>
#include <tolm/Image.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvane_test {

// A 250x250 R8G8B8 warp, white outside the square window of `size` pixels
// at (`first`, `first`), black inside but for a column of 90 at the window's
// left edge: a crop of the window sees no white and no zero first pixel.
inline tolm::Image framedWarp(int first, int size) {
    tolm::Image warp(250, 250, tolm::Format::R8G8B8);
    auto* pixels = static_cast<uint8_t*>(warp.getData());
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 250; ++x) {
            const bool inside = x >= first && x < first + size && y >= first && y < first + size;
            std::memset(pixels + (y * 250 + x) * 3, inside ? (x == first ? 90 : 0) : 255, 3);
        }
    return warp;
}

// The largest float of a recorded input tensor.
inline float largestValue(const nurlo::Tensor& input) {
    const float* data = static_cast<const float*>(input.buf(0));
    float largest = 0.0f;
    for (uint64_t i = 0; i < input.elementCount(); ++i) largest = std::max(largest, data[i]);
    return largest;
}

}  // namespace korvane_test
