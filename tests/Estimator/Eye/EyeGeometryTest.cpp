/*
 * Checks the arithmetic behind the eye estimator without any network: choosing a state from
 * scores, mapping relative landmarks to the image, clipping an eye rectangle and growing it into a
 * square. The functions take plain values, so each test is a table of inputs and exact results.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Estimator/Eye/EyeGeometry.h"
#include "support/LogCapture.h"
#include "support/Printers.h"

namespace eye = tolm_internal::eye;
using tolm::Rect;
using tolm::Vector2;

namespace {

// Comparisons with NaN are false, so it keeps its place at index 0 and cannot win later.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(EyeState, LargestScoreWithTiesToTheLowerIndex) {
    const struct {
        float scores[3];
        uint8_t state;
    } cases[] = {
        {{0.2f, 0.5f, 0.5f}, 1}, {{0.3f, 0.3f, 0.3f}, 0}, {{0.1f, 0.2f, 0.3f}, 2},
        {{0.6f, 0.2f, 0.6f}, 0}, {{kNaN, 0.5f, 0.9f}, 0},  {{0.1f, kNaN, 0.3f}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eye::eyeState(c.scores), c.state)
            << c.scores[0] << ", " << c.scores[1] << ", " << c.scores[2];
    }
}

TEST(EyeLandmarks, RelativeToTheClippedCrop) {
    // Values alternate x and y. The fourth pair gives 100 + 40 * 0.25 = 110 and 100 + 30 * 0.75 =
    // 122.5; the fifth falls outside the crop and is not clamped.
    const float values[12] = {0.5f, 0.5f, 0, 0, 1, 1, 0.25f, 0.75f, -0.5f, 1.5f, 0.1f, 0.9f};
    const tolm::Landmarks<6> points = eye::mapLandmarks<6>(values, {100, 100, 40, 30});
    const Vector2<float> expected[6] = {{120, 115}, {100, 100}, {140, 130},
                                        {110, 122.5f}, {80, 145}, {104, 127}};
    for (int k = 0; k < 6; ++k) {
        EXPECT_FLOAT_EQ(points.landmarks[k].x, expected[k].x) << k;
        EXPECT_FLOAT_EQ(points.landmarks[k].y, expected[k].y) << k;
    }
}

TEST(EyeCrop, ClippedToTheImage) {
    // Adding a width this large to x would overflow an int, yet the result still has to be right.
    const int kMax = std::numeric_limits<int>::max();
    const struct {
        Rect eye, clipped;
    } cases[] = {
        {{87, 109, 26, 21}, {87, 109, 26, 21}}, {{-5, -5, 20, 20}, {0, 0, 15, 15}},
        {{240, 10, 20, 20}, {240, 10, 10, 20}}, {{250, 10, 20, 20}, {0, 0, 0, 0}},
        {{-30, 10, 30, 20}, {0, 0, 0, 0}},      {{kMax, kMax, kMax, kMax}, {0, 0, 0, 0}},
        {{10, 10, kMax, kMax}, {10, 10, 240, 240}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eye::clipToImage(c.eye, 250, 250), c.clipped) << c.eye.x << ", " << c.eye.y;
    }
}

TEST(EyeBigSquare, AroundTheEyeRectangle) {
    const struct {
        const char* name;
        Rect eye, square;
        std::vector<std::string> lines;
    } cases[] = {
        // Centre (100, 119), side 26 / 1.3 * 2.3 = 46.
        {"Inside", {87, 109, 26, 21}, {77, 96, 46, 46}, {}},
        // Centre (245, 105), half 8.85: x2 253 clamps to 249.
        {"RightBorder", {240, 100, 10, 10}, {236, 96, 13, 17}, {}},
        // Width 1 at x 0: both x corners truncate to 0.
        {"Degenerate", {0, 120, 1, 10}, {0, 0, 0, 0},
         {"Failed to get proper crop coords: x1=0 x2=0 y1=124 y2=125"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvane_test::LogCapture log;
        EXPECT_EQ(eye::bigEyeSquare(c.eye, 250, 250), c.square);
        // The list must match exactly, so a square that succeeds logs nothing.
        EXPECT_EQ(log.messages(), c.lines);
    }
}

}  // namespace
