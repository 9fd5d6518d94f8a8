/*
 * Feeds hand-made network outputs to the decoding steps of the cascade and checks the boxes,
 * scores and landmarks that come out. No network runs: each test fills flat float arrays in the
 * layout a stage would produce and passes them as views. The tests follow the order of the
 * cascade, from first-layer windows through the second and third layers and the final assembly to
 * the 68-point layer. They also pin the failure rule that a short or rejected output leaves the
 * caller's lists as they were.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Detector/MTCNN/CascadeSteps.h"
#include "Detector/MTCNN/CascadeTestUtil.h"

namespace {

using mtcnn_test::box;

using mtcnn::Description;
using mtcnn::FloatView;
using mtcnn::ProposalBoundbox;

// The view holds only a pointer and a length, so the vector must outlive it and must not be
// resized while it is in use.
FloatView view(const std::vector<float>& v) { return {v.data(), v.size()}; }

void expectCorners(const ProposalBoundbox& b, float x1, float y1, float x2, float y2) {
    EXPECT_FLOAT_EQ(b.x1, x1);
    EXPECT_FLOAT_EQ(b.y1, y1);
    EXPECT_FLOAT_EQ(b.x2, x2);
    EXPECT_FLOAT_EQ(b.y2, y2);
}

TEST(CascadeProposals, CellsMapToWindowsOfTheLevelAndThresholdIsInclusive) {
    // 2 rows x 3 columns; channel 0 is the background score and is ignored.
    const int rows = 2, cols = 3, plane = rows * cols;
    // Values are stored plane by plane: channel c of cell (row, column) sits at c * plane + row *
    // cols + column. With a plane of 6, the face score of cell (1, 2) is at 6 + 5 = 11.
    std::vector<float> scores(2 * plane, 0.f);
    std::vector<float> regressions(4 * plane, 0.f);
    scores[0] = 1.f;               // background only
    scores[plane + 0] = 0.6f;      // (0, 0): equal to the threshold
    scores[plane + 1] = 0.9f;      // (0, 1)
    scores[plane + 2] = 0.59999f;  // (0, 2): below
    scores[plane + 5] = 0.7f;      // (1, 2)
    for (int k = 0; k < 4; ++k) regressions[k * plane + 1] = 0.1f * (k + 1);

    std::vector<ProposalBoundbox> out(1);  // appended after what is there
    ASSERT_TRUE(
        mtcnn::decodeFirstLayer(view(scores), view(regressions), rows, cols, 0.6f, 0.6f, out));
    // One element was there already and three cells reach 0.6, so the new boxes start at index 1,
    // in row order.
    ASSERT_EQ(out.size(), 4u);
    // A cell covers 12 pixels at stride 2, and its corners are divided by the scale and floored:
    // x1 = (2 * column + 1) / scale, x2 = (2 * column + 12) / scale. Cell (0, 0) gives 1 / 0.6 =
    // 1.67 -> 1 and 12 / 0.6 = 20.
    expectCorners(out[1], 1, 1, 20, 20);
    EXPECT_EQ(out[1].score, 0.6f);
    expectCorners(out[2], 5, 1, 23, 20);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(out[2].regression[k], 0.1f * (k + 1));
    expectCorners(out[3], 8, 5, 26, 23);  // (1, 2): floor(5/0.6), floor(3/0.6), ...

    // Second level with scale factor 0.73.
    std::vector<ProposalBoundbox> second;
    ASSERT_TRUE(mtcnn::decodeFirstLayer(view(scores), view(regressions), rows, cols, 0.6f * 0.73f,
                                       0.6f, second));
    // The scale is now 0.438: 1 / 0.438 = 2.28 -> 2 and 12 / 0.438 = 27.4 -> 27. The threshold is
    // passed separately and stays at 0.6.
    expectCorners(second[0], 2, 2, 27, 27);

    // Outputs shorter than their shape are refused, nothing appended.
    std::vector<float> shortRegressions(4 * plane - 1, 0.f);
    std::vector<ProposalBoundbox> none;
    EXPECT_FALSE(
        mtcnn::decodeFirstLayer(view(scores), view(shortRegressions), rows, cols, 0.6f, 0.6f, none));
    EXPECT_TRUE(none.empty());
}

TEST(CascadeSecondStage, SurvivorsKeepTheirBoxAndTakeNewScoreAndOffsets) {
    std::vector<ProposalBoundbox> candidates = {box(0, 0, 23, 23, 0.9f), box(30, 0, 53, 23, 0.8f),
                                                box(60, 0, 83, 23, 0.7f)};
    candidates[2].sourceIndex = 4;
    // Pairs of background and face score, one pair per candidate. The face scores are 0.5, 0.69
    // and 0.7, so only candidate 2 reaches the inclusive threshold of 0.7.
    const std::vector<float> scores = {0.f, 0.5f, 0.f, 0.69f, 0.f, 0.7f};
    std::vector<float> offsets(12);
    for (int i = 0; i < 12; ++i) offsets[i] = 0.01f * i;

    auto list = candidates;
    EXPECT_EQ(mtcnn::decodeSecondLayer(view(scores), view(offsets), 0.7f, list), mtcnn::Ok);
    ASSERT_EQ(list.size(), 1u);
    expectCorners(list[0], 60, 0, 83, 23);
    EXPECT_EQ(list[0].score, 0.7f);
    EXPECT_EQ(list[0].sourceIndex, 4);
    // The survivor moved to the front of the list but must keep the offsets of its old position:
    // candidate 2 owns values 8 to 11, that is 0.08 to 0.11.
    EXPECT_FLOAT_EQ(list[0].regression[0], 0.08f);
    EXPECT_FLOAT_EQ(list[0].regression[3], 0.11f);

    list = candidates;
    EXPECT_EQ(mtcnn::decodeSecondLayer(view(scores), view(offsets), 0.71f, list), mtcnn::NoFaces);
    // When nobody passes, the list keeps its candidates and their old scores instead of being
    // emptied.
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].score, 0.9f);

    const std::vector<float> shortScores = {0.f, 1.f};
    // Three candidates need six score values. With two the call fails before it touches the list,
    // even though the first pair would pass.
    EXPECT_EQ(mtcnn::decodeSecondLayer(view(shortScores), view(offsets), 0.7f, list),
              mtcnn::PlanExecutionFailed);
    EXPECT_EQ(list.size(), 3u);
}

TEST(CascadeThirdStage, RefinesBoxesAndPlacesLandmarksOnTheInputBox) {
    const std::vector<ProposalBoundbox> input = {box(10, 20, 57, 67), box(0, 0, 47, 47)};
    const std::vector<float> scores = {0.f, 0.8f, 0.f, 0.1f};
    // Offsets are fractions of the inclusive box size, 57 - 10 + 1 = 48. Box 0 becomes x1 = 10 +
    // 4.8, y1 = 20, x2 = 57 - 4.8 and y2 = 67 + 24 = 91.
    const std::vector<float> offsets = {0.1f, 0.f, -0.1f, 0.5f, 0.f, 0.f, 0.f, 0.f};
    std::vector<float> landmarks(20, 0.f);
    landmarks[1] = 0.5f;  // x of point 1
    landmarks[9] = 1.f;   // y of point 4
    const std::vector<float> aux = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<float> angles = {0.5f, -1.f, 0.25f, 0, 0, 0};
    const std::vector<uint32_t> codes = {42u, 7u};

    for (bool extras : {false, true}) {
        mtcnn::ThirdLayerOutputs o;
        o.scores = view(scores);
        o.offsets = view(offsets);
        o.landmarks = view(landmarks);
        o.hasExtras = extras;
        if (extras) {
            o.auxiliary = view(aux);
            o.angles = view(angles);
            o.auxiliaryCode = {codes.data(), codes.size()};
        }
        auto list = input;
        std::vector<Description> descriptions(1);  // appended to
        ASSERT_EQ(mtcnn::decodeThirdLayer(o, 0.8f, list, descriptions), mtcnn::Ok);
        ASSERT_EQ(list.size(), 1u);
        ASSERT_EQ(descriptions.size(), 2u);
        // w = h = 48
        expectCorners(list[0], 14.8f, 20.f, 52.2f, 91.f);
        EXPECT_EQ(list[0].score, 0.8f);
        const Description& d = descriptions[1];
        EXPECT_EQ(d.x[0], 9);   // fraction 0 gives x1 - 1
        // Landmarks use the corners from before the refinement: starting from the refined x1 of
        // 14.8 would not give 33.
        EXPECT_EQ(d.x[1], 33);  // 10 + 24 - 1
        EXPECT_EQ(d.y[0], 19);
        EXPECT_EQ(d.y[4], 67);  // 20 + 48 - 1
        EXPECT_EQ(d.auxiliary[3], extras ? 4.f : 0.f);
        // The network's angle is a fraction of 90 degrees, so 0.5 becomes 45 and -1 becomes -90.
        // Without the extras these fields stay zero.
        EXPECT_EQ(d.angles[0], extras ? 45.f : 0.f);
        EXPECT_EQ(d.angles[1], extras ? -90.f : 0.f);
        EXPECT_EQ(d.auxiliaryCode, extras ? 42u : 0u);
    }

    mtcnn::ThirdLayerOutputs o;
    o.scores = view(scores);
    o.offsets = view(offsets);
    // Two boxes need 20 landmark values, so 19 must be refused although only box 0 would pass the
    // threshold.
    o.landmarks = FloatView{landmarks.data(), 19};
    auto list = input;
    std::vector<Description> descriptions;
    EXPECT_EQ(mtcnn::decodeThirdLayer(o, 0.8f, list, descriptions), mtcnn::PlanExecutionFailed);
    o.landmarks = view(landmarks);
    EXPECT_EQ(mtcnn::decodeThirdLayer(o, 0.9f, list, descriptions), mtcnn::NoFaces);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(descriptions.empty());
}

TEST(CascadeAssembly, ClampsScalesBackAndSquaresForTheFourthNetwork) {
    // Working image 100 x 50 scaled back by 2 and 3; the second box lies inside
    // the first and goes in minimum mode.
    mtcnn::WorkingSize size;
    size.width = 100;
    size.height = 50;
    size.scaleX = 2.f;
    size.scaleY = 3.f;
    const std::vector<ProposalBoundbox> boxes = {box(-4.5f, 10.f, 110.f, 30.f, 0.9f),
                                                 box(0.f, 12.f, 20.f, 28.f, 0.95f),
                                                 box(60.f, 0.f, 99.f, 49.f, 0.5f)};
    // Entry i describes box i, so the two lists must keep the same order and length. Box 1 wins on
    // score and its landmark (7, 13) comes out as (7 * 2, 13 * 3) = (14, 39).
    std::vector<Description> descriptions(3);
    descriptions[0].x[2] = 120;
    descriptions[0].y[2] = -3;
    descriptions[0].auxiliaryCode = 9;
    descriptions[1].x[0] = 7;
    descriptions[1].y[0] = 13;
    descriptions[1].angles[2] = 30.f;

    auto list = boxes;
    std::vector<mtcnn::Detection> out(1);  // appended to
    std::vector<ProposalBoundbox> fourthBoxes;
    std::vector<mtcnn::Tile> fourthTiles;
    mtcnn::assembleDetections(list, descriptions, false, size, out, fourthBoxes, fourthTiles);
    ASSERT_EQ(out.size(), 3u);  // boxes 1 and 2; box 0 holds box 1 wholly
    const mtcnn::Detection& a = out[1];
    EXPECT_EQ(a.x1, 0);
    EXPECT_EQ(a.y1, 36);
    EXPECT_EQ(a.x2, 40);
    EXPECT_EQ(a.y2, 84);
    EXPECT_EQ(a.landmarks.x[0], 14);
    EXPECT_EQ(a.landmarks.y[0], 39);
    EXPECT_EQ(a.angles[2], 30.f);
    EXPECT_EQ(a.score, 0.95f);
    EXPECT_FALSE(a.landmarks68.has_value());
    const mtcnn::Detection& b = out[2];
    EXPECT_EQ(b.x2, 198);  // 99 * 2
    EXPECT_EQ(b.y2, 147);  // 49 * 3
    ASSERT_EQ(fourthBoxes.size(), 2u);
    expectCorners(fourthBoxes[0], 0.f, 10.f, 20.f, 30.f);  // square of side 20 around box 1
    // Box 2 is 39 wide and 49 high, so the square has side 49 around the centre x of 79.5: 55 to
    // 104. It may leave the working image, as the tile records which part is visible.
    expectCorners(fourthBoxes[1], 55.f, 0.f, 104.f, 49.f);
    EXPECT_EQ(fourthTiles[1].width, 50);
    // The square spans 104 - 55 + 1 = 50 columns, of which the last five lie beyond column 99, so
    // the last filled column is 49 - 5 = 44.
    EXPECT_EQ(fourthTiles[1].dstRight, 44);  // against the working width

    // With a fourth network each box first moves down by 8 % of its height.
    list = boxes;
    out.clear();
    fourthBoxes.clear();
    fourthTiles.clear();
    mtcnn::assembleDetections(list, descriptions, true, size, out, fourthBoxes, fourthTiles);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(list[1].y1, 12.f + 0.08f * 16.f);
    // The bottom edge is moved after the top, by 8 % of the height that is left: 28 - 13.28 =
    // 14.72 gives 29.1776, not the 29.28 of an even shift. Swapping the two updates would change
    // the result.
    EXPECT_FLOAT_EQ(list[1].y2, 28.f + 0.08f * (28.f - list[1].y1));
    EXPECT_EQ(out[0].y1, 39);  // trunc(13.28) * 3
    // Truncation comes before the scaling back: 3.92 * 3 = 11.76 would otherwise give 11.
    EXPECT_EQ(out[1].y1, 9);   // 0 + 0.08 * 49 = 3.92 -> 3 * 3
}

TEST(CascadeFourthStage, FractionsMapOntoTheInclusiveBox) {
    const std::vector<ProposalBoundbox> boxes = {box(0, 0, 9, 9), box(10, 20, 29, 59)};
    // Each box owns 136 values, 68 x and then 68 y, so the y of point 67 in slot 1 is at 136 + 68
    // + 67 = 271.
    std::vector<float> output(2 * 136, 0.f);
    output[136 + 0] = 0.5f;       // box 1, x of point 0
    output[136 + 68 + 67] = 1.f;  // box 1, y of point 67
    std::vector<mtcnn::Landmarks68> out;
    ASSERT_TRUE(mtcnn::decodeFourthLayer(view(output), boxes, out, 0, 2));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].x[0], 20);  // 0.5 * 20 + 10
    EXPECT_EQ(out[1].x[1], 10);
    // Unlike the third stage, nothing is subtracted, so a fraction of 1 lands one past the
    // inclusive edge at 59.
    EXPECT_EQ(out[1].y[67], 60);  // 1 * 40 + 20
    // A sub-range reads its first slot for its first box.
    std::vector<mtcnn::Landmarks68> tail;
    ASSERT_TRUE(mtcnn::decodeFourthLayer(view(output), boxes, tail, 1, 2));
    // Slot 0 holds only zeros, so the point falls on the left edge of box 1. Reading slot 1 would
    // give 20.
    EXPECT_EQ(tail[0].x[0], 10);
    EXPECT_FALSE(mtcnn::decodeFourthLayer(FloatView{output.data(), 135}, boxes, tail, 0, 1));
    EXPECT_EQ(tail.size(), 1u);
}

}  // namespace
