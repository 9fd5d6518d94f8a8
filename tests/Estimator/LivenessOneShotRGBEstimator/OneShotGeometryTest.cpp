/*
 * Checks the integer rectangles derived from float input: a square around a detection and a strip
 * centred between two eye landmarks, with truncation, saturation and NaN pinned down.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "Estimator/LivenessOneShotRGBEstimator/OneShotGeometry.h"
#include "support/Printers.h"

namespace oneshot = tolm_internal::oneshot;
using tolm::FloatRect;
using tolm::Rect;

namespace {

TEST(OneShotSquare, TwiceTheLargerSideAroundTheDetection) {
    const struct {
        FloatRect detection;
        Rect square;
    } cases[] = {
        {{200.0f, 100.0f, 100.0f, 60.0f}, {150, 30, 200, 200}},
        // x 10, y 5, w 40, h 41, s 82: corner (-11.0, -15.5) truncated toward zero.
        {{10.9f, 5.5f, 40.7f, 41.2f}, {-11, -15, 82, 82}},
        {{0.0f, 0.0f, 1.0f, 1.0f}, {0, 0, 2, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oneshot::squareAround(c.detection, 0.5f), c.square)
            << c.detection.x << ", " << c.detection.y;
    }
}

TEST(OneShotSquare, HugeDetectionsSaturate) {
    const int kMax = std::numeric_limits<int>::max();
    // 3e9 lies beyond the int range, about 2.147e9. Both sides follow the larger one, so the
    // height saturates too.
    const Rect square = oneshot::squareAround({0.0f, 0.0f, 3e9f, 10.0f}, 0.5f);
    EXPECT_EQ(square.width, kMax);
    EXPECT_EQ(square.height, kMax);
}

TEST(OneShotEyeStrip, CentredBetweenTheWarpedEyes) {
    tolm::Landmarks5 warped{};
    warped.landmarks[0] = {95.4913f, 115.726f};
    warped.landmarks[1] = {156.2053f, 114.3163f};
    // The midpoint (125.848, 115.021) less half of 124 x 50 is (63.848, 90.021), truncated to (63,
    // 90).
    EXPECT_EQ(oneshot::eyeStrip(warped, {124, 50}), Rect(63, 90, 124, 50));
    // Odd sizes keep even sides.
    EXPECT_EQ(oneshot::eyeStrip(warped, {125, 51}), Rect(63, 90, 124, 50));
    warped.landmarks[0].x = std::numeric_limits<float>::quiet_NaN();
    // A NaN midpoint counts as 0, which leaves minus half the width.
    EXPECT_EQ(oneshot::eyeStrip(warped, {124, 50}).x, -62);
}

}  // namespace
