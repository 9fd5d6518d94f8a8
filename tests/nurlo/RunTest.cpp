/*
 * Runs loaded plans on host tensors and compares the outputs with a reference computation or with
 * a second run. openPlan turns a model into a plan by way of a temporary file, inputTensor makes
 * repeatable inputs from a seed, and expectMatchesReference ties both to the tiny network's own
 * reference. The remaining tests cover refused bindings, the lifetime of outputs, several threads
 * sharing one plan, and inputs that overlap in memory. Tests load a plan once and run it
 * repeatedly where reuse between runs matters.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "support/NetFixtures.h"
#include "support/RuntimeLogCapture.h"

namespace {

using korvane_test::TinyCnn;
using nurlo::DataType;
using nurlo::Status;
using nurlo::Tensor;
using nurlo::TensorShape;

// Gives back null on any failure, so callers assert on the plan before using it. The library is
// local and is destroyed on return; the shared pointer keeps the plan alive.
std::shared_ptr<nurlo::Plan> openPlan(const korvane_test::TempDir& dir, const onnx_writer::Model& m,
                                      const char* name = "net_cpu.plan") {
    nurlo::PlanLibrary library;
    std::shared_ptr<nurlo::Plan> plan;
    // The load is attempted only after a successful open, since an unopened library would answer
    // NotInitialized.
    if (library.open(korvane_test::writeModel(dir, name, m)) != Status::Success ||
        library.loadPlan(nurlo::DeviceClass::CPU, plan, nullptr) != Status::Success)
        return nullptr;
    return plan;
}

Tensor inputTensor(int n, int h, int w, uint32_t seed) {
    // The channel count is fixed at 3 to fit the "data" input of the networks used here.
    Tensor t(DataType::Float32, TensorShape{n, 3, h, w});
    const auto values = korvane_test::randomFloats(t.elementCount(), seed);
    // The element count times four bytes is exactly byteSize(), so the whole buffer is filled:
    // 1x3x8x8 takes 192 floats, or 768 bytes.
    std::memcpy(t.bufMut(0), values.data(), t.byteSize());
    return t;
}

// Runs the tiny network on an input and compares both outputs with the
// reference.
void expectMatchesReference(const std::shared_ptr<nurlo::Plan>& plan, const TinyCnn& net, int n,
                            int h, int w, uint32_t seed) {
    Tensor input = inputTensor(n, h, w, seed);
    // Starts as a failure so that the Success checked below must have been written by run().
    Status status = Status::Error;
    auto result = nurlo::runtime::run(plan, nurlo::BindContext{{"data", input}},
                                      nurlo::runtime::LaunchOptions(), &status);
    // A failed ASSERT leaves only this helper, so a calling loop carries on with its next size.
    ASSERT_EQ(status, Status::Success);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->getNumOutputs(), 2u);
    std::vector<float> prob, feat;
    // The reference reads the very buffer that was bound, which relies on run() leaving its inputs
    // unchanged.
    net.reference(static_cast<const float*>(input.buf(0)), n, h, w, prob, feat);
    const Tensor& p = result->getOutput(0);
    const Tensor& f = result->getOutput(1);
    // "prob" has two values per batch item, while "feat" has four channels at the height and width
    // of the input.
    ASSERT_EQ(p.shape(), (TensorShape{n, 2}));
    ASSERT_EQ(f.shape(), (TensorShape{n, 4, h, w}));
    EXPECT_EQ(p.dataType(), DataType::Float32);
    // Strides count elements, not bytes: one row of {n, 2} is two floats.
    EXPECT_EQ(p.stride(0), 2u);
    // The bound applies to the largest single difference, because float sums may round differently
    // when computed in another order.
    EXPECT_LT(
        korvane_test::maxAbsDiff(static_cast<const float*>(p.buf(0)), prob.data(), prob.size()),
        1e-4f);
    EXPECT_LT(
        korvane_test::maxAbsDiff(static_cast<const float*>(f.buf(0)), feat.data(), feat.size()),
        1e-4f);
}

TEST(NurloRun, MatchesTheReferenceAtEveryBatchAndSizeOnOnePlan) {
    korvane_test::TempDir dir;
    const TinyCnn net;
    auto plan = openPlan(dir, net.model());
    ASSERT_TRUE(plan);
    // The list begins and ends with 1x8x8, so the network must also come back correctly to a small
    // size after larger ones.
    struct Size {
        int n, h, w;
    };
    // Sizes change from run to run on the same pooled network.
    const Size sizes[] = {{1, 8, 8}, {4, 8, 8}, {3, 7, 5}, {1, 33, 17}, {8, 12, 9}, {1, 8, 8}};
    uint32_t seed = 1;
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.n) + "x" + std::to_string(s.h) + "x" + std::to_string(s.w));
        // The seed moves on with each size, so the second 1x8x8 run gets new data and a leftover
        // result from the first would show up.
        expectMatchesReference(plan, net, s.n, s.h, s.w, seed++);
    }
}

TEST(NurloRun, EightBitInputsAreConvertedToFloat) {
    korvane_test::TempDir dir;
    const TinyCnn net;
    auto plan = openPlan(dir, net.model());
    ASSERT_TRUE(plan);
    Tensor bytes(DataType::UInt8, TensorShape{2, 3, 5, 6});
    Tensor floats(DataType::Float32, bytes.shape());
    // Both tensors get the same numbers in 0 to 255, so the conversion must keep values as they
    // are, without scaling. Since 37 is odd, the 180 elements are all different: element 7 gets
    // 259 % 256 = 3.
    for (uint64_t i = 0; i < bytes.elementCount(); ++i) {
        static_cast<uint8_t*>(bytes.bufMut(0))[i] = static_cast<uint8_t>(i * 37 % 256);
        static_cast<float*>(floats.bufMut(0))[i] = static_cast<float>(i * 37 % 256);
    }
    auto a = nurlo::runtime::run(plan, nurlo::BindContext{{"data", bytes}});
    auto b = nurlo::runtime::run(plan, nurlo::BindContext{{"data", floats}});
    ASSERT_TRUE(a && b);
    // Only the feature output is compared. The tolerance is wider than in the reference test, and
    // inputs here reach 255.
    EXPECT_LT(korvane_test::maxAbsDiff(static_cast<const float*>(a->getOutput(1).buf(0)),
                                       static_cast<const float*>(b->getOutput(1).buf(0)),
                                       a->getOutput(1).elementCount()),
              1e-3f);
}

TEST(NurloRun, MismatchedBindingsFailBeforeTheNetworkSeesThem) {
    korvane_test::TempDir dir;
    auto plan = openPlan(dir, TinyCnn().model());  // data [N, 3, H, W]
    ASSERT_TRUE(plan);
    // These 48 floats are ordinary host memory that one case labels as GPU, so that case must be
    // refused for its residence alone.
    float host[3 * 4 * 4] = {};
    // Each binding departs from the declared "data" [N, 3, H, W] in one way, so a refusal points
    // at a single rule.
    struct Case {
        const char* what;
        nurlo::BindContext bind;
    };
    const Case cases[] = {
        {"nothing bound", nurlo::BindContext{}},
        {"wrong name", nurlo::BindContext{{"data0", inputTensor(1, 4, 4, 1)}}},
        {"extra name",
         nurlo::BindContext{{"data", inputTensor(1, 4, 4, 1)}, {"data1", inputTensor(1, 4, 4, 1)}}},
        {"wrong rank",
         nurlo::BindContext{{"data", Tensor(DataType::Float32, TensorShape{3, 4, 4})}}},
        {"wrong channels",
         nurlo::BindContext{{"data", Tensor(DataType::Float32, TensorShape{1, 4, 4, 4})}}},
        {"zero dimension",
         nurlo::BindContext{{"data", Tensor(DataType::Float32, TensorShape{0, 3, 4, 4})}}},
        {"no buffer", nurlo::BindContext{{"data", Tensor()}}},
        {"integer type",
         nurlo::BindContext{{"data", Tensor(DataType::Int32, TensorShape{1, 3, 4, 4})}}},
        {"device memory",
         nurlo::BindContext{{"data", Tensor(DataType::Float32, host, TensorShape{1, 3, 4, 4},
                                            nurlo::MemoryResidence::GPU)}}},
    };
    for (const auto& c : cases) {
        korvane_test::RuntimeLogCapture log;
        // Starts as Success, the opposite of the expected value, so a run() that forgot to set it
        // would be caught.
        Status status = Status::Success;
        auto result = nurlo::runtime::run(plan, c.bind, {}, &status);
        EXPECT_EQ(status, Status::ArgumentsError) << c.what;
        EXPECT_FALSE(result) << c.what;
        // Besides the status, each refusal must leave an error in the log that mentions the call.
        EXPECT_TRUE(log.contains(nurlo::logging::Severity::Error, "run(")) << c.what;
    }
    Status status = Status::Success;
    // A null plan is reported through the status as well, without being dereferenced.
    EXPECT_FALSE(nurlo::runtime::run(nullptr, {}, {}, &status));
    EXPECT_EQ(status, Status::ArgumentsError);
}

TEST(NurloRun, FixedDimensionsMustMatch) {
    korvane_test::TempDir dir;
    onnx_writer::Model m;
    // All four dimensions are numbers here, so even the batch size is fixed.
    m.input("data", onnx_writer::kFloat, {1, 3, 4, 4});
    m.node("Relu", {"data"}, {"y"});
    m.output("y", onnx_writer::kFloat, {1, 3, 4, 4});
    auto plan = openPlan(dir, m);
    ASSERT_TRUE(plan);
    Status status = Status::Error;
    // The one input that fits exactly comes first, showing that the refusals below are due to the
    // sizes.
    EXPECT_TRUE(nurlo::runtime::run(plan, {{"data", inputTensor(1, 4, 4, 3)}}, {}, &status));
    EXPECT_EQ(status, Status::Success);
    // The batch is 2 where 1 is declared; the next call has a width of 5 instead of 4.
    EXPECT_FALSE(nurlo::runtime::run(plan, {{"data", inputTensor(2, 4, 4, 3)}}, {}, &status));
    EXPECT_EQ(status, Status::ArgumentsError);
    EXPECT_FALSE(nurlo::runtime::run(plan, {{"data", inputTensor(1, 4, 5, 3)}}, {}, &status));
}

TEST(NurloRun, OutputsPastTheLastThrowOutOfRange) {
    korvane_test::TempDir dir;
    auto plan = openPlan(dir, TinyCnn().model());
    ASSERT_TRUE(plan);
    auto result = nurlo::runtime::run(plan, {{"data", inputTensor(1, 4, 4, 2)}});
    ASSERT_TRUE(result);
    EXPECT_NO_THROW(result->getOutput(1));
    // The network has two outputs, so index 2 is the first invalid one.
    EXPECT_THROW(result->getOutput(2), std::out_of_range);
    // A default-constructed result has no outputs, so even index 0 throws.
    EXPECT_THROW(nurlo::runtime::Result().getOutput(0), std::out_of_range);
    // Outputs own their memory: they outlive later runs of the same plan.
    Tensor kept = result->getOutput(0);
    // The two values are copied out because `kept` shares its buffer with the result; comparing it
    // with itself after the next run would prove nothing.
    std::vector<float> before(static_cast<const float*>(kept.buf(0)),
                              static_cast<const float*>(kept.buf(0)) + 2);
    // Another seed gives another input, so if this run wrote into the kept buffer, the values
    // would be expected to change.
    ASSERT_TRUE(nurlo::runtime::run(plan, {{"data", inputTensor(1, 4, 4, 9)}}));
    EXPECT_EQ(static_cast<const float*>(kept.buf(0))[0], before[0]);
    EXPECT_EQ(static_cast<const float*>(kept.buf(0))[1], before[1]);
}

TEST(NurloRun, ManyThreadsOnOnePlanAllGetTheirOwnRightResults) {
    korvane_test::TempDir dir;
    const TinyCnn net;
    auto plan = openPlan(dir, net.model());
    ASSERT_TRUE(plan);
    constexpr int kThreads = 8, kRuns = 12;
    // Threads count their failures here, and the main thread makes the one assertion after the
    // joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while threads are starting. The
        // rest is captured by reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRuns; ++r) {
                // Batch sizes cycle through 1 to 3 with an offset per thread: in round 0, thread 0
                // uses 1 and thread 1 uses 2, so different sizes can be in use on the plan at
                // once.
                const int n = 1 + (t + r) % 3;
                // With fewer than 100 runs per thread the seeds never collide, so a result handed
                // to the wrong thread would not match.
                Tensor input = inputTensor(n, 6, 5, static_cast<uint32_t>(t * 100 + r));
                auto result = nurlo::runtime::run(plan, {{"data", input}});
                std::vector<float> prob, feat;
                net.reference(static_cast<const float*>(input.buf(0)), n, 6, 5, prob, feat);
                // The order protects the reads: first a null result, then the element count, and
                // only then the values.
                if (!result || result->getOutput(1).elementCount() != feat.size() ||
                    korvane_test::maxAbsDiff(static_cast<const float*>(result->getOutput(1).buf(0)),
                                             feat.data(), feat.size()) > 1e-4f)
                    ++wrong;
            }
        });
    }
    // Joining first makes the count final and keeps the captured locals alive for as long as a
    // thread uses them.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(NurloRun, AnInputViewingPlanesOfAnotherGivesTheResultsOfSeparateCopies) {
    // "data0" (N, 3, 6, 6) and "data1" (N, 8, 6, 6), joined plane-wise and
    // mixed by a random 1x1 convolution, so every plane of both inputs counts.
    onnx_writer::Model m;
    m.input("data0", onnx_writer::kFloat, {"N", 3, 6, 6});
    m.input("data1", onnx_writer::kFloat, {"N", 8, 6, 6});
    m.node("Concat", {"data0", "data1"}, {"joined"}).attr("axis", 1);
    // The joined input has 3 + 8 = 11 channels, so four outputs need 4 * 11 = 44 weights.
    m.initializer("w", {4, 11, 1, 1}, korvane_test::randomFloats(44, 5));
    m.initializer("b", {4}, korvane_test::randomFloats(4, 6));
    m.node("Conv", {"joined", "w", "b"}, {"out"}).attr("kernel_shape", {1, 1});
    m.output("out", onnx_writer::kFloat, {"N", 4, 6, 6});
    korvane_test::TempDir dir;
    auto plan = openPlan(dir, m);
    ASSERT_TRUE(plan);

    Tensor data1(DataType::Float32, TensorShape{1, 8, 6, 6});
    const auto values = korvane_test::randomFloats(data1.elementCount(), 9);
    std::memcpy(data1.bufMut(0), values.data(), data1.byteSize());
    float* planes = static_cast<float*>(data1.bufMut(0));
    // A plane is 6 * 6 = 36 floats, so the view starts at float 108 and covers planes 3 to 5 of
    // data1. It does not own that memory, so data1 must outlive it.
    const Tensor view(DataType::Float32, planes + 3 * 36, TensorShape{1, 3, 6, 6},
                      nurlo::MemoryResidence::Host);
    Tensor copy(DataType::Float32, TensorShape{1, 3, 6, 6});
    // The copy holds the same values in a buffer of its own, leaving the overlap as the only
    // difference between the two runs.
    std::memcpy(copy.bufMut(0), planes + 3 * 36, copy.byteSize());
    Tensor data1Copy(DataType::Float32, TensorShape{1, 8, 6, 6});
    std::memcpy(data1Copy.bufMut(0), planes, data1.byteSize());

    auto shared = nurlo::runtime::run(plan, {{"data0", view}, {"data1", data1}});
    auto separate = nurlo::runtime::run(plan, {{"data0", copy}, {"data1", data1Copy}});
    ASSERT_TRUE(shared && separate);
    const Tensor& a = shared->getOutput(0);
    const Tensor& b = separate->getOutput(0);
    ASSERT_EQ(a.shape(), (TensorShape{1, 4, 6, 6}));
    ASSERT_EQ(a.shape(), b.shape());
    // Compared bit for bit, without a tolerance, since both runs do the same arithmetic on equal
    // values.
    EXPECT_EQ(std::memcmp(a.buf(0), b.buf(0), a.byteSize()), 0);
    EXPECT_EQ(std::memcmp(data1.buf(0), values.data(), data1.byteSize()), 0)
        << "the bound inputs are read, never written";
}

}  // namespace
