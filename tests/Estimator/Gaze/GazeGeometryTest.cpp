/*
 * Checks the arithmetic that turns five landmarks into a square face region, and radians into
 * degrees, without a runtime or an image. The tests follow the order of use: getFaceCenter gives
 * an integer centre, region puts a 136-pixel square around it, and regionInside decides whether
 * that square fits. Extreme and non-finite values get their own cases, because converting a float
 * outside int's range is undefined in C++.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Estimator/Gaze/GazeGeometry.h"

namespace gaze = tolm_internal::gaze;
using tolm::Landmarks5;
using tolm::Rect;
using tolm::Vector2;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// Eyes and mouth corners all at (x, y): the centre is (x, y) truncated.
Landmarks5 allAt(float x, float y) {
    Landmarks5 l{};
    // The nose is replaced after this loop, so any weight given to it would move the centre away
    // from (x, y).
    for (auto& p : l.landmarks) p = {x, y};
    l.landmarks[2] = {-1000, 5000};  // the nose does not count
    return l;
}

TEST(GazeFaceCenter, EyesTwiceMouthOnceNoseNot) {
    Landmarks5 l{};
    l.landmarks[0] = {100, 110};
    l.landmarks[1] = {150, 110};
    l.landmarks[2] = {0, 0};
    l.landmarks[3] = {105, 170};
    l.landmarks[4] = {145, 170};
    // x = (2 * (100 + 150) + 105 + 145) / 6 = 125 and y = (2 * (110 + 110) + 170 + 170) / 6 = 130.
    // The region starts 68 before the centre, at 57 and 62.
    const Vector2<int> centre = gaze::getFaceCenter(l);
    EXPECT_EQ(centre, Vector2<int>(125, 130));
    EXPECT_EQ(gaze::region(centre), Rect(57, 62, 136, 136));
    l.landmarks[2] = {250, 250};
    EXPECT_EQ(gaze::getFaceCenter(l), centre);
}

TEST(GazeFaceCenter, TruncatesTowardZeroAndSaturates) {
    // -2.5 becomes -2 and -0.5 becomes 0, where rounding down would give -3 and -1. NaN becomes 0;
    // 3e9 is finite but beyond int, so it stops at the limit just as infinity does.
    const struct {
        float x, y;
        Vector2<int> centre;
    } cases[] = {
        {125.9f, 130.5f, {125, 130}}, {-2.5f, -0.5f, {-2, 0}},  {kNaN, 100.0f, {0, 100}},
        {kInf, -kInf, {kIntMax, kIntMin}}, {3e9f, -3e9f, {kIntMax, kIntMin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        EXPECT_EQ(gaze::getFaceCenter(allAt(c.x, c.y)), c.centre);
    }
}

TEST(GazeFaceRegion, InsideWithOneColumnAndRowToSpare) {
    // On a 250 x 250 warp the centre may run from 68 to 181 on each axis.
    const struct {
        int c;
        bool inside;
    } axis[] = {{67, false}, {68, true}, {181, true}, {182, false}};
    // Of the 16 pairs, just the four made of 68 and 181 fit: one bad axis is enough to refuse.
    for (const auto& cx : axis) {
        for (const auto& cy : axis) {
            SCOPED_TRACE(testing::Message() << cx.c << ", " << cy.c);
            EXPECT_EQ(gaze::regionInside(gaze::getFaceCenter(allAt(cx.c, cy.c)), 250, 250),
                      cx.inside && cy.inside);
        }
    }
}

TEST(GazeFaceRegion, NonFiniteLandmarksFallOutside) {
    for (const Landmarks5& l : {allAt(kNaN, 125), allAt(125, kNaN), allAt(kInf, 125),
                                allAt(125, -kInf), allAt(125, 3e9f)}) {
        EXPECT_FALSE(gaze::regionInside(gaze::getFaceCenter(l), 250, 250));
    }
    // Even in an image this large the region ends 68 past the centre, which int cannot hold; a sum
    // that wrapped to a negative number would pass as inside.
    EXPECT_FALSE(gaze::regionInside({kIntMax, kIntMax}, kIntMax, kIntMax));
}

TEST(GazeDegrees, RadiansTimes180OverPi) {
    EXPECT_NEAR(gaze::toDegrees(0.5f), 28.6479f, 1e-4f);
    EXPECT_NEAR(gaze::toDegrees(-0.25f), -14.3239f, 1e-4f);
    // Exact equality: 0.5 * 180 is 90, and the result must be the float nearest to 90 / pi as
    // computed in double.
    EXPECT_EQ(gaze::toDegrees(0.5f), static_cast<float>(90.0 / 3.14159265358979323846));
    EXPECT_EQ(gaze::toDegrees(0.0f), 0.0f);
}

}  // namespace
