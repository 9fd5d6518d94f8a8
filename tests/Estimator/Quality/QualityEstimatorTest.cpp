/*
 * Covers two quality models behind one estimator: an objective one with four values in a single
 * output, and a subjective one with five outputs. The decode tests feed hand-made outputs straight
 * to the static decoders. The fixture tests write plans to a temporary directory, create the
 * estimator from them and watch its error codes, log lines and recorded runs. The type of the
 * result passed to estimate picks the model.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <array>
#include <cstring>
#include <vector>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Quality/QualityEstimator.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;
using tolm_internal::QualityTraits;
using tolm_internal::SubjectiveQualityRun;

// Expected values worked out apart from the code, in double precision.
TEST(QualityDecode, ObjectiveCurvesAndSigmoid) {
    const struct {
        std::array<float, 4> outputs;
        std::array<float, 4> expected;  // light, dark, gray, blur
    } cases[] = {
        {{0.5f, 0.3f, 0.2f, 0.7f}, {0.9696669f, 0.8698210f, 0.9865013f, 0.9511973f}},
        // 0 and negatives are taken as 0.01; blur takes the larger of 2 and 3.
        {{0.0f, -1.0f, 0.4f, -0.5f}, {0.9708108f, 0.1320995f, 0.9986018f, 0.9597503f}},
        {{1.0f, 1.0f, 1.0f, 0.0f}, {0.9664177f, 0.9649106f, 0.9680632f, 0.9391863f}},
    };
    // The four values sit behind one output pointer, unlike the subjective decoder's five. The
    // tolerance leaves room for float rounding against expectations worked out in double.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outputs[0]);
        tolm_internal::frame::ItemOutputs values;
        values.outputs[0] = c.outputs.data();
        const tolm::Quality q = QualityTraits::decode({}, values);
        EXPECT_NEAR(q.light, c.expected[0], 2e-6f);
        EXPECT_NEAR(q.dark, c.expected[1], 2e-6f);
        EXPECT_NEAR(q.gray, c.expected[2], 2e-6f);
        EXPECT_NEAR(q.blur, c.expected[3], 2e-6f);
    }
}

// Each value is 1 minus the network's output, held within 0 and 1: an output of 1.5 gives -0.5 and
// so 0, and -0.2 gives 1.2 and so 1. A flag is set only when the value is strictly less than its
// threshold.
TEST(QualityDecode, SubjectiveClampsAndStrictFlags) {
    const struct {
        const char* name;
        std::array<float, 5> outputs;
        std::array<float, 5> values;
        std::array<bool, 5> below;
    } cases[] = {
        {"clamped", {1.5f, -0.2f, 0.0f, 1.0f, 0.95f},
         {0.0f, 1.0f, 1.0f, 0.0f, 1.0f - 0.95f}, {true, false, false, true, true}},
        // 1 - 0.4 = 0.6 is below the default blur threshold 0.61; 0.5 equals
        // the darkness threshold: not below.
        {"boundaries", {0.4f, 0.43f, 0.5f, 0.9f, 0.0f},
         {0.6f, 1.0f - 0.43f, 0.5f, 1.0f - 0.9f, 1.0f}, {true, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolm_internal::frame::ItemOutputs values;
        // Each subjective score is an output of its own with one element, so the order of the
        // outputs alone decides which field a score reaches.
        for (int k = 0; k < 5; ++k) values.outputs[k] = &c.outputs[k];
        // The empty braces stand for the default thresholds.
        const tolm::SubjectiveQuality q = SubjectiveQualityRun::decode({}, values);
        EXPECT_FLOAT_EQ(q.blur, c.values[0]);
        EXPECT_FLOAT_EQ(q.light, c.values[1]);
        EXPECT_FLOAT_EQ(q.darkness, c.values[2]);
        EXPECT_FLOAT_EQ(q.illumination, c.values[3]);
        EXPECT_FLOAT_EQ(q.specularity, c.values[4]);
        // The outer parentheses are needed: without them the preprocessor would split the braced
        // list at its commas into several macro arguments.
        EXPECT_EQ((std::array<bool, 5>{q.blurBelow, q.lightBelow, q.darknessBelow,
                                       q.illuminationBelow, q.specularityBelow}),
                  c.below);
    }
}

// Every test gets its own empty directory and decides itself which plans to put there, so a
// missing or altered plan stays within one test.
class QualityEstimatorTest : public ::testing::Test {
protected:
    // Clears faults that a test armed but did not use up, which would otherwise strike the next
    // test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // The plans must be in the directory before this is called. A failed creation is reported by
    // EXPECT, because ASSERT cannot be used in a function that returns a value, so callers must
    // check the pointer themselves.
    tolm::IQualityEstimatorPtr make(const nurlo::runtime::LaunchOptions& options = {}) {
        auto made = tolm_internal::QualityEstimator::create(dir_.path().c_str(),
                                                            nurlo::DeviceClass::CPU, options, {});
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }
    static tolm::Image grey(unsigned char value) {
        tolm::Image warp(250, 250, tolm::Format::R8G8B8);
        std::memset(warp.getData(), value, static_cast<size_t>(warp.getDataSize()));
        return warp;
    }

    korvane_test::TempDir dir_;
};

// The missing subjective plan alone makes creation fail as a whole: no estimator comes back that
// could serve just the objective model.
TEST_F(QualityEstimatorTest, OnlyTheObjectivePlanFailsAfterTheSubjectiveOpenLine) {
    korvane_test::writeContractPlan(dir_, tolm_plans::kObjectiveQualityPlan, "cpu");
    korvane_test::LogCapture log;
    auto made = tolm_internal::QualityEstimator::create(dir_.path().c_str(),
                                                        nurlo::DeviceClass::CPU, {}, {});
    EXPECT_EQ(made.getError(), TOLMError::ModelNotLoaded);
    EXPECT_FALSE(made.value);
    EXPECT_TRUE(log.contains("[QualityEstimator] failed to open plan " + dir_.path() +
                             "/model_subjective_quality_v2_cpu.plan"));
}

TEST_F(QualityEstimatorTest, OutputCountsOtherThanTheContractsHaveTheirLines) {
    tolm_plans::PlanContract objective = tolm_plans::kObjectiveQualityPlan;
    // One output too many here and one too few below. Creation accepts both plans, and the count
    // is checked only when an estimate has run, separately for each model.
    objective.outputCount = 2;
    objective.outputs[1] = {"extra", 1, 0.0f, 1.0f};
    tolm_plans::PlanContract subjective = tolm_plans::kSubjectiveQualityPlan;
    subjective.outputCount = 4;
    korvane_test::writeContractPlan(dir_, objective, "cpu");
    korvane_test::writeContractPlan(dir_, subjective, "cpu");
    auto estimator = make();
    ASSERT_TRUE(estimator);
    const tolm::Image warp = grey(100);
    {
        // The block ends this capture before the next one starts, so each message is looked for in
        // the log of its own estimate.
        tolm::Quality q;
        korvane_test::LogCapture log;
        EXPECT_EQ(estimator->estimate(warp, q).getError(), TOLMError::Internal);
        EXPECT_TRUE(log.contains(
            "[QualityEstimator] Inference error! Wrong number of output channels!"));
    }
    tolm::SubjectiveQuality s;
    korvane_test::LogCapture log;
    EXPECT_EQ(estimator->estimate(warp, s).getError(), TOLMError::Internal);
    EXPECT_TRUE(log.contains("[QualityEstimator] Inference failed! Number of output tensors "
                             "mismatch!got 4, but should be 5"));
}

TEST_F(QualityEstimatorTest, SubjectiveRunsOnePerImageWithDefaultOptionsAndKeepEarlierRecords) {
    korvane_test::writeContractPlan(dir_, tolm_plans::kObjectiveQualityPlan, "cpu");
    korvane_test::writeContractPlan(dir_, tolm_plans::kSubjectiveQualityPlan, "cpu");
    // Both settings differ from those expected in the recorded runs, so options passed on from the
    // caller would show.
    nurlo::runtime::LaunchOptions given;
    given.batchDivisionSize = 3;
    given.concurrentLaunchOnCpu = false;
    auto estimator = make(given);
    ASSERT_TRUE(estimator);
    const std::vector<tolm::Image> warps = {grey(40), grey(120), grey(200)};
    std::vector<tolm::SubjectiveQuality> out(3);
    {
        nurlo::testing::ScopedRecording recording;
        ASSERT_EQ(estimator->estimate(warps, out).getError(), TOLMError::Ok);
        std::vector<tolm::Quality> objective(3);
        ASSERT_EQ(estimator->estimate(warps, objective).getError(), TOLMError::Ok);
        const auto runs = recording.take();
        // Three images through two models, one image a run: 3 + 3 = 6. The subjective estimate is
        // called first, so runs 0 to 2 are its own, with inputs 112 high, and runs 3 to 5 are the
        // objective ones, 74 high.
        ASSERT_EQ(runs.size(), 6u);
        for (const auto& run : runs) {
            EXPECT_EQ(run.launchOptions.batchDivisionSize, 0);
            EXPECT_TRUE(run.launchOptions.concurrentLaunchOnCpu);
            EXPECT_EQ(run.input("data")->shape()[0], 1);
        }
        EXPECT_EQ(runs[0].input("data")->shape()[2], 112);
        EXPECT_EQ(runs[3].input("data")->shape()[2], 74);
    }
    std::vector<tolm::SubjectiveQuality> again(3);
    // A marker that decoding cannot produce, as values stay within 0 and 1.
    again[2].blur = -7.0f;
    nurlo::testing::failNextRun(nurlo::Status::Error, 1, 1);
    korvane_test::LogCapture log;
    EXPECT_EQ(estimator->estimate(warps, again).getError(), TOLMError::Internal);
    EXPECT_TRUE(log.contains("[QualityEstimator] Inference failed!"));
    // The failure comes after the first image was done. Its record is already written and stays,
    // although the call reports an error, while the last record is never reached. A caller must
    // not take an error to mean untouched output.
    EXPECT_FLOAT_EQ(again[0].blur, out[0].blur);
    EXPECT_EQ(again[2].blur, -7.0f);
}

}  // namespace
