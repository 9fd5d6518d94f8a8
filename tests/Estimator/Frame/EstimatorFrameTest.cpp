/*
 * Checks the two frame helpers that read raw run results: one picks the best score, the other
 * finds one item's values in each output of a batch. Neither needs a plan or a running runtime, as
 * the results are built by hand from tensors. Those tensors hold their own element index as value,
 * so a value read back tells which position the helper pointed at.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Estimator/Frame/EstimatorFrame.h"

namespace {

using tolm_internal::frame::argmax;
using tolm_internal::frame::itemOutputs;
using tolm_internal::frame::ItemOutputs;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The expected answers are those of a scan that moves on only for a strictly greater score.
// Comparisons with NaN are false, so a later NaN can't take over and a leading NaN can't be
// displaced. Empty input gives 0, so a caller can't tell it from a win at index 0.
TEST(FrameArgmax, LowestIndexWinsAndNaNNeverWins) {
    const struct {
        const char* name;
        std::vector<float> scores;
        uint32_t expected;
    } cases[] = {
        {"largest", {0.1f, 0.7f, 0.2f}, 1},
        {"tie takes the lowest index", {0.4f, 0.4f, 0.2f}, 0},
        {"later tie", {0.1f, 0.6f, 0.6f}, 1},
        {"a later NaN is skipped", {0.3f, kNaN, 0.2f}, 0},
        {"a NaN first stays the answer", {kNaN, 0.9f, 0.5f}, 0},
        {"negative scores", {-3.0f, -1.0f, -2.0f}, 1},
        {"one score", {0.5f}, 0},
        {"no scores", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(argmax(c.scores.data(), static_cast<uint32_t>(c.scores.size())), c.expected);
    }
}

// In a {2, 3} tensor item 0 holds 0, 1, 2 and item 1 starts at 3.
nurlo::Tensor floats(std::initializer_list<int32_t> dims) {
    nurlo::Tensor t(nurlo::DataType::Float32, nurlo::TensorShape(dims));
    float* v = static_cast<float*>(t.bufMut(0));
    for (uint64_t i = 0; i < t.elementCount(); ++i) v[i] = static_cast<float>(i);
    return t;
}

// Asks for three values per item in "a" and one in "b"; the shapes in the tests below are measured
// against this.
constexpr tolm_plans::PlanContract kTwoOutputs{
    "two", "data", 8, 8, 3, 255.0f, 2, {{"a", 3, 0.0f, 1.0f}, {"b", 1, 0.0f, 1.0f}}};

// The second output has 4 values per item where the contract asks for 1. The surplus is accepted,
// and the step to the next item follows the tensor's real shape: item 1 starts at 4, not at 1.
TEST(FrameItemOutputs, PointsAtEachItemsRow) {
    std::vector<nurlo::Tensor> outputs;
    outputs.push_back(floats({2, 3}));
    outputs.push_back(floats({2, 4, 1, 1}));
    const nurlo::runtime::Result result(std::move(outputs));
    ItemOutputs values;
    ASSERT_TRUE(itemOutputs(result, kTwoOutputs, 1, 2, values));
    EXPECT_EQ(values.outputs[0][0], 3.0f);
    EXPECT_EQ(values.outputs[1][0], 4.0f) << "item 1 starts after the 4 values of item 0";
}

// Each case falls short in one respect, such as 2 values of the 3 that "a" needs, one row for two
// items, or item 2 in a batch whose last index is 1.
TEST(FrameItemOutputs, RefusesResultsShortOfTheContract) {
    const struct {
        const char* name;
        std::vector<std::vector<int32_t>> shapes;
        uint64_t item, items;
    } cases[] = {
        {"too few outputs", {{2, 3}}, 0, 2},
        {"too few values in an output", {{2, 2}, {2, 1}}, 0, 2},
        {"too few rows for the batch", {{1, 3}, {1, 1}}, 0, 2},
        {"item outside the batch", {{2, 3}, {2, 1}}, 2, 2},
        {"empty batch dimension", {{0, 3}, {2, 1}}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<nurlo::Tensor> outputs;
        for (const auto& shape : c.shapes) {
            nurlo::TensorShape s;
            if (shape.size() == 2) s = nurlo::TensorShape{shape[0], shape[1]};
            // A shape with no rows has no elements to number, so that tensor is made directly and
            // left unfilled.
            outputs.push_back(shape[0] > 0 ? floats({shape[0], shape[1]})
                                           : nurlo::Tensor(nurlo::DataType::Float32, s));
        }
        const nurlo::runtime::Result result(std::move(outputs));
        ItemOutputs values;
        EXPECT_FALSE(itemOutputs(result, kTwoOutputs, c.item, c.items, values));
    }
    std::vector<nurlo::Tensor> bytes;
    // Both shapes satisfy the contract for two items, so only the UInt8 type can cause the
    // refusal.
    bytes.emplace_back(nurlo::DataType::UInt8, nurlo::TensorShape{2, 3});
    bytes.push_back(floats({2, 1}));
    ItemOutputs values;
    EXPECT_FALSE(itemOutputs(nurlo::runtime::Result(std::move(bytes)), kTwoOutputs, 0, 2, values))
        << "outputs are read as float";
}

}  // namespace
