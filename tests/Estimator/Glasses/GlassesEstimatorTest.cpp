/*
 * Checks how three scores become a glasses class, and how the estimator reports refused images,
 * failed runs and a normal result. The decode test needs no plan: it passes scores straight to
 * GlassesTraits::decode. The fixture writes a cpu plan and creates the estimator through
 * GPU_MOBILE with three explicit thresholds, so its tests cover the whole path from image to
 * network input to class.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <array>
#include <cstring>
#include <limits>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Glasses/GlassesEstimator.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::GlassesEstimation;
using tolm::TOLMError;
using tolm_internal::GlassesTraits;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(GlassesDecode, ThresholdsTestedInOrderGreaterOrEqual) {
    // Scores stand for no glasses, eyeglasses and sunglasses, and the first one to reach its
    // threshold wins, not the largest: 0.57 beats 0.9 in the second row. NaN compares false with
    // >=, so it fails its own test and the next score is tried.
    const struct {
        const char* name;
        std::array<float, 3> scores;
        GlassesEstimation expected;
        bool debugLine;
    } cases[] = {
        {"equality passes", {0.986f, 0.9f, 0.9f}, GlassesEstimation::NoGlasses, false},
        {"eyeglasses", {0.5f, 0.57f, 0.9f}, GlassesEstimation::EyeGlasses, false},
        {"sunglasses", {0.5f, 0.5f, 0.9f}, GlassesEstimation::SunGlasses, false},
        {"all below", {0.5f, 0.5f, 0.5f}, GlassesEstimation::NoGlasses, true},
        {"NaN fails its test", {kNaN, 0.6f, 0.9f}, GlassesEstimation::EyeGlasses, false},
        {"all NaN", {kNaN, kNaN, kNaN}, GlassesEstimation::NoGlasses, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvane_test::LogCapture log;
        tolm_internal::frame::ItemOutputs values;
        values.outputs[0] = c.scores.data();
        EXPECT_EQ(GlassesTraits::decode(GlassesTraits::Settings{}, values), c.expected);
        // NoGlasses is also the answer when no score passes, so this log line is what tells that
        // case from a real first match.
        EXPECT_EQ(log.contains("[GlassesEstimator] all values are lower than thresholds"),
                  c.debugLine);
    }
}

class GlassesEstimatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Just the cpu plan exists, so the create below can succeed with GPU_MOBILE only by
        // falling back to it.
        korvane_test::writeContractPlan(dir_, tolm_plans::kGlassesPlan, "cpu");
        auto made = tolm_internal::GlassesEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::GPU_MOBILE, {}, 0.986f, 0.57f, 0.506f);
        ASSERT_EQ(made.getError(), TOLMError::Ok) << "GPU_MOBILE opens the cpu plan";
        estimator_ = made.value;
    }
    void TearDown() override { nurlo::testing::resetFaults(); }

    korvane_test::TempDir dir_;
    tolm::IGlassesEstimatorPtr estimator_;
};

TEST_F(GlassesEstimatorTest, SingleFailuresCarryEstimationError) {
    // One column too wide is enough for a refusal. The value must be EstimationError, so a caller
    // who ignores the code does not read a real class.
    tolm::Image small(251, 250, tolm::Format::R8G8B8);
    auto invalid = estimator_->estimate(small);
    EXPECT_EQ(invalid.getError(), TOLMError::InvalidImageSize);
    EXPECT_EQ(invalid.value, GlassesEstimation::EstimationError);

    tolm::Image warp(250, 250, tolm::Format::R8G8B8);
    // Armed after the refused call and directly before the run that has to fail; the size is valid
    // here, so the error comes from the runtime.
    nurlo::testing::failNextRun(nurlo::Status::Error);
    korvane_test::LogCapture log;
    auto failed = estimator_->estimate(warp);
    EXPECT_EQ(failed.getError(), TOLMError::Internal);
    EXPECT_EQ(failed.value, GlassesEstimation::EstimationError);
    EXPECT_TRUE(log.contains("[GlassesEstimator] nurlo Runtime: Error"));
}

TEST_F(GlassesEstimatorTest, InputIsTheCentralSquareScaledToUnitRange) {
    tolm::Image warp(250, 250, tolm::Format::R8G8B8);
    // White pixels make the expected input value 255 / 255 = 1, with no mean or deviation applied,
    // unlike the gaze input.
    std::memset(warp.getData(), 255, static_cast<size_t>(warp.getDataSize()));
    nurlo::testing::ScopedRecording recording;
    auto result = estimator_->estimate(warp);
    ASSERT_EQ(result.getError(), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->shape()[2], 112);
    EXPECT_FLOAT_EQ(static_cast<const float*>(input->buf(0))[0], 1.0f);
    // The fixture's scores are all 1: no glasses at the first test.
    EXPECT_EQ(result.value, GlassesEstimation::NoGlasses);
}

}  // namespace
