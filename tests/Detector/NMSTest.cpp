/*
 * Checks non-maximum suppression, which merges overlapping candidates into clusters. Candidates
 * are taken from the highest score down: each one left becomes a head and gathers those whose
 * overlap with it exceeds the threshold. Clusters below a minimum size are dropped, and the
 * aggregations, run in order, build one output from each of the others. A table covers clustering,
 * thresholds and ties by rectangle and score; separate tests cover NaN scores and what happens to
 * image, image size and keypoints.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "Detector/NMS.h"

namespace {

using tolm::FloatRect;
using tolm::Human;
using tolm_internal::FirstAggregation;
using tolm_internal::MeanAggregation;
using HumanNMS = tolm_internal::NMS<Human>;

// Best takes the head of the cluster as it is; Mean averages the rectangles, weighted by score.
enum class Aggregate { Best, Mean };

struct Box {
    FloatRect rect;
    float score;
};

// minCount includes the head, so 1 keeps a candidate that stands alone. keptIndices holds the
// heads' positions in candidates as given, not in score order, with one entry for each output.
struct NmsCase {
    const char* name;  // letters and digits only: the test's name
    std::vector<Box> candidates;
    float threshold;
    uint32_t minCount;
    Aggregate aggregate;
    std::vector<Box> expected;
    std::vector<int32_t> keptIndices;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in place of the raw bytes
// of the struct.
void PrintTo(const NmsCase& c, std::ostream* os) { *os << c.name; }

Human human(const Box& box) {
    Human h;
    h.detection.rect = box.rect;
    h.detection.score = box.score;
    return h;
}

// Sets exactly one aggregation, so each test sees the effect of that one alone.
HumanNMS makeNms(Aggregate aggregate, uint32_t minCount) {
    HumanNMS nms;
    if (aggregate == Aggregate::Best)
        nms.aggregations.push_back(FirstAggregation<Human>());
    else
        nms.aggregations.push_back(MeanAggregation<Human>());
    nms.minCount = minCount;
    return nms;
}

// In MeanWeighsByScore the overlap is 60 / 140, above 0.1, so the two join. The mean x is (0 * 1 +
// 4 * 3) / 4 = 3, while the score stays at the head's 3 and is not averaged. In
// EqualScoresKeepInputOrder the third box overlaps the first by 90 / 110 and joins it.
const NmsCase kCases[] = {
    {"EmptyInput", {}, 0.5f, 1, Aggregate::Best, {}, {}},
    {"SingletonDroppedBelowMinCount", {{{0, 0, 10, 10}, 0.9f}}, 0.5f, 2, Aggregate::Best, {}, {}},
    {"SingletonKeptWithMinCountOne",
     {{{0, 0, 10, 10}, 0.9f}},
     0.5f,
     1,
     Aggregate::Best,
     {{{0, 0, 10, 10}, 0.9f}},
     {0}},
    // IoU of these two is exactly 50 / 100 in float.
    {"IoUEqualToThresholdStaysApart",
     {{{0, 0, 10, 10}, 0.9f}, {{0, 0, 10, 5}, 0.8f}},
     0.5f,
     1,
     Aggregate::Best,
     {{{0, 0, 10, 10}, 0.9f}, {{0, 0, 10, 5}, 0.8f}},
     {0, 1}},
    {"IoUAboveThresholdJoins",
     {{{0, 0, 10, 10}, 0.9f}, {{0, 0, 10, 5}, 0.8f}},
     0.49f,
     2,
     Aggregate::Best,
     {{{0, 0, 10, 10}, 0.9f}},
     {0}},
    // Equal scores: the earlier candidate heads first, apart or together.
    {"EqualScoresKeepInputOrder",
     {{{100, 0, 10, 10}, 0.5f}, {{0, 0, 10, 10}, 0.5f}, {{101, 0, 10, 10}, 0.5f}},
     0.5f,
     1,
     Aggregate::Best,
     {{{100, 0, 10, 10}, 0.5f}, {{0, 0, 10, 10}, 0.5f}},
     {0, 1}},
    // A 0.9, B 0.8 overlapping A (IoU 1/3), C 0.7 overlapping B (1/3) but
    // not A, given in the order C, A, B: one pass makes {A, B}, then C heads
    // its own cluster.
    {"ChainDropsTheTailBelowMinCount",
     {{{10, 0, 10, 10}, 0.7f}, {{0, 0, 10, 10}, 0.9f}, {{5, 0, 10, 10}, 0.8f}},
     0.3f,
     2,
     Aggregate::Best,
     {{{0, 0, 10, 10}, 0.9f}},
     {1}},
    {"ChainKeepsTheTailWithMinCountOne",
     {{{10, 0, 10, 10}, 0.7f}, {{0, 0, 10, 10}, 0.9f}, {{5, 0, 10, 10}, 0.8f}},
     0.3f,
     1,
     Aggregate::Best,
     {{{0, 0, 10, 10}, 0.9f}, {{10, 0, 10, 10}, 0.7f}},
     {1, 0}},
    {"MeanWeighsByScore",
     {{{0, 0, 10, 10}, 1.0f}, {{4, 0, 10, 10}, 3.0f}},
     0.1f,
     2,
     Aggregate::Mean,
     {{{3, 0, 10, 10}, 3.0f}},
     {1}},
    // No weight to divide by: the head's rectangle, score 0.
    {"MeanOfZeroScoresIsTheHead",
     {{{0, 0, 10, 10}, 0.0f}, {{2, 0, 10, 10}, 0.0f}},
     0.1f,
     2,
     Aggregate::Mean,
     {{{0, 0, 10, 10}, 0.0f}},
     {0}},
    // 0 / 0 is NaN, which joins, even for empty boxes far apart.
    {"EmptyBoxesJoin",
     {{{5, 5, 0, 0}, 0.9f}, {{500, 5, 0, 0}, 0.8f}},
     0.5f,
     2,
     Aggregate::Best,
     {{{5, 5, 0, 0}, 0.9f}},
     {0}},
};

class NmsTable : public testing::TestWithParam<NmsCase> {};

TEST_P(NmsTable, ClustersAndAggregates) {
    const NmsCase& c = GetParam();
    std::vector<Human> candidates;
    for (const Box& box : c.candidates) candidates.push_back(human(box));
    // The -7 is no valid index, so it cannot be mistaken for one that was added.
    std::vector<int32_t> kept = {-7};  // appended to, never cleared

    const std::vector<Human> out =
        makeNms(c.aggregate, c.minCount).nms(candidates, c.threshold, &kept);

    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].detection.rect, c.expected[i].rect);
        EXPECT_EQ(out[i].detection.score, c.expected[i].score);
    }
    std::vector<int32_t> expectedKept = {-7};
    expectedKept.insert(expectedKept.end(), c.keptIndices.begin(), c.keptIndices.end());
    EXPECT_EQ(kept, expectedKept);
    // Without an index list the outputs are the same.
    EXPECT_EQ(makeNms(c.aggregate, c.minCount).nms(candidates, c.threshold).size(), out.size());
}

// The case name becomes part of the test's name, so a single row can be run by filter. Names must
// therefore be unique.
INSTANTIATE_TEST_SUITE_P(Table, NmsTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NmsCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(NmsOrder, ANaNScoreRanksBelowEveryNumber) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The boxes are far apart, so each heads its own cluster and the kept indexes show the sorting
    // order alone.
    const std::vector<Human> candidates = {
        human({{0, 0, 10, 10}, nan}), human({{100, 0, 10, 10}, 0.1f}),
        human({{200, 0, 10, 10}, nan}), human({{300, 0, 10, 10}, 0.5f})};
    std::vector<int32_t> kept;
    EXPECT_EQ(makeNms(Aggregate::Best, 1).nms(candidates, 0.5f, &kept).size(), 4u);
    // The numbers come first, 0.5 then 0.1, and the two NaN entries follow in input order. A plain
    // comparison of NaN would give the sort no consistent order.
    EXPECT_EQ(kept, (std::vector<int32_t>{3, 1, 0, 2}));
}

tolm::HumanLandmarks17 keypoints(float base) {
    tolm::HumanLandmarks17 set;
    // The values follow from base and k: with base 1 the last score is 1 + 16 = 17, and with base
    // 2 each point is (2, 3). That shows which candidate a set came from.
    for (uint32_t k = 0; k < 17; ++k) set.landmarks[k] = {base + k, {base, base + 1}, k % 2 == 0};
    return set;
}

TEST(NmsAggregation, BestCopiesTheHeadWithItsKeypointsOrClearsThem) {
    tolm::Image image(4, 4, tolm::Format::R8G8B8);
    Human head = human({{0, 0, 10, 10}, 0.9f});
    head.image = image;
    head.detection.imageWidth = 640;
    head.detection.imageHeight = 480;
    head.landmarks17 = keypoints(1.0f);
    head.hasLandmarks17 = true;
    Human member = human({{1, 0, 10, 10}, 0.8f});
    member.landmarks17 = keypoints(50.0f);
    member.hasLandmarks17 = true;

    // The weaker member is passed first, so the head has to be found by score and not by position.
    // The member's keypoints start at 50, so its last score would be 66 instead of 17.
    const std::vector<Human> out = makeNms(Aggregate::Best, 1).nms({member, head}, 0.5f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].image.getData(), image.getData());
    EXPECT_EQ(out[0].detection.imageWidth, 640);
    EXPECT_EQ(out[0].detection.imageHeight, 480);
    ASSERT_TRUE(out[0].hasLandmarks17);
    EXPECT_EQ(out[0].landmarks17.landmarks[16].score, 17.0f);

    // A head without keypoints leaves none, whatever its members hold.
    tolm_internal::NMS<Human> both;
    both.aggregations = {FirstAggregation<Human>()};
    // Only the flag is cleared; the copied keypoints are still filled in. The zero score checked
    // below therefore shows that the output's set was emptied too, not just flagged as absent.
    Human bare = head;
    bare.hasLandmarks17 = false;
    const std::vector<Human> cleared = both.nms({member, bare}, 0.5f);
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_FALSE(cleared[0].hasLandmarks17);
    EXPECT_EQ(cleared[0].landmarks17.landmarks[0].score, 0.0f);
}

TEST(NmsAggregation, MeanAfterBestKeepsImageSizeAndKeypoints) {
    Human a = human({{0, 0, 10, 10}, 1.0f});
    Human b = human({{4, 0, 10, 10}, 3.0f});
    b.detection.imageWidth = 320;
    b.detection.imageHeight = 240;
    b.landmarks17 = keypoints(2.0f);
    b.hasLandmarks17 = true;

    HumanNMS nms;
    // The order matters: the first step copies the head with its image size and keypoints, and the
    // second then replaces the rectangle with the weighted mean and leaves those in place.
    nms.aggregations = {FirstAggregation<Human>(), MeanAggregation<Human>()};
    nms.minCount = 2;
    const std::vector<Human> out = nms.nms({a, b}, 0.1f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].detection.rect, FloatRect(3, 0, 10, 10));
    EXPECT_EQ(out[0].detection.score, 3.0f);
    EXPECT_EQ(out[0].detection.imageWidth, 320);
    EXPECT_EQ(out[0].detection.imageHeight, 240);
    EXPECT_TRUE(out[0].hasLandmarks17);
    EXPECT_EQ(out[0].landmarks17.landmarks[3].point, tolm::Point2f(2.0f, 3.0f));

    // Alone, "mean" leaves the default image size and no keypoints.
    const std::vector<Human> plain = makeNms(Aggregate::Mean, 2).nms({a, b}, 0.1f);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].detection.imageWidth, 0);
    EXPECT_FALSE(plain[0].hasLandmarks17);
}

}  // namespace
