/*
 * Tests how an image pyramid is sized and filled. Tables of widths and heights pin the number of
 * levels and the truncation of sizes, including ratios outside the accepted range and minimum
 * widths that allow no level. The content tests rebuild a level by hand with GaussianSmoothing
 * followed by imresize and demand exactly equal values. ConstructPyramid derives the level count
 * from a minimum width, while ConstructPyramidLevels takes the count directly; either can be
 * called again on the same object.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "FlowTestUtil.h"
#include "OpticalFlow/GaussianPyramid.h"

namespace {

// The loop is bounded by levelCount, so a pyramid without levels gives an empty list and its null
// levels pointer is not read.
std::vector<int> widths(const GaussianPyramid& pyramid) {
    std::vector<int> out;
    for (int i = 0; i < pyramid.levelCount; ++i) out.push_back(pyramid.levels[i].width);
    return out;
}

std::vector<int> heights(const GaussianPyramid& pyramid) {
    std::vector<int> out;
    for (int i = 0; i < pyramid.levelCount; ++i) out.push_back(pyramid.levels[i].height);
    return out;
}

// The count is the truncated log(minWidth / width) / log(ratio) and includes level 0. For 96, 20
// and 0.75 that is 5.45, so 5 levels down to width 30, although a sixth would still be about 22
// wide.
TEST(FlowPyramid, LevelCountsAndSizes) {
    struct Case {
        const char* name;
        int width, height;
        double ratio;
        int minWidth;
        std::vector<int> widths, heights;
    };
    // Sizes are truncated: 96 * 0.75^3 = 40.5 becomes 40. An accepted ratio of 1.0 would never
    // shrink the image, and the cases show that ratios out of range behave as 0.75.
    const std::vector<int> liveness = {96, 72, 54, 40, 30};
    const Case cases[] = {
        // The flow liveness configuration: 1.0 is outside the accepted range.
        {"ratioOneAsThreeQuarters", 96, 96, 1.0, 20, liveness, liveness},
        {"ratioBelowRange", 96, 96, 0.3, 20, liveness, liveness},
        {"ratioAboveRange", 96, 96, 0.99, 20, liveness, liveness},
        // log(20/96)/log(0.4) = 1.71; 0.4 itself is accepted.
        {"lowerBoundKept", 96, 96, 0.4, 20, {96}, {96}},
        // log(90/96)/log(0.98) = 3.19: widths 94, 92, 90.
        {"upperBoundKept", 96, 96, 0.98, 90, {96, 94, 92}, {96, 94, 92}},
        {"half", 96, 96, 0.5, 20, {96, 48}, {96, 48}},
        // Levels 5 to 9 are made from levels 1 to 5.
        {"deepFromFinerLevels",
         640,
         480,
         0.75,
         30,
         {640, 480, 360, 270, 202, 151, 113, 85, 64, 48},
         {480, 360, 270, 202, 151, 113, 85, 63, 47, 35}},
        {"minWidthEqualsWidth", 96, 96, 0.75, 96, {}, {}},
        {"minWidthAboveOneLevel", 96, 96, 0.75, 73, {}, {}},
        {"oneLevel", 96, 96, 0.75, 72, {96}, {96}},
        // No lower limit: down to a width of one pixel, 15 levels.
        {"minWidthZero",
         96,
         96,
         0.75,
         0,
         {96, 72, 54, 40, 30, 22, 17, 12, 9, 7, 5, 4, 3, 2, 1},
         {96, 72, 54, 40, 30, 22, 17, 12, 9, 7, 5, 4, 3, 2, 1}},
        {"minWidthNegative", 9, 4, 0.5, INT_MIN, {9, 4, 2}, {4, 2, 1}},
        {"emptyImage", 0, 0, 0.75, 20, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image<double> image = flowtest::patternImage(c.width, c.height);
        GaussianPyramid pyramid;
        pyramid.ConstructPyramid(image, c.ratio, c.minWidth);
        EXPECT_EQ(widths(pyramid), c.widths);
        EXPECT_EQ(heights(pyramid), c.heights);
        for (int i = 0; i < pyramid.levelCount; ++i)
            EXPECT_EQ(pyramid.levels[i].channels, image.channels);
    }
}

// Level 0 keeps the type and channel order of the input, while level 1 has both back at 0 because
// resizing resets them. Widths 16 and 8 at ratio 0.75 give 2.41, hence two levels.
TEST(FlowPyramid, LevelZeroCopiesAndFirstLevelIsOnlyResized) {
    Image<double> image = flowtest::patternImage(16, 12);
    image.imageType = 1;
    image.channelOrder = 1;
    GaussianPyramid pyramid;
    pyramid.ConstructPyramid(image, 0.75, 8);
    ASSERT_EQ(pyramid.levelCount, 2);
    EXPECT_EQ(flowtest::values(pyramid.levels[0]), flowtest::values(image));
    EXPECT_EQ(pyramid.levels[0].channelOrder, 1);
    EXPECT_EQ(pyramid.levels[0].imageType, 1);
    EXPECT_EQ(pyramid.levels[1].channelOrder, 0);
    EXPECT_EQ(pyramid.levels[1].imageType, 0);
    // sigma 1/3 gives half-width 0: a plain resize by 0.75.
    Image<double> resized = image;
    ASSERT_TRUE(resized.imresize(0.75));
    EXPECT_EQ(flowtest::values(pyramid.levels[1]), flowtest::values(resized));
}

TEST(FlowPyramid, SmoothsBeforeShrinking) {
    // Ratio 0.5: level 1 is the input smoothed at sigma 1 (half-width 3),
    // then halved.
    Image<double> image = flowtest::patternImage(12, 10);
    GaussianPyramid pyramid;
    pyramid.ConstructPyramid(image, 0.5, 3);
    ASSERT_EQ(pyramid.levelCount, 2);
    Image<double> expected;
    image.GaussianSmoothing(expected, 1.0, 3);
    ASSERT_TRUE(expected.imresize(0.5));
    EXPECT_EQ(flowtest::values(pyramid.levels[1]), flowtest::values(expected));

    // Beyond n = trunc(log(0.25) / log(ratio)) levels, level i is level
    // i - n smoothed at baseSigma * n and resized by
    // ratio^i * (input width) / (width of level i - n).
    struct Deep {
        const char* name;
        double ratio;
        int level, finer;
        double sigma;
        int halfWidth;
    };
    // The half-widths here fit three times sigma, truncated: sigma 2 gives 6. For ratio 0.75 the
    // computed sigma lies just below 4/3, so the product stays under 4 and gives 3.
    const Deep deep[] = {
        // baseSigma 1, n 2: level 3 from level 1 at sigma 2, rate 0.125 * 40 / 20.
        {"half", 0.5, 3, 1, 2.0, 6},
        {"halfDeepest", 0.5, 4, 2, 2.0, 6},
        // baseSigma 1/3, n 4: level 5 from level 1 at sigma 4/3, half-width 3.
        {"threeQuarters", 0.75, 5, 1, (1 / 0.75 - 1) * 4, 3},
    };
    const Image<double> input = flowtest::patternImage(40, 36);
    for (const Deep& d : deep) {
        SCOPED_TRACE(d.name);
        GaussianPyramid built;
        // The requested count is level + 1, which makes the level under test the last one built.
        built.ConstructPyramidLevels(input, d.ratio, d.level + 1);
        ASSERT_EQ(built.levelCount, d.level + 1);
        const Image<double>& finer = built.levels[d.finer];
        Image<double> smoothed;
        finer.GaussianSmoothing(smoothed, d.sigma, d.halfWidth);
        // The rate is relative to the finer level, whose width was itself truncated, so it is not
        // simply ratio^n. For threeQuarters it is 0.75^5 * 40 / 30 = 0.316, which takes width 30
        // to 9.
        const double rate = std::pow(d.ratio, d.level) * input.width / finer.width;
        ASSERT_TRUE(smoothed.imresize(rate));
        EXPECT_EQ(built.levels[d.level].width, smoothed.width);
        EXPECT_EQ(built.levels[d.level].height, smoothed.height);
        EXPECT_EQ(flowtest::values(built.levels[d.level]), flowtest::values(smoothed));
    }
}

// Going from five levels to three and then to none on one object shows that old levels do not
// linger. Width 10 halves to 5 and then 2.5, truncated to 2. A count of zero also leaves the
// pointer null.
TEST(FlowPyramid, RebuildingReplacesTheLevels) {
    GaussianPyramid pyramid;
    pyramid.ConstructPyramid(flowtest::patternImage(96, 96), 0.75, 20);
    ASSERT_EQ(pyramid.levelCount, 5);
    pyramid.ConstructPyramidLevels(flowtest::patternImage(10, 10), 0.5, 3);
    EXPECT_EQ(widths(pyramid), (std::vector<int>{10, 5, 2}));
    pyramid.ConstructPyramidLevels(flowtest::patternImage(10, 10), 0.5, 0);
    EXPECT_EQ(pyramid.levelCount, 0);
    EXPECT_EQ(pyramid.levels, nullptr);
}

}  // namespace
