/*
 * Checks how the emotions estimator turns network output into seven scores, and how it reports
 * plans and results it cannot use. One test calls the decoder directly on a plain array; the
 * others write a fixture plan into a temporary directory, create an estimator from it and look at
 * the codes, log lines and recorded runs. Plan problems surface in create, while a plan with too
 * few values opens normally and fails only in estimate.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>
#include <vector>

#include "Estimator/Emotions/EmotionsEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;

TEST(EmotionsDecode, TakesTheFirstSevenValuesOfOutputZero) {
    // The two 9.0 values lie past the seven that are kept, so reading from the wrong offset would
    // bring one of them into the result.
    const float scores[9] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 9.0f, 9.0f};
    tolm_internal::frame::ItemOutputs values;
    values.outputs[0] = scores;
    const tolm::EmotionsEstimation out = tolm_internal::EmotionsTraits::decode({}, values);
    EXPECT_EQ(std::vector<float>(std::begin(out.scores), std::end(out.scores)),
              std::vector<float>(scores, scores + 7));
}

// Nine values per item: the records are the first seven, the plan's values
// 0 to 6 (mean * (1 + 0.1 j)); each image is its own run, with the launch
// options given to create.
TEST(EmotionsEstimatorTest, LongerOutputsGiveTheirFirstSevenValuesOneRunPerImage) {
    korvane_test::TempDir dir;
    tolm_plans::PlanContract nine = tolm_plans::kEmotionsPlan;
    // Only the fixture plan grows to nine values; the estimator's record keeps its seven.
    nine.outputs[0].valuesPerItem = 9;
    korvane_test::writeContractPlan(dir, nine, "cpu");
    nurlo::runtime::LaunchOptions given;
    given.batchDivisionSize = 2;
    auto made = tolm_internal::EmotionsEstimator::create(dir.path().c_str(),
                                                         nurlo::DeviceClass::CPU, given);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    std::vector<tolm::Image> warps(2, tolm::Image(250, 250, tolm::Format::R8G8B8));
    // Every image gets the same non-zero mean, without which the ratio at the end would be 0 / 0.
    for (auto& w : warps) std::memset(w.getData(), 200, static_cast<size_t>(w.getDataSize()));
    std::vector<tolm::EmotionsEstimation> out(2);
    nurlo::testing::ScopedRecording recording;
    ASSERT_EQ(made.value->estimate(warps, out).getError(), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 2u);
    // Checked on both runs, so the options must reach each launch and not only the first.
    for (const auto& run : runs) EXPECT_EQ(run.launchOptions.batchDivisionSize, 2);
    for (int k = 1; k < 7; ++k) EXPECT_GT(out[0].scores[k], out[0].scores[k - 1]) << k;
    // Value 6 over value 0 is (mean * 1.6) / (mean * 1.0), so the mean cancels out.
    EXPECT_NEAR(out[0].scores[6] / out[0].scores[0], 1.6f, 1e-4f);
}

TEST(EmotionsEstimatorTest, MobileGpuOpensItsOwnPlanWithoutFallback) {
    korvane_test::TempDir dir;
    // Only a CPU plan exists at first. An estimator that fell back to it would open successfully,
    // so the failure below shows that the mobile plan alone is looked for.
    korvane_test::writeContractPlan(dir, tolm_plans::kEmotionsPlan, "cpu");
    {
        korvane_test::LogCapture log;
        auto made = tolm_internal::EmotionsEstimator::create(
            dir.path().c_str(), nurlo::DeviceClass::GPU_MOBILE, {});
        EXPECT_EQ(made.getError(), TOLMError::ModelNotLoaded);
        EXPECT_TRUE(log.contains("[EmotionsEstimator] failed to open plan " + dir.path() +
                                 "/emotion_recognition_v2_gpu-mobile.plan"));
        EXPECT_FALSE(log.contains("GPU_MOBILE is not supported"));
    }
    korvane_test::writeContractPlan(dir, tolm_plans::kEmotionsPlan, "gpu-mobile");
    auto made = tolm_internal::EmotionsEstimator::create(dir.path().c_str(),
                                                         nurlo::DeviceClass::GPU_MOBILE, {});
    ASSERT_EQ(made.getError(), TOLMError::Ok);
}

TEST(EmotionsEstimatorTest, ShortAndMissingResultsHaveTheirOwnLine) {
    korvane_test::TempDir dir;
    korvane_test::writeContractPlan(dir, tolm_plans::kEmotionsPlan, "cpu",
                                    korvane_test::ContractVariant::FewValues);
    auto made = tolm_internal::EmotionsEstimator::create(dir.path().c_str(),
                                                         nurlo::DeviceClass::CPU, {});
    // The shortfall is in the results and not in the plan file, so creation succeeds.
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    tolm::Image warp(250, 250, tolm::Format::R8G8B8);
    tolm::EmotionsEstimation out;
    // A score the fixture would not produce, which makes a write to the record on the failure path
    // visible.
    out.scores[0] = -5.0f;
    korvane_test::LogCapture log;
    EXPECT_EQ(made.value->estimate(warp, out).getError(), TOLMError::Internal);
    EXPECT_TRUE(log.contains("[EmotionsEstimator] wrong result after nurlo::runtime::run"));
    EXPECT_EQ(out.scores[0], -5.0f) << "six values are never read as seven";
}

}  // namespace
