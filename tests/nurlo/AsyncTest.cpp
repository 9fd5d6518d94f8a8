/*
 * Drives the runtime's asynchronous calls on a small network and checks what their futures
 * deliver: results, exceptions and the statuses of refused pushes. The fixture starts the runtime
 * with four workers and loads one plan before a test, then stops the runtime and clears injected
 * faults after it. Tests that depend on a single worker stop the runtime and start it again with
 * one thread. Failures are read through two helpers that turn a future's exception into a status
 * or a message.
 */
#include <gtest/gtest.h>
#include <nurlo/Async.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "support/ComputeThreads.h"
#include "support/NetFixtures.h"

namespace {

using nurlo::DataType;
using nurlo::Status;
using nurlo::Tensor;
using nurlo::TensorShape;
namespace rt = nurlo::runtime;

// Waits for the future and turns a stored RunError into its status; a delivered result counts as
// Success and is dropped. Any other exception type passes through and fails the test.
Status statusOf(orix::future<rt::Result>& f) {
    try {
        f.get();
    } catch (const rt::RunError& e) {
        return e.status();
    }
    return Status::Success;
}

// Waits for the future and returns the message of its exception. The empty string means that
// nothing was thrown, so expected messages must not be empty.
template <typename T>
std::string errorOf(orix::future<T>& f) {
    try {
        f.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class NurloAsync : public ::testing::Test {
protected:
    void SetUp() override {
        rt::InitOptions options = korvane_test::initOptions();
        options.numThreads = 4;
        ASSERT_EQ(rt::init(options), Status::Success);
        nurlo::PlanLibrary library;
        // The library is a local that ends with SetUp, so the tests rely on plan_ staying usable
        // after its PlanLibrary is gone.
        ASSERT_EQ(library.open(korvane_test::writeModel(dir_, "tiny.plan", net_.model())),
                  Status::Success);
        ASSERT_EQ(library.loadPlan(0, plan_), Status::Success);
    }
    void TearDown() override {
        // Some tests have already stopped the runtime when this runs, so term() must accept a
        // second call.
        rt::term();
        // A fault that a test armed but did not use up would otherwise hit the next test.
        nurlo::testing::resetFaults();
    }

    // Builds a batch of n items of 3 x 5 x 7 floats; n = 2 gives 210 values. The seed fixes the
    // contents, so different seeds let a test notice swapped results.
    Tensor input(int n, uint32_t seed) const {
        Tensor t(DataType::Float32, TensorShape{n, 3, 5, 7});
        const auto v = korvane_test::randomFloats(t.elementCount(), seed);
        std::memcpy(t.bufMut(0), v.data(), t.byteSize());
        return t;
    }
    // Recomputes the expected values with the fixture's own network and compares output 0 within
    // 1e-4. Height 5 and width 7 are fixed here, so `in` must come from input(). The element
    // counts are compared first, which keeps maxAbsDiff from reading past a shorter output.
    bool matches(const Tensor& in, const rt::Result& r) const {
        std::vector<float> prob, feat;
        net_.reference(static_cast<const float*>(in.buf(0)), in.shape()[0], 5, 7, prob, feat);
        return r.getNumOutputs() == 2 && r.getOutput(0).elementCount() == prob.size() &&
               korvane_test::maxAbsDiff(static_cast<const float*>(r.getOutput(0).buf(0)),
                                        prob.data(), prob.size()) < 1e-4f;
    }

    korvane_test::TempDir dir_;
    korvane_test::TinyCnn net_;
    std::shared_ptr<nurlo::Plan> plan_;
};

TEST_F(NurloAsync, PushCompletesOnAWorkerAndContinuationsRunThere) {
    // One worker, held busy until the continuation is attached: the push then
    // completes on that worker, which runs the continuation.
    rt::term();
    rt::InitOptions one = korvane_test::initOptions();
    one.numThreads = 1;
    ASSERT_EQ(rt::init(one), Status::Success);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    ASSERT_EQ(rt::pushAsync([gate] { gate.wait(); }), Status::Success);

    const Tensor in = input(3, 5);
    const auto caller = std::this_thread::get_id();
    // The continuation captures `in` by reference, which holds because decoded.get() below waits
    // for it before the test returns.
    auto decoded = rt::push(plan_, {{"data", in}}).then([&](rt::Result&& r) {
        EXPECT_NE(std::this_thread::get_id(), caller);
        return matches(in, r);
    });
    // Opened only after then() has attached the continuation; opened earlier, the push could
    // finish first and the continuation might run on the calling thread.
    release.set_value();
    EXPECT_TRUE(decoded.get());
}

TEST_F(NurloAsync, ManyPushesOnOnePlanAllRight) {
    std::vector<Tensor> inputs;
    std::vector<orix::future<rt::Result>> futures;
    for (int i = 0; i < 24; ++i) {
        // Batch sizes cycle through 1 to 4 while the seed keeps growing: i = 5 gives a batch of 2
        // with seed 5. A result delivered to the wrong future therefore differs in size or in
        // values.
        inputs.push_back(input(1 + i % 4, static_cast<uint32_t>(i)));
        futures.push_back(rt::push(plan_, {{"data", inputs.back()}}));
    }
    for (size_t i = 0; i < futures.size(); ++i)
        EXPECT_TRUE(matches(inputs[i], futures[i].get())) << i;
}

TEST_F(NurloAsync, FailedPushesStoreTheStatusInTheFuture) {
    // The fault covers one push; the pushes after it fail for reasons of their own: an unknown
    // input name, a null plan, a stopped runtime.
    nurlo::testing::failNextPush(Status::OutOfMemory);
    auto injected = rt::push(plan_, {{"data", input(1, 1)}});
    EXPECT_EQ(statusOf(injected), Status::OutOfMemory);
    auto unbound = rt::push(plan_, {{"wrong", input(1, 1)}});
    EXPECT_EQ(statusOf(unbound), Status::ArgumentsError);
    auto noPlan = rt::push(nullptr, {});
    EXPECT_EQ(statusOf(noPlan), Status::ArgumentsError);
    rt::term();
    auto stopped = rt::push(plan_, {{"data", input(1, 1)}});
    EXPECT_EQ(statusOf(stopped), Status::NotInitialized);
    // Computations are refused the same way once the runtime has stopped, and the message carries
    // the status text.
    auto computation = rt::pushComputation({}, [](rt::ComputationContext&) {});
    EXPECT_EQ(errorOf(computation), std::string("nurlo run failed: Not initialized"));
}

TEST_F(NurloAsync, PushIsRecordedOnceWithItsLaunchOptions) {
    nurlo::testing::ScopedRecording recording;
    rt::LaunchOptions options;
    options.batchDivisionSize = 2;
    const Tensor in = input(2, 3);
    // get() waits for the run to finish before the records are taken.
    rt::push(plan_, {{"data", in}}, options).get();
    const auto records = recording.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, nurlo::testing::RunRecord::Kind::Push);
    EXPECT_EQ(records[0].launchOptions.batchDivisionSize, 2);
    ASSERT_NE(records[0].input("data"), nullptr);
    EXPECT_EQ(0, std::memcmp(records[0].input("data")->buf(0), in.buf(0), in.byteSize()));
}

TEST_F(NurloAsync, PushFDeliversValuesExceptionsAndInnerFutures) {
    auto value = rt::pushF([](int a, int b) { return a * b; }, 6, 7);
    EXPECT_EQ(value.get(), 42);

    int touched = 0;
    auto nothing = rt::pushF([&] { touched = 1; });
    // get() also orders the task's write to `touched` before the read below, so a plain int is
    // enough.
    nothing.get();
    EXPECT_EQ(touched, 1);

    auto thrown = rt::pushF([]() -> int { throw std::invalid_argument("bad crop"); });
    EXPECT_EQ(errorOf(thrown), "bad crop");

    // A task returning a future that fails later: the same exception.
    auto inner =
        rt::pushF([] { return rt::pushF([]() -> float { throw std::range_error("late"); }); });
    // The nested future is unwrapped: were it handed over as a value, get() would not throw and
    // errorOf() would return an empty string.
    EXPECT_EQ(errorOf(inner), "late");
    auto innerValue = rt::pushF([] { return rt::pushF([] { return 2.5f; }); });
    EXPECT_EQ(innerValue.get(), 2.5f);

    nurlo::testing::refuseNextPushAsync();
    auto refused = rt::pushF([] { return 1; });
    // A refused push still returns a future, and the error comes out of get() rather than out of
    // pushF itself.
    EXPECT_EQ(errorOf(refused), "Failed to push async function");
}

TEST_F(NurloAsync, PushComputationPassesTheDeviceIdsAndStoresFailures) {
    rt::ComputationOptions options;
    options.deviceId = 5;
    options.npuDeviceId = -1;
    int seen = 0;
    rt::pushComputation(options, [&](rt::ComputationContext& c) { seen = c.deviceId; }).get();
    EXPECT_EQ(seen, 5);

    // pushComputationF takes callables with or without a context parameter; this one returns both
    // ids to show that they arrive unchanged.
    auto withContext = rt::pushComputationF(options, [](rt::ComputationContext& c) {
        return std::vector<int>{c.deviceId, c.npuDeviceId};
    });
    EXPECT_EQ(withContext.get(), (std::vector<int>{5, -1}));
    auto plain = rt::pushComputationF(options, [] { return std::string("moved"); });
    EXPECT_EQ(plain.get(), "moved");
    auto voidResult = rt::pushComputationF(options, [&] { seen = 9; });
    voidResult.get();
    EXPECT_EQ(seen, 9);
    auto failing = rt::pushComputationF(
        options, []() -> int { throw std::logic_error("scratchMemoryByteWidth is zero!"); });
    EXPECT_EQ(errorOf(failing), "scratchMemoryByteWidth is zero!");
}

TEST_F(NurloAsync, NestedPushesWaitedForInsideOneWorker) {
    rt::term();
    rt::InitOptions one = korvane_test::initOptions();
    one.numThreads = 1;
    ASSERT_EQ(rt::init(one), Status::Success);
    const Tensor in = input(2, 8);
    auto outer = rt::pushF([&] {
        // Blocks the only worker until nested work has run.
        rt::Result r = rt::push(plan_, {{"data", in}}).get();
        return rt::pushF([&] { return matches(in, r); }).get();
    });
    EXPECT_TRUE(outer.get());
}

TEST_F(NurloAsync, TermCompletesQueuedFutures) {
    std::vector<orix::future<int>> futures;
    for (int i = 0; i < 20; ++i)
        futures.push_back(rt::pushF([i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return i;
        }));
    // Twenty tasks of at least 1 ms on four workers need 5 ms or more, so many are normally still
    // queued here. term() must finish them rather than drop them, and their futures stay readable
    // afterwards.
    rt::term();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(futures[i].get(), i);
}

}  // namespace
