/*
 * Checks how the three detection comparers rank pairs on a fixed image, and how 68 landmarks are
 * reduced to 5. Ranking cases are tables whose rows are compared in both directions, so a tie is
 * told apart from a win. A separate brute-force check runs each comparer over awkward values, NaN
 * and huge coordinates included, because std::sort has undefined behaviour when its comparison is
 * not a strict weak order.
 */
#include <gtest/gtest.h>
#include <tolm/Landmarks.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Detector/DetectionComparers.h"

namespace {

using tolm::Detection;
using tolm::Image;

// The image size repeats that of image(). The default score is the same for each box, so position
// and size tests differ in geometry alone.
Detection box(float x, float y, float w, float h, float score = 0.5f) {
    Detection d;
    d.rect = {x, y, w, h};
    d.imageWidth = 101;
    d.imageHeight = 81;
    d.score = score;
    return d;
}

// 101 x 81: the centre is (50, 40) in integer division.
const Image& image() {
    static const Image kImage(101, 81, tolm::Format::R8G8B8);
    return kImage;
}

// Holds the expected answers of compare(a, b) and compare(b, a). Both false means a tie; both true
// would contradict a strict order.
struct Order {
    const char* name;
    Detection a;
    Detection b;
    bool aFirst;
    bool bFirst;
};

void expectOrders(const tolm::IDetectionComparer& comparer, const std::vector<Order>& cases) {
    for (const Order& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(comparer.compare(image(), c.a, c.b), c.aFirst);
        EXPECT_EQ(comparer.compare(image(), c.b, c.a), c.bFirst);
    }
}

TEST(DetectionComparers, CenterRanksByTruncatedManhattanDistance) {
    // In the second row the centres are (53, 40) and (51, 42). Straight-line distance would give 3
    // against about 2.24 and break the tie, so the row pins the sum of the two axes. In the last
    // row, rounding down would turn -0.9 into -1, 51 columns from the centre instead of 50, and
    // break that tie too.
    expectOrders(
        tolm_internal::CenterDetectionComparer(),
        {
            // centres (50, 40) and (53, 40)
            {"closer first", box(40, 30, 20, 20), box(43, 30, 20, 20), true, false},
            // distances 3 (3 + 0) and 3 (1 + 2): equal both ways
            {"equal distance", box(43, 30, 20, 20), box(42, 34, 18, 16), false, false},
            // centre x 10.1 and 10.9 both truncate to column 10
            {"truncated centres", box(0.1f, 30, 20, 20), box(0.9f, 30, 20, 20), false, false},
            // centre x -0.9 truncates toward zero to 0, like 0.5
            {"toward zero", box(-10.9f, 30, 20, 20), box(-9.5f, 30, 20, 20), false, false},
        });
}

TEST(DetectionComparers, CenterAndScoreUsesCentreOnlyForNearCertainPairs) {
    // Guards the threshold's precision: a strict comparison with 0.999f in float would find this
    // score not above it, fall back to equal scores and report a tie.
    const float nearestTo0999 = 0.999f;  // above 0.999 once widened to double
    ASSERT_GT(static_cast<double>(nearestTo0999), 0.999);
    const Detection nearCentre = box(40, 30, 20, 20);
    const Detection farAway = box(0, 0, 10, 10);
    // Takes the detection by value, so the two base boxes keep their own score between rows.
    auto with = [](Detection d, float score) {
        d.score = score;
        return d;
    };
    // nearCentre lies at distance 0 and farAway, centred on (5, 5), at 45 + 35 = 80. In the second
    // row only one score passes 0.999, so the higher score wins although its box is farther. The
    // last row ties despite the different distances.
    expectOrders(
        tolm_internal::CenterAndScoreDetectionComparer(),
        {
            {"both 0.9995: centre", with(farAway, 0.9995f), with(nearCentre, 0.9995f), false, true},
            {"0.9989 against 0.9999: score", with(nearCentre, 0.9989f), with(farAway, 0.9999f),
             false, true},
            {"both the float nearest 0.999: centre", with(farAway, nearestTo0999),
             with(nearCentre, nearestTo0999), false, true},
            {"equal low scores", with(farAway, 0.5f), with(nearCentre, 0.5f), false, false},
        });
}

TEST(DetectionComparers, SizeRanksByArea) {
    // Areas are 400 against 300, then 200 against 200; the boxes' positions differ but must not
    // matter.
    expectOrders(tolm_internal::SizeDetectionComparer(),
                 {
                     {"larger first", box(0, 0, 20, 20), box(50, 50, 10, 30), true, false},
                     {"equal areas", box(0, 0, 20, 10), box(5, 5, 10, 20), false, false},
                 });
}

// Brute force over every pair and triple: irreflexive, asymmetric, transitive,
// and incomparability transitive.
void expectStrictWeakOrder(const tolm::IDetectionComparer& comparer,
                           const std::vector<Detection>& items) {
    auto less = [&](size_t i, size_t j) { return comparer.compare(image(), items[i], items[j]); };
    auto equivalent = [&](size_t i, size_t j) { return !less(i, j) && !less(j, i); };
    const size_t n = items.size();
    for (size_t i = 0; i < n; ++i) {
        // ASSERT leaves only this helper, so after a failure the calling test still goes on to its
        // next comparer.
        ASSERT_FALSE(less(i, i)) << i;
        for (size_t j = 0; j < n; ++j) {
            ASSERT_FALSE(less(i, j) && less(j, i)) << i << " " << j;
            for (size_t k = 0; k < n; ++k) {
                if (less(i, j) && less(j, k)) {
                    ASSERT_TRUE(less(i, k)) << i << " " << j << " " << k;
                }
                // This is the rule a plain float comparison breaks with NaN: 0.5 and NaN would
                // tie, NaN and 0.7 would tie, yet 0.5 and 0.7 do not.
                if (equivalent(i, j) && equivalent(j, k)) {
                    ASSERT_TRUE(equivalent(i, k)) << i << " " << j << " " << k;
                }
            }
        }
    }
}

TEST(DetectionComparers, StayStrictWeakOrdersWithNaNAndHugeValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The first and last items are identical, so distinct indices can tie. The coordinates of 3e9
    // lie beyond a 32-bit int, where a bare float-to-int cast is undefined.
    const std::vector<Detection> items = {
        box(40, 30, 20, 20, 0.9995f), box(0, 0, 10, 10, 0.9999f),  box(40, 30, 20, 20, 0.5f),
        box(10, 10, 30, 30, 0.7f),    box(40, 30, 20, 20, nan),    box(nan, 30, 20, 20, 0.9f),
        box(0, 0, nan, 10, 0.9995f),  box(3e9f, 30, 20, 20, 0.8f), box(-3e9f, 0, inf, 1, 0.6f),
        box(5, 5, 10, 10, nan),       box(40, 30, 20, 20, 0.9995f)};
    const tolm_internal::CenterDetectionComparer centre;
    const tolm_internal::CenterAndScoreDetectionComparer centreAndScore;
    const tolm_internal::SizeDetectionComparer size;
    for (const tolm::IDetectionComparer* comparer :
         std::vector<const tolm::IDetectionComparer*>{&centre, &centreAndScore, &size}) {
        expectStrictWeakOrder(*comparer, items);
    }

    // NaN scores rank after every number.
    std::vector<Detection> ranked = items;
    std::sort(ranked.begin(), ranked.end(), [&](const Detection& a, const Detection& b) {
        return centreAndScore.compare(image(), a, b);
    });
    // Exactly two items have a NaN score, so they must fill the last two places; the item with a
    // NaN coordinate has a normal score.
    EXPECT_TRUE(std::isnan(ranked.back().score));
    EXPECT_TRUE(std::isnan(ranked[ranked.size() - 2].score));
}

TEST(Landmarks, ConvertRoundsEyeMeansAndCopiesTheOtherPoints) {
    struct Case {
        float eyeValue;  // every coordinate of all twelve eye points
        float expected;
    };
    // The values fit adding 0.5 and then truncating toward zero: 10.49 becomes 10.99 and then 10,
    // and -2.6 becomes -2.1 and then -2. std::round would give -3 for both negative cases.
    const Case cases[] = {{10.5f, 11.0f}, {10.49f, 10.0f}, {2.4f, 2.0f},
                          {0.0f, 0.0f},   {-2.6f, -2.0f},  {-2.5f, -2.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eyeValue);
        tolm::Landmarks68 points;
        // Each point encodes its own index, so the expected (133, 233.25) shows that point 33 was
        // taken, and the .25 shows that it was not rounded.
        for (uint32_t i = 0; i < 68; ++i) points.landmarks[i] = {100.0f + i, 200.25f + i};
        // Overwrites both eyes, points 36 to 41 and 42 to 47, with one value, so each mean equals
        // that value.
        for (uint32_t i = 36; i < 48; ++i) points.landmarks[i] = {c.eyeValue, c.eyeValue};
        const tolm::Landmarks5 five = tolm::convert(points);
        EXPECT_EQ(five.landmarks[0], tolm::Point2f(c.expected, c.expected));
        EXPECT_EQ(five.landmarks[1], tolm::Point2f(c.expected, c.expected));
        EXPECT_EQ(five.landmarks[2], tolm::Point2f(133.0f, 233.25f));
        EXPECT_EQ(five.landmarks[3], tolm::Point2f(148.0f, 248.25f));
        EXPECT_EQ(five.landmarks[4], tolm::Point2f(154.0f, 254.25f));
    }

    // Each eye is the mean of its own six points, x and y separately.
    tolm::Landmarks68 points;
    const float leftX[6] = {10, 11, 12, 13, 14, 15};  // mean 12.5 -> 13
    // The eyes get different values, and only one axis varies in each, so mixing up eyes or axes
    // would change the results.
    for (uint32_t i = 0; i < 6; ++i) {
        points.landmarks[36 + i] = {leftX[i], 4.0f};
        points.landmarks[42 + i] = {30.0f, 7.0f + i};  // mean 9.5 -> 10
    }
    const tolm::Landmarks5 five = tolm::convert(points);
    EXPECT_EQ(five.landmarks[0], tolm::Point2f(13.0f, 4.0f));
    EXPECT_EQ(five.landmarks[1], tolm::Point2f(30.0f, 10.0f));
}

}  // namespace
