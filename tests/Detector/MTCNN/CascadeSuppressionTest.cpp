/*
 * Checks how overlapping candidates are thinned out, first through nms itself and then through the
 * two steps that add their own filters, suppressLevel and mergeCandidates. nms reports survivors
 * through a callback, best score first, and `kept` records those indices so that a test can
 * compare both choice and order. Sizes are inclusive throughout: a box from 0 to 9 is 10 wide. The
 * callback may also change the boxes while nms is running, and one test fixes what that does.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Detector/MTCNN/CascadeSteps.h"
#include "Detector/MTCNN/CascadeTestUtil.h"
#include "Detector/MTCNN/NMS.h"

namespace {

using mtcnn_test::box;

using mtcnn::NMSMode;
using mtcnn::ProposalBoundbox;

// The indices refer to positions in `boxes`, not to ranks, so {1, 0} means that the second box was
// the better one.
template <NMSMode Mode>
std::vector<std::size_t> kept(const std::vector<ProposalBoundbox>& boxes, float threshold) {
    std::vector<std::size_t> order;
    mtcnn::nms<Mode>(boxes, threshold, [&](std::size_t i) { order.push_back(i); });
    return order;
}

TEST(CascadeSuppression, DropsOnlyOverlapsStrictlyAboveTheThreshold) {
    // Inclusive areas: 10 x 10 = 100 and 7 x 10 = 70 inside it, so the union
    // overlap is exactly 0.7 and the minimum overlap is 1.
    const std::vector<ProposalBoundbox> boxes = {box(0, 0, 6, 9, 0.8f), box(0, 0, 9, 9, 0.9f)};
    const struct {
        NMSMode mode;
        float threshold;
        std::vector<std::size_t> expect;
    } cases[] = {
        {NMSMode::Union, 0.7f, {1, 0}},
        {NMSMode::Union, 0.69999f, {1}},
        {NMSMode::Minimum, 0.7f, {1}},
        {NMSMode::Minimum, 1.f, {1, 0}},
    };
    for (const auto& c : cases) {
        // The mode is a template argument, so a mode from the table has to be turned into one of
        // two instantiations here.
        const auto got = c.mode == NMSMode::Union ? kept<NMSMode::Union>(boxes, c.threshold)
                                                  : kept<NMSMode::Minimum>(boxes, c.threshold);
        EXPECT_EQ(got, c.expect) << "mode " << static_cast<int>(c.mode) << " at " << c.threshold;
    }
}

TEST(CascadeSuppression, MinimumModeDropsASmallBoxInsideABetterLargeOne) {
    const std::vector<ProposalBoundbox> boxes = {box(10, 10, 19, 19, 0.5f),
                                                 box(0, 0, 99, 99, 0.9f)};
    // The small box covers 100 of 10000 pixels, a union overlap of 0.01, but it lies wholly
    // inside, so its minimum overlap is 1.
    EXPECT_EQ(kept<NMSMode::Union>(boxes, 0.7f), (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(kept<NMSMode::Minimum>(boxes, 0.7f), (std::vector<std::size_t>{1}));
}

TEST(CascadeSuppression, KeepsInScoreOrderAndLeavesTheRestInTheirOrder) {
    // Disjoint boxes are all kept, best first; box 4 overlaps box 1 and goes.
    const std::vector<ProposalBoundbox> boxes = {
        box(0, 0, 9, 9, 0.2f),   box(20, 0, 29, 9, 0.9f), box(40, 0, 49, 9, 0.5f),
        box(60, 0, 69, 9, 0.7f), box(21, 0, 30, 9, 0.8f),
    };
    // Boxes 1 and 4 share 9 x 10 = 90 pixels of a union of 110, an overlap of 0.82, so box 4 goes
    // despite having the second best score.
    EXPECT_EQ(kept<NMSMode::Union>(boxes, 0.5f), (std::vector<std::size_t>{1, 3, 2, 0}));
    EXPECT_TRUE(kept<NMSMode::Union>({}, 0.5f).empty());
}

TEST(CascadeSuppression, HeadAreaIsReadBeforeTheCallbackAndItsBoxAfter) {
    std::vector<ProposalBoundbox> boxes = {box(0, 0, 9, 9, 0.9f), box(0, 0, 9, 9, 0.5f)};
    std::vector<std::size_t> order;
    // Moving the head away before the intersections are taken spares its twin.
    mtcnn::nms<NMSMode::Union>(boxes, 0.5f, [&](std::size_t i) {
        order.push_back(i);
        // nms works on the caller's vector, so this edit is visible to it. Without the move the
        // twins overlap fully and box 1 would be dropped.
        if (i == 0) boxes[0] = box(100, 100, 109, 109, 0.9f);
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));
}

TEST(CascadeSuppression, LevelFilterDropsWildOffsetsButTheirBoxStillSuppresses) {
    std::vector<ProposalBoundbox> level = {box(0, 0, 11, 11, 0.9f), box(1, 0, 12, 11, 0.8f),
                                           box(50, 50, 61, 61, 0.7f), box(80, 80, 91, 91, 0.6f)};
    level[0].regression[0] = 4096.5f;  // beyond the maximum image size
    level[2].regression[1] = -4096.f;  // on the bound: kept
    std::vector<ProposalBoundbox> out;
    mtcnn::suppressLevel(level, 4096, out);
    // Box 0 beats box 1, which overlaps it by 132 / 156 = 0.85, and is then left out itself for
    // its offset. Boxes 2 and 3 remain.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].x1, 50.f);
    EXPECT_EQ(out[1].x1, 80.f);
}

TEST(CascadeMerge, RegressesSquaresBoundsAndTilesEachKeptCandidate) {
    std::vector<ProposalBoundbox> candidates = {
        box(101, 0, 150, 49, 0.9f),    // squared x2 = 150 = 1.5 W: output
        box(102, 60, 151, 109, 0.8f),  // x2 = 151: not output...
        box(103, 60, 152, 109, 0.7f),  // ...but still suppresses this one
        box(10, 10, 29, 49, 0.6f),     // regressed, then squared
    };
    // Box 3 is 20 x 40, so the offsets give x1 = 10 + 2, y1 = 10 - 2, x2 = 29 and y2 = 49 + 10.
    // The result is 17 wide and 51 high; squaring to side 51 around x = 20.5 yields -5 to 46.
    const float offsets[4] = {0.1f, -0.05f, 0.f, 0.25f};
    std::copy_n(offsets, 4, candidates[3].regression);
    candidates[3].sourceIndex = 7;
    std::vector<ProposalBoundbox> out;
    std::vector<mtcnn::Tile> tiles;
    mtcnn::mergeCandidates(candidates, 100, 100, out, tiles);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(out[0].x2, 150.f);
    EXPECT_EQ(out[1].x1, -5.f);
    EXPECT_EQ(out[1].y1, 8.f);
    EXPECT_EQ(out[1].x2, 46.f);
    EXPECT_EQ(out[1].y2, 59.f);
    EXPECT_EQ(out[1].score, 0.6f);
    // The offsets travel along unchanged, although they have already been applied to the corners.
    EXPECT_EQ(out[1].regression[3], 0.25f);
    EXPECT_EQ(out[1].sourceIndex, 7);
    // Five columns lie left of the image, so the picture starts at column 5 of a tile that is 46 +
    // 5 + 1 = 52 wide.
    EXPECT_EQ(tiles[1].dstLeft, 5);
    EXPECT_EQ(tiles[1].width, 52);
    EXPECT_EQ(tiles[0].srcRight, 99);
}

}  // namespace
