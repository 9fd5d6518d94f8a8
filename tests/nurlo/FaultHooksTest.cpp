/*
 * Checks the testing hooks that other tests lean on: injected failures, recorded runs and captured
 * log messages. The fixture loads a small plan and clears armed faults after each test, but does
 * not start the runtime; the one test that pushes computations does so itself. A fault is armed
 * first and then consumed by later calls, so the order of calls in a test decides which of them
 * fails.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>

#include "support/ComputeThreads.h"
#include "support/NetFixtures.h"
#include "support/RuntimeLogCapture.h"

namespace {

using nurlo::DataType;
using nurlo::Status;
using nurlo::Tensor;
using nurlo::TensorShape;
namespace rt = nurlo::runtime;

class NurloFaultHooks : public ::testing::Test {
protected:
    void SetUp() override {
        nurlo::PlanLibrary library;
        ASSERT_EQ(library.open(
                      korvane_test::writeModel(dir_, "tiny.plan", korvane_test::TinyCnn().model())),
                  Status::Success);
        ASSERT_EQ(library.loadPlan(0, plan_), Status::Success);
    }
    void TearDown() override { nurlo::testing::resetFaults(); }

    korvane_test::TempDir dir_;
    std::shared_ptr<nurlo::Plan> plan_;
};

TEST_F(NurloFaultHooks, InjectedRunFailuresAreOneShot) {
    Tensor input(DataType::Float32, TensorShape{1, 3, 4, 4});
    // The second argument is the number of runs that fail; the third run, below the loop, must
    // succeed again.
    nurlo::testing::failNextRun(Status::OutOfMemory, 2);
    for (int i = 0; i < 2; ++i) {
        Status status = Status::Success;
        EXPECT_FALSE(rt::run(plan_, {{"data", input}}, {}, &status));
        EXPECT_EQ(status, Status::OutOfMemory);
    }
    // Starts as Error so that the Success expected below can only come from run() writing it.
    Status status = Status::Error;
    EXPECT_TRUE(rt::run(plan_, {{"data", input}}, {}, &status));
    EXPECT_EQ(status, Status::Success);

    nurlo::testing::failNextRun(Status::Error);
    // Clears the armed failure before any run has used it.
    nurlo::testing::resetFaults();
    EXPECT_TRUE(rt::run(plan_, {{"data", input}}));
}

TEST_F(NurloFaultHooks, ASkipCountLetsTheFirstCallsPass) {
    Tensor input(DataType::Float32, TensorShape{1, 3, 4, 4});
    // One failure after two skipped calls: runs 1 and 2 pass, run 3 fails, run 4 passes.
    nurlo::testing::failNextRun(Status::InvalidPlan, 1, 2);
    const bool expected[] = {true, true, false, true};
    for (bool succeeds : expected) {
        Status status = Status::Success;
        EXPECT_EQ(static_cast<bool>(rt::run(plan_, {{"data", input}}, {}, &status)), succeeds);
        EXPECT_EQ(status, succeeds ? Status::Success : Status::InvalidPlan);
    }
}

TEST_F(NurloFaultHooks, InjectedComputationFailuresNeverRunTheComputation) {
    ASSERT_EQ(rt::init(korvane_test::initOptions()), Status::Success);
    // The shared pointer is a probe: its value counts executions, and its use count shows whether
    // a callable still holds a copy.
    auto held = std::make_shared<int>(0);
    nurlo::testing::failNextPushComputation(Status::DeviceInitializationError);
    auto refused = rt::pushComputation({}, [held](rt::ComputationContext&) { ++*held; });
    // Checked before get(): a refused computation must give a future that already holds its
    // failure, with no wait for a worker.
    ASSERT_TRUE(refused.isReady());
    try {
        refused.get();
        ADD_FAILURE() << "no failure";
    } catch (const rt::RunError& e) {
        EXPECT_EQ(e.status(), Status::DeviceInitializationError);
    }
    EXPECT_EQ(held.use_count(), 1) << "the computation is destroyed";
    rt::pushComputation({}, [held](rt::ComputationContext&) { ++*held; }).get();
    // One increment in total comes from the second push; a refused computation that had run anyway
    // would make this 2.
    EXPECT_EQ(*held, 1);
}

TEST_F(NurloFaultHooks, RecordHoldsLaunchOptionsAndCopiesOfWhatTheNetworkReceived) {
    Tensor input(DataType::Float32, TensorShape{2, 3, 4, 4});
    float* values = static_cast<float*>(input.bufMut(0));
    // The batch has 2 x 3 x 4 x 4 = 96 elements numbered from 0, so the last one, read back below
    // at index 95, must be 95.
    for (uint64_t i = 0; i < input.elementCount(); ++i) values[i] = static_cast<float>(i);
    rt::LaunchOptions options;
    options.deviceId = 3;
    options.concurrentLaunchOnCpu = false;

    rt::run(plan_, {{"data", input}});  // before recording: not recorded
    nurlo::testing::ScopedRecording recording;
    ASSERT_TRUE(rt::run(plan_, {{"data", input}}, options));
    values[0] = -1.0f;  // later changes do not reach the record
    // A run with an injected failure is recorded too, hence two records; the second holds the
    // changed first value, -1.
    nurlo::testing::failNextRun(Status::Error);
    EXPECT_FALSE(rt::run(plan_, {{"data", input}}));

    const auto records = recording.take();
    ASSERT_EQ(records.size(), 2u);
    const auto& first = records[0];
    EXPECT_EQ(first.kind, nurlo::testing::RunRecord::Kind::Run);
    EXPECT_EQ(first.plan, plan_.get());
    EXPECT_EQ(first.planPath, plan_->path());
    EXPECT_EQ(first.launchOptions.deviceId, 3);
    EXPECT_FALSE(first.launchOptions.concurrentLaunchOnCpu);
    EXPECT_EQ(first.launchOptions.batchDivisionSize, 0);
    const Tensor* data = first.input("data");
    ASSERT_NE(data, nullptr);
    // Names are matched whole, and an unknown one gives null.
    EXPECT_EQ(first.input("data1"), nullptr);
    EXPECT_EQ(data->shape(), input.shape());
    EXPECT_NE(data->buf(0), input.buf(0));
    EXPECT_EQ(static_cast<const float*>(data->buf(0))[0], 0.0f);
    EXPECT_EQ(static_cast<const float*>(data->buf(0))[95], 95.0f);
    EXPECT_EQ(static_cast<const float*>(records[1].input("data")->buf(0))[0], -1.0f);
    // take() hands the records over and leaves the recording empty.
    EXPECT_TRUE(recording.take().empty());
}

TEST(NurloLogging, SeveritiesFilterTheRuntimesMessages) {
    korvane_test::RuntimeLogCapture log;
    // Filtering silences the message only; open() must still return Error.
    nurlo::logging::enableSeverity(nurlo::logging::Severity::Error, false);
    nurlo::PlanLibrary library;
    EXPECT_EQ(library.open("/nonexistent/x.plan"), Status::Error);
    EXPECT_TRUE(log.messages().empty());
    nurlo::logging::enableSeverity(nurlo::logging::Severity::Error, true);
    EXPECT_EQ(library.open("/nonexistent/x.plan"), Status::Error);
    const auto messages = log.messages();
    // Exactly one message after two failed opens shows that the filtered one was dropped, not held
    // back until the severity was enabled again.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].severity, nurlo::logging::Severity::Error);
    EXPECT_EQ(messages[0].tag, "nurlo");
    EXPECT_NE(messages[0].text.find("/nonexistent/x.plan"), std::string::npos);
}

}  // namespace
