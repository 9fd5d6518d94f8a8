/*
 * Checks that reorderForBatching sorts requests in place by target width, then height, and returns
 * index runs in which the sizes are equal and no run exceeds the batch limit. The table-driven
 * test feeds a list of sizes through a helper and compares both the returned runs and the
 * reordered vector. Two separate tests cover what the table does not: that no request gets lost
 * while sorting, and that bad arguments throw before the vector is touched.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Crop/Batching.h"

namespace tolm_internal {
namespace {

using Runs = std::vector<std::pair<unsigned, unsigned>>;
using Size = tolm::Vector2<int>;

// imageIndex records the position before sorting, which lets a test recognise a request after it
// has moved.
std::vector<CropDesc> requests(const std::vector<Size>& targetSizes) {
    std::vector<CropDesc> out;
    for (unsigned i = 0; i < targetSizes.size(); ++i) {
        CropDesc desc;
        desc.targetSize = targetSizes[i];
        desc.imageIndex = i;
        out.push_back(desc);
    }
    return out;
}

// Runs are half-open index pairs into the sorted vector: five equal sizes with a limit of 2 give
// {0, 2}, {2, 4}, {4, 5}.
struct BatchingCase {
    const char* name;
    std::vector<Size> sizes;
    unsigned maxBatchSize;
    Runs runs;
    std::vector<Size> sortedSizes;
};

// Keeps test names short: gtest would otherwise print the case as raw bytes.
void PrintTo(const BatchingCase& c, std::ostream* os) { *os << c.name; }

class ReorderForBatchingTest : public testing::TestWithParam<BatchingCase> {};

TEST_P(ReorderForBatchingTest, SortsAndCutsIntoRuns) {
    const BatchingCase& c = GetParam();
    auto descs = requests(c.sizes);
    EXPECT_EQ(batching::reorderForBatching(descs, c.maxBatchSize), c.runs);
    // Has to be an ASSERT, because the loop below indexes sortedSizes by the length of descs.
    ASSERT_EQ(descs.size(), c.sortedSizes.size());
    for (size_t i = 0; i < descs.size(); ++i) {
        EXPECT_EQ(descs[i].targetSize, c.sortedSizes[i]) << "request " << i;
    }
}

const Size k32{32, 32}, k64{64, 64};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReorderForBatchingTest,
    testing::Values(
        BatchingCase{"OneRequest", {k64}, 4, {{0, 1}}, {k64}},
        BatchingCase{"RunsOfMaxBatchSize",
                     {k32, k32, k32, k32, k32},
                     2,
                     {{0, 2}, {2, 4}, {4, 5}},
                     {k32, k32, k32, k32, k32}},
        BatchingCase{"SortedBySize", {k64, k32, k64}, 8, {{0, 1}, {1, 3}}, {k32, k64, k64}},
        BatchingCase{"WidthDecidesFirst",
                     {{64, 16}, {32, 128}, {32, 64}},
                     8,
                     {{0, 1}, {1, 2}, {2, 3}},
                     {{32, 64}, {32, 128}, {64, 16}}},
        BatchingCase{
            "OneRunPerRequest", {k32, k32, k32}, 1, {{0, 1}, {1, 2}, {2, 3}}, {k32, k32, k32}},
        BatchingCase{"EachSizeCutOnItsOwn",
                     {k64, k32, k64, k32, k64},
                     2,
                     {{0, 2}, {2, 4}, {4, 5}},
                     {k32, k32, k64, k64, k64}}),
    [](const testing::TestParamInfo<BatchingCase>& info) { return info.param.name; });

TEST(ReorderForBatching, KeepsEveryRequest) {
    auto descs = requests({k64, k32, k64, k32});
    (void)batching::reorderForBatching(descs, 3);
    std::vector<bool> seen(4, false);
    // A request overwritten by a copy of another would leave its own slot false, and an index
    // above 3 makes at() throw.
    for (const auto& d : descs) seen.at(d.imageIndex) = true;
    EXPECT_EQ(seen, std::vector<bool>(4, true));
}

TEST(ReorderForBatching, RefusesBadArgumentsLeavingTheVector) {
    std::vector<CropDesc> empty;
    // Both arguments are bad here, so the message also fixes the order of the checks: the empty
    // vector is reported before the zero limit.
    try {
        (void)batching::reorderForBatching(empty, 0);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cropDescs must be >= 1");
    }
    auto descs = requests({k64, k32});
    try {
        (void)batching::reorderForBatching(descs, 0);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "maxBatchSize must be >= 1");
    }
    // 64 before 32 is not sorted order, so finding 64 still in front shows that the refusal came
    // before any sorting.
    EXPECT_EQ(descs[0].targetSize, k64);
}

}  // namespace
}  // namespace tolm_internal
