/*
 * Checks the arithmetic beneath the cascade with numbers worked out by hand and without running a
 * network. The tests follow an image on its way: reduction to a maximum size, the pyramid of
 * levels with its memory estimate, the cutting of tiles, then the moving, squaring and bounding of
 * boxes. Box corners are inclusive, so tiles and regression count a side as x2 - x1 + 1, whereas
 * squaring uses the plain difference x2 - x1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Detector/MTCNN/CascadeTestUtil.h"
#include "Detector/MTCNN/Geometry.h"

namespace {

using mtcnn_test::box;

using mtcnn::ProposalBoundbox;
using mtcnn::Rectangle;
using mtcnn::Tile;

// The input size and maximum, followed by the expected size and whether any reduction took place.
struct SizeCase {
    int w, h, max;
    int expectW, expectH;
    bool reduced;
};

TEST(CascadeSizeStep, ReducesLongSideToMaximumKeepingAspectRoundedUp) {
    // In the case 5000 x 10000 the width bound first gives 4096 x 8192, and the height bound then
    // halves this to 2048 x 4096.
    const SizeCase cases[] = {
        {640, 480, 4096, 640, 480, false},     {4096, 4096, 4096, 4096, 4096, false},
        {5000, 3000, 4096, 4096, 2458, true},  // 2457.6 rounded up
        {3000, 5000, 4096, 2458, 4096, true},  {4097, 4097, 4096, 4096, 4096, true},
        {5000, 10000, 4096, 2048, 4096, true},  // width first, then the height bound wins
        {100, 50, 64, 64, 32, true},
    };
    for (const SizeCase& c : cases) {
        const mtcnn::WorkingSize s = mtcnn::workingSize(c.w, c.h, c.max);
        EXPECT_EQ(s.width, c.expectW) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.expectH) << c.w << "x" << c.h;
        EXPECT_EQ(s.reduced, c.reduced) << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(s.scaleX, static_cast<float>(c.w) / static_cast<float>(c.expectW));
        EXPECT_FLOAT_EQ(s.scaleY, static_cast<float>(c.h) / static_cast<float>(c.expectH));
    }
    // Rounding up makes the two scales differ slightly, about 1.2207 across and 1.2205 down, so
    // each axis needs its own factor when boxes are mapped back.
    const mtcnn::WorkingSize big = mtcnn::workingSize(5000, 3000, 4096);
    EXPECT_EQ(big.scaleX, 5000.f / 4096.f);
    EXPECT_EQ(big.scaleY, 3000.f / 2458.f);
}

TEST(CascadePyramid, LevelSizesComeFromTheWorkingSizeAndTheRunningScale) {
    const auto levels = mtcnn::pyramidLevels(640, 480, 20, 0.73f);
    // The first scale is 12 / 20 = 0.6 and the short side starts at 288. After ten steps of 0.73
    // it is about 12.4 and still counts; the eleventh would give about 9, so eleven levels remain.
    ASSERT_EQ(levels.size(), 11u);
    EXPECT_EQ(levels[0].width, 384);
    EXPECT_EQ(levels[0].height, 288);
    EXPECT_FLOAT_EQ(levels[0].scale, 0.6f);
    EXPECT_EQ(levels[1].width, 281);  // ceil(280.32)
    EXPECT_EQ(levels[1].height, 211);
    EXPECT_FLOAT_EQ(levels[1].scale, 0.6f * 0.73f);
    for (const auto& level : levels) EXPECT_GE(std::min(level.width, level.height), 12);

    EXPECT_EQ(mtcnn::pyramidLevels(1920, 1080, 20, 0.73f).size(), 13u);
    EXPECT_EQ(mtcnn::pyramidLevels(20, 20, 20, 0.73f).size(), 1u);  // b = 12 exactly
    // 19 * 0.6 = 11.4 is below 12 although it would round up to 12, so the end of the pyramid is
    // judged on the unrounded side.
    EXPECT_TRUE(mtcnn::pyramidLevels(100, 19, 20, 0.73f).empty());
}

TEST(CascadePyramid, SettingsThatWouldNeverEndGiveNoLevels) {
    const struct {
        int minSize;
        float factor;
    } cases[] = {
        {20, 1.f},
        {20, 1.5f},
        {20, 0.f},
        {20, -0.5f},
        {20, std::numeric_limits<float>::quiet_NaN()},
        {20, std::numeric_limits<float>::infinity()},
        {0, 0.73f},
        {-20, 0.73f},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(mtcnn::pyramidSettingsValid(c.minSize, c.factor))
            << c.minSize << " " << c.factor;
        EXPECT_TRUE(mtcnn::pyramidLevels(640, 480, c.minSize, c.factor).empty());
        // Settings without a valid pyramid yield the largest possible estimate and not 0, so they
        // never look cheap to a memory limit.
        EXPECT_EQ(mtcnn::approxMemoryUsage(640, 480, 1, c.minSize, c.factor, 0),
                  std::numeric_limits<uint32_t>::max());
    }
    EXPECT_TRUE(mtcnn::pyramidSettingsValid(20, 0.709f));
}

TEST(CascadeMemoryEstimate, MatchesKnownSizesAndSaturates) {
    // A fourth network adds its side squared times 96 to the estimate: 2457600 for a side of 160
    // and 884736 for 96. A sum too large for 32 bits stops at the maximum and does not wrap to a
    // small number.
    const struct {
        int w, h, elementSize, fourth;
        uint32_t expect;
    } cases[] = {
        {640, 480, 1, 0, 6817332u},
        {1920, 1080, 1, 0, 44373360u},
        {4096, 4096, 1, 0, 356887020u},
        {640, 480, 1, 160, 6817332u + 160u * 160u * 96u},
        {640, 480, 1, 96, 6817332u + 96u * 96u * 96u},
        {640, 480, 4, 0, 6817332u - 640u * 480u * 12u + 640u * 480u * 3u},
        // 16384 x 16384 wraps 32 bits in the input term alone
        {16384, 16384, 1, 0, std::numeric_limits<uint32_t>::max()},
        {60000, 60000, 8, 0, std::numeric_limits<uint32_t>::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mtcnn::approxMemoryUsage(c.w, c.h, c.elementSize, 20, 0.73f, c.fourth), c.expect)
            << c.w << "x" << c.h << " e=" << c.elementSize << " fourth=" << c.fourth;
    }
    // Seven Full-HD estimates exceed the default watermark, six do not.
    const uint64_t fullHd = mtcnn::approxMemoryUsage(1920, 1080, 1, 20, 0.73f, 0);
    // The sums are 266240160 and 310613520, on either side of the limit. A change to the estimate
    // can therefore alter how many detections may run at once.
    EXPECT_LE(6 * fullHd, 268435456u);
    EXPECT_GT(7 * fullHd, 268435456u);
}

struct TileCase {
    Rectangle<int> box;
    int W, H;
    Tile expect;
};

TEST(CascadeTileRule, ClipsEachSideAndPlacesTheVisiblePart) {
    // Each expected tile lists the source corners, the destination corners and the full tile size.
    // For the box from -10 to 9, ten columns lie outside, so source columns 0 to 9 land on 10 to
    // 19 of a tile 20 wide.
    const TileCase cases[] = {
        // wholly inside: a plain crop
        {{5, 6, 14, 20}, 100, 50, {5, 6, 14, 20, 0, 0, 9, 14, 10, 15}},
        // 10 pixels left of the image
        {{-10, 0, 9, 19}, 100, 50, {0, 0, 9, 19, 10, 0, 19, 19, 20, 20}},
        // past the right and bottom edges
        {{90, 40, 109, 59}, 100, 50, {90, 40, 99, 49, 0, 0, 9, 9, 20, 20}},
        // larger than the image on every side: right/bottom use the unclipped left/top
        {{-5, -3, 104, 52}, 100, 50, {0, 0, 99, 49, 5, 3, 104, 52, 110, 56}},
        // visible part a single column
        {{-19, 0, 0, 19}, 100, 50, {0, 0, 0, 19, 19, 0, 19, 19, 20, 20}},
    };
    for (const TileCase& c : cases) {
        const Tile t = mtcnn::makeTile(c.box, c.W, c.H);
        // Laid out as arrays in the same order, so that a failure can name the field by its index.
        const int got[] = {t.srcLeft, t.srcTop,   t.srcRight,  t.srcBottom, t.dstLeft,
                           t.dstTop,  t.dstRight, t.dstBottom, t.width,     t.height};
        const int want[] = {c.expect.srcLeft,   c.expect.srcTop,    c.expect.srcRight,
                            c.expect.srcBottom, c.expect.dstLeft,   c.expect.dstTop,
                            c.expect.dstRight,  c.expect.dstBottom, c.expect.width,
                            c.expect.height};
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(got[k], want[k]) << "field " << k << " of box " << c.box.x1 << "," << c.box.y1
                                       << "," << c.box.x2 << "," << c.box.y2;
        }
    }
    // A float box is truncated before the rule.
    ProposalBoundbox f;
    f.x1 = -9.7f;
    f.y1 = 0.9f;
    f.x2 = 9.9f;
    f.y2 = 19.2f;
    const Tile t = mtcnn::makeTile(f, 100, 50);
    // Truncation goes towards zero: -9.7 becomes -9 and 9.9 becomes 9, a width of 19. Rounding
    // down would start at -10 and give a width of 20 with an offset of 10.
    EXPECT_EQ(t.dstLeft, 9);
    EXPECT_EQ(t.width, 19);
    EXPECT_EQ(t.height, 20);
}

TEST(CascadeBoxes, RegressionUsesInclusiveSizeAndSquaringCentresTheLongSide) {
    ProposalBoundbox b = box(10, 20, 29, 59);  // 20 x 40 inclusive
    const float offsets[4] = {0.1f, -0.05f, 0.f, 0.25f};
    // The sides are 20 and 40, so x1 = 10 + 0.1 * 20, y1 = 20 - 0.05 * 40 and y2 = 59 + 0.25 * 40;
    // x2 has offset 0 and stays.
    mtcnn::applyRegression(b, offsets);
    EXPECT_FLOAT_EQ(b.x1, 12.f);
    EXPECT_FLOAT_EQ(b.y1, 18.f);
    EXPECT_FLOAT_EQ(b.x2, 29.f);
    EXPECT_FLOAT_EQ(b.y2, 69.f);

    // bw = 17, bh = 51: the x side grows by 17 on each half (17 * 2 = 34)
    mtcnn::squareBox(b);
    EXPECT_EQ(b.x1, -5.f);  // floor(12 - 17)
    EXPECT_EQ(b.y1, 18.f);
    EXPECT_EQ(b.x2, 46.f);  // floor(-5 + 51)
    EXPECT_EQ(b.y2, 69.f);

    ProposalBoundbox wide = box(0.5f, 0.25f, 10.5f, 4.25f);  // bw 10, bh 4
    mtcnn::squareBox(wide);
    EXPECT_EQ(wide.x1, 0.f);
    EXPECT_EQ(wide.y1, -3.f);  // floor(0.25 - 3)
    EXPECT_EQ(wide.x2, 10.f);
    EXPECT_EQ(wide.y2, 7.f);  // floor(-2.75 + 10)
}

TEST(CascadeBoxes, BoundAllowsExactlyOneAndAHalfImageSides) {
    // The limits for a 100 x 50 image are 150 across and 75 down, in both directions from 0. A
    // corner exactly on the limit is still accepted.
    EXPECT_FALSE(mtcnn::exceedsBound(box(-150, -75, 150, 75), 100, 50));
    EXPECT_TRUE(mtcnn::exceedsBound(box(0, 0, 150.5f, 10), 100, 50));
    EXPECT_TRUE(mtcnn::exceedsBound(box(-151, 0, 10, 10), 100, 50));
    EXPECT_TRUE(mtcnn::exceedsBound(box(0, -76, 10, 10), 100, 50));
    EXPECT_TRUE(mtcnn::exceedsBound(box(0, 0, 10, 76), 100, 50));
}

TEST(CascadeBoxes, TruncationSaturatesInsteadOfOverflowing) {
    EXPECT_EQ(mtcnn::truncToInt(-1.9), -1);
    // Converting a double outside the range of int is undefined in C++, so the limits have to be
    // applied before the cast. NaN compares false with every limit and needs its own answer, 0.
    EXPECT_EQ(mtcnn::truncToInt(1e20), std::numeric_limits<int>::max());
    EXPECT_EQ(mtcnn::truncToInt(-1e20), std::numeric_limits<int>::min());
    EXPECT_EQ(mtcnn::truncToInt(std::nan("")), 0);
}

}  // namespace
