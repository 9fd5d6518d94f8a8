// The frame's contract, run over every row of the estimator registry on
// fixture plans built from the row's plan contracts.
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Estimator/EstimatorRegistry.h"
#include "Estimator/Frame/ContractPlans.h"
#include "SDK/RuntimeHelpers.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tolm_internal {
// Rows print as their names.
void PrintTo(const EstimatorEntry& entry, std::ostream* os) { *os << entry.name; }
}  // namespace tolm_internal

namespace {

using korvane_test::ContractVariant;
using korvane_test::LogCapture;
using korvane_test::TempDir;
using korvane_test::writeContractPlan;
using tolm::TOLMError;
using tolm_internal::EstimatorEntry;
using tolm_internal::RegisteredEstimator;
using Records = RegisteredEstimator::Records;

// A uniform image of `value` in every channel.
tolm::Image uniform(int width, int height, uint8_t value,
                    tolm::Format format = tolm::Format::R8G8B8) {
    // Fills whole bytes, so with a four-channel format the unused channel gets `value` too.
    tolm::Image image(width, height, format);
    std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
    return image;
}

// Holds what each contract test needs for one registry row: a temporary directory for its plans,
// the estimator behind the common RegisteredEstimator interface, and inputs that suit the row.
// Tests read the row's flags to choose the expected behaviour, and skip where the row lacks the
// form under test.
class EstimatorContract : public ::testing::TestWithParam<EstimatorEntry> {
protected:
    static void SetUpTestSuite() {
        // Once for the whole suite, before the first row is tested.
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    void TearDown() override { nurlo::testing::resetFaults(); }

    const EstimatorEntry& row() const { return GetParam(); }

    void writePlans(const char* suffix, ContractVariant variant = ContractVariant::Full) {
        // A row may use several plans, and all are written with the same suffix and variant.
        for (uint32_t p = 0; p < row().planCount; ++p)
            writeContractPlan(dir_, *row().plans[p], suffix, variant);
    }

    std::unique_ptr<RegisteredEstimator> make(
        nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU,
        const nurlo::runtime::LaunchOptions& options = nurlo::runtime::LaunchOptions()) {
        auto made = row().create(dir_.path().c_str(), deviceClass, options);
        // Recorded without stopping, since this function returns a value; after a failure the
        // caller may hold a null pointer.
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return std::move(made.value);
    }

    // Inputs of the row's form: warps of the required size, or whole images
    // with a detection inside.
    tolm::Image image(uint8_t value) const {
        // A width of zero marks a row that takes whole images; the 320x240 used then matches the
        // detection below.
        return row().width
                   ? uniform(static_cast<int>(row().width), static_cast<int>(row().height), value)
                   : uniform(320, 240, value);
    }
    tolm::Detection detection() const {
        tolm::Detection d;
        // Spans x 60 to 180 and y 40 to 190, so it lies wholly inside the 320x240 image.
        d.rect = tolm::FloatRect(60.0f, 40.0f, 120.0f, 150.0f);
        d.imageWidth = 320;
        d.imageHeight = 240;
        d.score = 0.9f;
        return d;
    }

    // Three images of different brightness, each with its detection.
    void inputs(std::vector<tolm::Image>& images, std::vector<tolm::Detection>& detections) const {
        // The brightnesses are in neither rising nor falling order, so records returned in sorted
        // order instead of input order would be noticed.
        images = {image(30), image(220), image(120)};
        detections.assign(images.size(), detection());
    }

    // The row's plans for "cpu", the estimator and three inputs.
    std::unique_ptr<RegisteredEstimator> ready(std::vector<tolm::Image>& images,
                                               std::vector<tolm::Detection>& detections) {
        // The plans have to be written before make(), because create opens them.
        writePlans("cpu");
        inputs(images, detections);
        return make();
    }

    TempDir dir_;
};

TEST_P(EstimatorContract, PlanNamesFollowTheDeviceClass) {
    const struct {
        int deviceClass;
        const char* suffix;
    } classes[] = {{-1, "invalid"},   {0, "cpu"},      {1, "gpu"},      {2, "arm"},
                   {3, "cpu-avx2"},   {4, "gpu-int8"}, {5, "arm-int8"}, {6, "gpu-mobile"},
                   {7, "npu-ascend"}, {8, "unknown"}};
    for (const auto& c : classes) {
        SCOPED_TRACE(c.deviceClass);
        // Rows without their own plans for this class are left out, as the naming checked here
        // does not apply to them.
        if (c.deviceClass == 7 && !row().forms.npuOwnPlans) continue;
        const auto deviceClass = static_cast<nurlo::DeviceClass>(c.deviceClass);
        // A row with the mobile warning uses its CPU plan for class 6 and logs that it does so;
        // any other row has to look for its "gpu-mobile" plan.
        const bool fallback = row().mobileWarning && c.deviceClass == 6;
        const std::string suffix = fallback ? "cpu" : c.suffix;
        const std::string path =
            dir_.file(std::string(row().plans[0]->name) + "_" + suffix + ".plan");
        {
            LogCapture log;
            auto missing = row().create(dir_.path().c_str(), deviceClass, {});
            EXPECT_EQ(missing.getError(), row().planFailure);
            EXPECT_FALSE(missing.value) << "a failed create returns no estimator";
            char expected[512];
            // The row's own text is the printf format and the path its argument, so the expected
            // line follows the registry instead of being repeated here.
            std::snprintf(expected, sizeof expected, row().planSpecs[0].openFailure, path.c_str());
            EXPECT_TRUE(log.contains(expected)) << expected;
            EXPECT_EQ(log.contains("GPU_MOBILE is not supported. CPU is used."), fallback);
        }
        // The same create call now has to succeed, which shows that the missing file was the only
        // obstacle.
        writePlans(suffix.c_str());
        LogCapture log;
        auto made = row().create(dir_.path().c_str(), deviceClass, {});
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        EXPECT_TRUE(made.value);
        char loaded[512];
        std::snprintf(loaded, sizeof loaded, row().planSpecs[0].loaded, path.c_str());
        EXPECT_TRUE(log.contains(loaded)) << loaded;
        // Without this, the "cpu" plan written for class 0 would still be there at class 6, and a
        // row that falls back to it would not see the expected failure.
        std::filesystem::remove(path);
    }
}

TEST_P(EstimatorContract, ForbiddenGpuDeviceFailsBeforeAnyFileOpens) {
    // The plans exist, so a missing file cannot be the reason for the failure.
    writePlans("gpu");
    nurlo::runtime::LaunchOptions options;
    options.deviceId = 16;
    LogCapture log;
    auto made = row().create(dir_.path().c_str(), nurlo::DeviceClass::GPU, options);
    EXPECT_EQ(made.getError(), TOLMError::InvalidInput);
    EXPECT_FALSE(made.value);
    // Neither a line about a loaded plan nor one about a plan that failed to open may appear,
    // which shows that the device is checked first.
    EXPECT_FALSE(log.contains("plan"));
}

TEST_P(EstimatorContract, SpanChecks) {
    if (!row().forms.batch) GTEST_SKIP() << "single-item form only";
    std::vector<tolm::Image> images;
    std::vector<tolm::Detection> detections;
    auto estimator = ready(images, detections);
    Records records;
    {
        LogCapture log;
        // The third argument of batch is the number of record slots; here both the images and the
        // slots are empty.
        EXPECT_EQ(estimator->batch({}, detections, 0, records), row().spanError);
        EXPECT_TRUE(log.contains("one of the input spans was empty!"));
    }
    {
        LogCapture log;
        // Three images against two slots. The slots must keep the sentinel, the value that marks a
        // slot nobody has written to.
        EXPECT_EQ(estimator->batch(images, detections, 2, records), row().spanError);
        EXPECT_TRUE(log.contains("Input spans must be of the same size!"));
        for (const auto& r : records) EXPECT_EQ(r, estimator->sentinel());
    }
    // Only rows that use detections can compare their count with the images. The code is
    // InvalidSpanSize for each such row, whatever its spanError is.
    if (row().takesDetections) {
        EXPECT_EQ(estimator->batch(images, tolm::Span<const tolm::Detection>(detections.data(), 2),
                                   3, records),
                  TOLMError::InvalidSpanSize);
    }
}

TEST_P(EstimatorContract, OneInvalidItemFailsTheBatchAndOnlyItsSlot) {
    if (!row().forms.batch) GTEST_SKIP() << "single-item form only";
    std::vector<tolm::Image> images;
    std::vector<tolm::Detection> detections;
    auto estimator = ready(images, detections);
    // Keeps the size, so the format is the only thing wrong with the middle item.
    images[1] = uniform(images[1].getWidth(), images[1].getHeight(), 50, tolm::Format::B8G8R8X8);
    Records records;
    // The batch reports the general ValidationFailed; the reason for each item comes only from
    // validate() below.
    EXPECT_EQ(estimator->batch(images, detections, 3, records), TOLMError::ValidationFailed);
    for (const auto& r : records) EXPECT_EQ(r, estimator->failedRecord()) << "nothing written";

    std::vector<tolm::Result<TOLMError>> errors(3);
    EXPECT_EQ(estimator->validate(images, detections, errors), TOLMError::ValidationFailed);
    EXPECT_EQ(errors[0].getError(), TOLMError::Ok);
    EXPECT_EQ(errors[1].getError(), TOLMError::InvalidImageFormat);
    EXPECT_EQ(errors[2].getError(), TOLMError::Ok);
}

TEST_P(EstimatorContract, SingleFormReturnsTheItemsOwnCode) {
    writePlans("cpu");
    auto estimator = make();
    std::vector<float> record;
    // Rows for whole images have no required size, so a width that is one too large means
    // something only for warps.
    if (row().width) {
        EXPECT_EQ(estimator->single(uniform(static_cast<int>(row().width) + 1,
                                            static_cast<int>(row().height), 10),
                                    detection(), record),
                  TOLMError::InvalidImageSize);
    }
    // A rectangle of zero width is refused even though the image itself is fine.
    if (row().takesDetections) {
        tolm::Detection empty = detection();
        empty.rect.width = 0.0f;
        EXPECT_EQ(estimator->single(image(10), empty, record), TOLMError::InvalidDetection);
    }
    // The single form hands back the item's own code where the batch form would say
    // ValidationFailed. The size is the row's own, so the format decides.
    EXPECT_EQ(estimator->single(
                  uniform(image(1).getWidth(), image(1).getHeight(), 10, tolm::Format::B8G8R8X8),
                  detection(), record),
              TOLMError::InvalidImageFormat);
}

TEST_P(EstimatorContract, RecordsKeepInputOrderAndTheRunsBindTheContract) {
    if (!row().forms.batch) GTEST_SKIP() << "single-item form only";
    std::vector<tolm::Image> images;
    std::vector<tolm::Detection> detections;
    auto estimator = ready(images, detections);
    const tolm_plans::PlanContract& contract = *row().plans[0];

    // Starts after the estimator is created, so that only the runs of this batch are counted.
    nurlo::testing::ScopedRecording recording;
    Records batch;
    ASSERT_EQ(estimator->batch(images, detections, 3, batch), TOLMError::Ok);
    const auto runs = recording.take();
    if (row().forms.async) {
        ASSERT_EQ(runs.size(), row().planCount) << "one push per plan for the whole batch";
        for (const auto& run : runs) EXPECT_EQ(run.kind, nurlo::testing::RunRecord::Kind::Push);
    } else if (row().forms.oneRun) {
        ASSERT_EQ(runs.size(), 1u) << "one run for the whole batch";
        EXPECT_EQ(runs[0].kind, nurlo::testing::RunRecord::Kind::Run);
    } else {
        ASSERT_EQ(runs.size(), 3u) << "one run per image";
    }
    // Each run binds the contract of one of the plans, each plan once (the
    // plans of one row differ in input size).
    std::vector<bool> bound(row().planCount, false);
    for (const auto& run : runs) {
        // The input name comes from the first plan, so all plans of one row have to share it.
        const nurlo::Tensor* input = run.input(contract.input);
        ASSERT_NE(input, nullptr);
        ASSERT_EQ(input->shape().rank(), 4);
        // Finds the plan by its input width. If none matches, p stops at the last plan and the
        // width check below fails, so the index stays in range.
        uint32_t p = 0;
        while (p + 1 < row().planCount && row().plans[p]->width != input->shape()[3]) ++p;
        const tolm_plans::PlanContract& plan = *row().plans[p];
        bound[p] = true;
        // A row with two crops per item would show 6 here when the batch is one run, and 2 when
        // each image has its own run.
        EXPECT_EQ(input->shape()[0], (row().forms.oneRun ? 3 : 1) * row().cropsPerItem);
        EXPECT_EQ(input->shape()[1], plan.channels);
        EXPECT_EQ(input->shape()[2], plan.height);
        EXPECT_EQ(input->shape()[3], plan.width);
    }
    // With as many pushes as plans, every flag being set means that each plan was pushed exactly
    // once. Flags are used because the order of the pushes is not part of the contract.
    if (row().forms.async)
        for (uint32_t p = 0; p < row().planCount; ++p) EXPECT_TRUE(bound[p]) << "plan " << p;

    // Some rows may give equal records for different uniform images, so only rows that declare
    // otherwise are held to this.
    if (row().forms.distinctRecords) {
        EXPECT_NE(batch[0], batch[1]) << "images of different brightness give different records";
    }
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::vector<float> single;
        ASSERT_EQ(estimator->single(images[i], detections[i], single), TOLMError::Ok);
        // Compares floats exactly, so batching may not change even the last bit. A NaN would fail
        // here as well, being unequal to itself, and the loop below also rules out infinities.
        EXPECT_EQ(single, batch[i]) << "the single form equals a batch of one";
        for (float v : single) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST_P(EstimatorContract, RuntimeFailuresBecomeErrors) {
    if (!row().forms.batch) GTEST_SKIP() << "single-item form only";
    std::vector<tolm::Image> images;
    std::vector<tolm::Detection> detections;
    auto estimator = ready(images, detections);
    Records records;
    if (row().forms.async) {
        // Three faults in turn: a refused push, a refused crop task and a refused allocation. The
        // same estimator serves all of them, so no failed call may spoil the next.
        nurlo::testing::failNextPush(nurlo::Status::OutOfMemory);
        EXPECT_EQ(estimator->batch(images, detections, 3, records), TOLMError::Internal);
        nurlo::testing::refuseNextPushAsync(1, 1);  // the second crop task
        EXPECT_EQ(estimator->batch(images, detections, 3, records), TOLMError::Internal);
        nurlo::testing::refuseNextAllocate();
        EXPECT_EQ(estimator->batch(images, detections, 3, records), TOLMError::Internal);
        for (const auto& r : records) EXPECT_EQ(r, estimator->failedRecord());
    } else if (row().forms.oneRun) {
        nurlo::testing::failNextRun(nurlo::Status::CUDAError);
        LogCapture log;
        EXPECT_EQ(estimator->batch(images, detections, 3, records), TOLMError::Internal);
        EXPECT_TRUE(log.contains("CUDA Error"));
        for (const auto& r : records) EXPECT_EQ(r, estimator->failedRecord()) << "nothing written";
    } else {
        // The second run fails: the first record is written, the rest kept.
        nurlo::testing::failNextRun(nurlo::Status::CUDAError, 1, 1);
        LogCapture log;
        // The code covers the whole batch although the first record is valid; rows that run per
        // image do not undo what is already written.
        EXPECT_EQ(estimator->batch(images, detections, 3, records), TOLMError::Internal);
        EXPECT_TRUE(log.contains("CUDA Error"));
        EXPECT_NE(records[0], estimator->sentinel());
        EXPECT_EQ(records[1], estimator->sentinel());
        EXPECT_EQ(records[2], estimator->sentinel());
    }
    // Clears whatever is still armed, so the final batch shows that the same estimator works again
    // after the failures.
    nurlo::testing::resetFaults();
    EXPECT_EQ(estimator->batch(images, detections, 3, records), TOLMError::Ok);
}

TEST_P(EstimatorContract, ResultsShortOfTheContractAreInternal) {
    if (!row().forms.batch) GTEST_SKIP() << "single-item form only";
    const tolm_plans::PlanContract& contract = *row().plans[0];
    // Judged by the last output. With more than one value per item the plan can return too few
    // values; with just one, only a missing row can make a result short, and that takes a run that
    // holds several items.
    const bool fewValues = contract.outputs[contract.outputCount - 1].valuesPerItem > 1;
    if (!fewValues && !row().forms.oneRun) GTEST_SKIP() << "one value per run cannot run short";
    writePlans("cpu", fewValues ? ContractVariant::FewValues : ContractVariant::OneRow);
    // ready() is not used here because it would write the full plans under the same names.
    auto estimator = make();
    std::vector<tolm::Image> images;
    std::vector<tolm::Detection> detections;
    inputs(images, detections);
    Records records;
    EXPECT_EQ(estimator->batch(images, detections, 3, records), TOLMError::Internal);
    for (const auto& r : records) EXPECT_EQ(r, estimator->failedRecord());
}

TEST_P(EstimatorContract, AsyncRowsOnTheGpuClassAreInternal) {
    if (!row().forms.async) GTEST_SKIP() << "synchronous rows transfer to host memory";
    writePlans("gpu");
    // Creation succeeds on the "gpu" plans; the failure comes only with the batch, when memory has
    // to move between host and device.
    auto estimator = make(nurlo::DeviceClass::GPU);
    std::vector<tolm::Image> images;
    std::vector<tolm::Detection> detections;
    inputs(images, detections);
    Records records;
    LogCapture log;
    EXPECT_EQ(estimator->batch(images, detections, 3, records), TOLMError::Internal);
    EXPECT_TRUE(
        log.contains("CUDA support is disabled, but Host <-> GPU memory transfer is requested!"));
}

TEST_P(EstimatorContract, AsyncCallsOutliveTheEstimatorAndNeverBlockAWorker) {
    if (!row().forms.async) GTEST_SKIP();
    std::vector<tolm::Image> images;
    std::vector<tolm::Detection> detections;
    auto estimator = ready(images, detections);
    Records expected;
    // The blocking form supplies the records that the asynchronous call has to reproduce.
    ASSERT_EQ(estimator->batch(images, detections, 3, expected), TOLMError::Ok);

    // Read after the first batch, so helper threads started by that batch do not count against the
    // asynchronous call.
    const uint64_t helpers = nurlo::testing::helperThreadsStarted();
    // Shared ownership, because the call may still be writing when this function's own handles
    // change.
    auto records = std::make_shared<Records>();
    orix::future<TOLMError> pending = estimator->async(images, detections, records);
    // Released before the future is read, so the pending work has to keep alive everything it
    // still needs from the estimator.
    estimator->release();
    images.clear();  // the context holds what the chain reads
    EXPECT_EQ(pending.get(), TOLMError::Ok);
    EXPECT_EQ(*records, expected);
    EXPECT_EQ(nurlo::testing::helperThreadsStarted(), helpers)
        << "no continuation waited inside a runtime task";
}

TEST_P(EstimatorContract, ConcurrentCallsEqualSequentialOnes) {
    if (!row().forms.batch) GTEST_SKIP() << "single-item form only";
    std::vector<tolm::Image> images;
    std::vector<tolm::Detection> detections;
    auto estimator = ready(images, detections);
    Records expected;
    ASSERT_EQ(estimator->batch(images, detections, 3, expected), TOLMError::Ok);

    constexpr int kThreads = 4;
    // Both vectors get their full size before any thread starts, and each thread touches only its
    // own index, so no lock is needed.
    std::vector<Records> results(kThreads);
    // Starts as a failure, so a thread that stored nothing cannot pass as Ok.
    std::vector<TOLMError> codes(kThreads, TOLMError::Internal);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Repeats make overlapping calls likely; the code and records of the fifth call are
            // the ones compared.
            for (int k = 0; k < 5; ++k)
                codes[t] = estimator->batch(images, detections, 3, results[t]);
        });
    // All threads must be done before their results are read below.
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(codes[t], TOLMError::Ok);
        EXPECT_EQ(results[t], expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, EstimatorContract,
                         ::testing::ValuesIn(tolm_internal::estimatorRegistry().begin(),
                                             tolm_internal::estimatorRegistry().end()),
                         [](const ::testing::TestParamInfo<EstimatorEntry>& info) {
                             // The row name becomes part of the test name, and gtest accepts only
                             // unique names made of letters, digits and underscores there.
                             return std::string(info.param.name);
                         });

}  // namespace
