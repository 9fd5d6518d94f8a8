#pragma once

#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>
#include <tolm/Image.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace korvane_test {

// A 250x250 R8G8B8 warp: `centre` inside the central 224x224 square
// (13 <= x, y < 237), `border` in the 13 pixels around it.
inline tolm::Image borderedWarp(uint8_t centre, uint8_t border) {
    tolm::Image warp(250, 250, tolm::Format::R8G8B8);
    auto* pixels = static_cast<uint8_t*>(warp.getData());
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 250; ++x) {
            const bool inside = x >= 13 && x < 237 && y >= 13 && y < 237;
            // A gradient inside, so that a shifted crop would show.
            const uint8_t value = inside ? static_cast<uint8_t>(centre + (x + y) % 7) : border;
            std::memset(pixels + (y * 250 + x) * 3, value, 3);
        }
    return warp;
}

// Runs `estimate` on two warps that differ only in their 13-pixel border and
// expects bit-identical bound inputs and equal records (`estimate` returns
// the record's values).
inline void expectBorderIgnored(
    const std::function<std::vector<float>(const tolm::Image&)>& estimate) {
    nurlo::testing::ScopedRecording recording;
    const std::vector<float> dark = estimate(borderedWarp(60, 0));
    const std::vector<float> bright = estimate(borderedWarp(60, 255));
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 2u);
    const nurlo::Tensor* a = runs[0].input("data");
    const nurlo::Tensor* b = runs[1].input("data");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->elementCount(), b->elementCount());
    EXPECT_EQ(std::memcmp(a->buf(0), b->buf(0), a->elementCount() * sizeof(float)), 0)
        << "the border never reaches the network";
    EXPECT_EQ(dark, bright);
}

}  // namespace korvane_test
