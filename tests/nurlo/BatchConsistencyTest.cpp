/*
 * Builds one tiny ONNX model per operator form, runs it on a batch of three random items, then
 * runs each item alone and compares the outputs. The models share one input shape with a symbolic
 * batch size, so the same loaded plan serves both runs. A case supplies only its nodes and the
 * expected output shape; the loop at the end does the writing, loading and comparing. Runs are
 * synchronous, and the test makes no call to start the runtime.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>

#include <cstring>
#include <functional>

#include "support/NetFixtures.h"

namespace {

using nurlo::DataType;
using nurlo::Status;
using nurlo::Tensor;
using nurlo::TensorShape;
using onnx_writer::Model;

// Many compute-library faults show only at batch > 1: every allowed form must
// give each item of a batch exactly what it gives that item alone.
struct FormCase {
    // Label put into the failure trace, since the cases share one loop.
    const char* what;
    std::vector<onnx_writer::Dim> out;  // of "y"
    std::function<void(Model&)> build;  // reads "data" [N, 4, 6, 5], writes "y"
};

// Wraps a case's nodes between the common input and output. "N" leaves the batch size open, which
// lets one plan accept both 3 items and 1.
Model formModel(const FormCase& c) {
    Model m;
    m.input("data", onnx_writer::kFloat, {"N", 4, 6, 5});
    c.build(m);
    m.output("y", onnx_writer::kFloat, c.out);
    return m;
}

// Fills n items of 4 x 6 x 5 = 120 floats each from the seed. The items differ from one another,
// so an output that mixes them up shows.
Tensor batchInput(int n, uint32_t seed) {
    Tensor t(DataType::Float32, TensorShape{n, 4, 6, 5});
    const auto v = korvane_test::randomFloats(t.elementCount(), seed);
    std::memcpy(t.bufMut(0), v.data(), t.byteSize());
    return t;
}

TEST(NurloBatchConsistency, EveryAllowedFormGivesEachItemWhatItGivesAlone) {
    const FormCase cases[] = {
        {"Resize linear",
         {"N", 4, 12, 7},
         [](Model& m) {
             // Output sizes round down: 6 x 2 = 12 rows, and 5 x 1.5 = 7.5 gives 7 columns.
             m.initializer("scales", {4}, {1, 1, 2, 1.5f});
             m.node("Resize", {"data", "", "scales"}, {"y"})
                 .attr("mode", "linear")
                 .attr("coordinate_transformation_mode", "half_pixel");
         }},
        {"Resize nearest",
         {"N", 4, 12, 10},
         [](Model& m) {
             m.initializer("scales", {4}, {1, 1, 2, 2});
             m.node("Resize", {"data", "", "scales"}, {"y"})
                 .attr("mode", "nearest")
                 .attr("coordinate_transformation_mode", "asymmetric")
                 .attr("nearest_mode", "floor");
         }},
        {"MaxPool ceil",
         {"N", 4, 3, 2},
         [](Model& m) {
             // Rounding up matters for the rows only: (6 - 3) / 2 = 1.5 becomes 2, plus 1 gives 3.
             // The columns divide evenly: (5 - 3) / 2 + 1 = 2.
             m.node("MaxPool", {"data"}, {"y"})
                 .attr("kernel_shape", {3, 3})
                 .attr("strides", {2, 2})
                 .attr("ceil_mode", 1);
         }},
        {"Concat and Transpose",
         {"N", 8, 6, 5},
         [](Model& m) {
             // The two transposes swap the last two axes and swap them back, so "u" equals "data"
             // and the concatenation has 4 + 4 = 8 channels.
             m.node("Transpose", {"data"}, {"t"}).attr("perm", {0, 1, 3, 2});
             m.node("Transpose", {"t"}, {"u"}).attr("perm", {0, 1, 3, 2});
             m.node("Concat", {"data", "u"}, {"y"}).attr("axis", 1);
         }},
        {"Softmax over channels",
         {"N", 4, 6, 5},
         [](Model& m) { m.node("Softmax", {"data"}, {"y"}).attr("axis", 1); }},
        {"BatchNormalization and PRelu",
         {"N", 4, 6, 5},
         [](Model& m) {
             m.initializer("s", {4}, {1.5f, 0.5f, 2, 1});
             m.initializer("b", {4}, {0.1f, -0.2f, 0, 0.3f});
             m.initializer("mean", {4}, {0, 0.1f, -0.1f, 0.2f});
             m.initializer("var", {4}, {1, 2, 0.5f, 1});
             // The shape {4, 1, 1} lines up with channels, rows and columns, giving one slope per
             // channel for every item.
             m.initializer("slope", {4, 1, 1}, {0.1f, 0.2f, 0.3f, 0.4f});
             m.node("BatchNormalization", {"data", "s", "b", "mean", "var"}, {"bn"});
             m.node("PRelu", {"bn", "slope"}, {"y"});
         }},
        {"Reshape and MatMul",
         {"N", 3},
         [](Model& m) {
             // The -1 takes up the batch: 3 items hold 360 values, and 360 / 120 = 3 rows. A fixed
             // number there would tie the plan to one batch size.
             m.initializerInts("shape", {2}, {-1, 120});
             m.initializer("w", {120, 3}, korvane_test::randomFloats(360, 4));
             m.node("Reshape", {"data", "shape"}, {"flat"});
             m.node("MatMul", {"flat", "w"}, {"y"});
         }},
        {"Slice, Split and Add",
         {"N", 2, 4, 5},
         [](Model& m) {
             // Rows 1 to 4 are kept, as the end index 5 is exclusive. The split then halves the 4
             // channels, and adding the halves leaves 2 x 4 x 5 per item.
             m.initializerInts("st", {1}, {1});
             m.initializerInts("en", {1}, {5});
             m.initializerInts("ax", {1}, {2});
             m.node("Slice", {"data", "st", "en", "ax"}, {"s"});
             m.node("Split", {"s"}, {"a", "b"}).attr("axis", 1);
             m.node("Add", {"a", "b"}, {"y"});
         }},
        {"Pad, AveragePool and ReduceMean",
         {"N", 4, 7, 1},
         [](Model& m) {
             // ONNX lists the begin pads of all axes, then the end pads: rows grow to 6 + 1 + 1 =
             // 8, columns to 5 + 2 = 7. The 2 x 2 pool with its default stride of 1 leaves 7 x 6,
             // and the mean over columns leaves 7 x 1.
             m.initializerInts("pads", {8}, {0, 0, 1, 2, 0, 0, 1, 0});
             m.node("Pad", {"data", "pads"}, {"p"});
             m.node("AveragePool", {"p"}, {"q"}).attr("kernel_shape", {2, 2});
             m.node("ReduceMean", {"q"}, {"y"}).attr("axes", {3}).attr("keepdims", 1);
         }},
        {"Gather and Mul",
         {"N", 1, 6, 5},
         [](Model& m) {
             // The index is a one-element list rather than a scalar, so the channel axis stays
             // with size 1.
             m.initializerInts("idx", {1}, {2});
             m.initializer("k", {1, 1, 1, 1}, {-2.0f});
             m.node("Gather", {"data", "idx"}, {"g"}).attr("axis", 1);
             m.node("Mul", {"g", "k"}, {"y"});
         }},
    };
    korvane_test::TempDir dir;
    constexpr int kBatch = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Library and plan belong to one iteration, so they are released before the next case
        // writes form.plan again.
        nurlo::PlanLibrary library;
        std::shared_ptr<nurlo::Plan> plan;
        ASSERT_EQ(library.open(korvane_test::writeModel(dir, "form.plan", formModel(c))),
                  Status::Success);
        ASSERT_EQ(library.loadPlan(0, plan), Status::Success);
        const Tensor batch = batchInput(kBatch, 11);
        auto together = nurlo::runtime::run(plan, {{"data", batch}});
        ASSERT_TRUE(together);
        const Tensor& out = together->getOutput(0);
        // The loop below steps through the output by item, so its first dimension must be the
        // batch.
        ASSERT_EQ(out.shape()[0], kBatch);
        // Strides count floats here: at 120 per item, item 2 starts at float 240. The batch tensor
        // owns the memory and outlives the views.
        for (int i = 0; i < kBatch; ++i) {
            // Item i alone: a view of its slot of the batch input.
            Tensor alone(
                DataType::Float32,
                const_cast<float*>(static_cast<const float*>(batch.buf(0))) + i * batch.stride(0),
                TensorShape{1, 4, 6, 5}, nurlo::MemoryResidence::Host);
            auto single = nurlo::runtime::run(plan, {{"data", alone}});
            ASSERT_TRUE(single);
            const Tensor& one = single->getOutput(0);
            // One stride is the compared length and the other the step between items; they must
            // agree for the comparison to stay inside item i.
            ASSERT_EQ(one.stride(0), out.stride(0));
            EXPECT_LT(korvane_test::maxAbsDiff(
                          static_cast<const float*>(one.buf(0)),
                          static_cast<const float*>(out.buf(0)) + i * out.stride(0), one.stride(0)),
                      1e-5f)
                << "item " << i;
        }
    }
}

}  // namespace
