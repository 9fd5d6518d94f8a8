/*
 * Tests how the mouth estimator turns three model outputs into scores and flags, first on the
 * decode step alone and then through whole estimators. The decode tests feed plain floats, so
 * calibration and threshold edges can be hit exactly. The estimator tests write a small contract
 * plan to a temporary directory, create the estimator from it and run uniform images, whose mean
 * gives predictable outputs. The runtime has to be initialised before the first estimator is
 * created, and the plan has to be on disk before create is called.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Mouth/MouthEstimator.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;
using tolm_internal::MouthTraits;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The decode of one item: output 0 occlusion, output 1 (w, q1, q2), output 2
// opening.
tolm::MouthEstimationExtended decode(float w, float q1 = 0.3f, float q2 = 0.1f,
                                     float occlusion = 0.2f, float opening = 0.7f,
                                     MouthTraits::Settings settings = {}) {
    // The outputs are borrowed pointers to this function's own parameters and array. They stay
    // valid for the call because the estimation is returned by value.
    const float smile[3] = {w, q1, q2};
    tolm_internal::frame::ItemOutputs values;
    values.outputs[0] = &occlusion;
    values.outputs[1] = smile;
    values.outputs[2] = &opening;
    return MouthTraits::decode(settings, values);
}

// The points lie on two straight lines that meet at w = 0.34, smile 0.5. Below it, w = 0.17 is
// half way from 1 to 0.5 and gives 0.75; above it, w = 0.67 is half way from 0.5 to 0 and gives
// 0.25. At the meeting point the smile equals the threshold, so the flag stays false.
TEST(MouthDecode, SmileCalibration) {
    const struct {
        float w;
        float smile;
        bool isSmiling;  // default threshold 0.5, strictly above
    } cases[] = {
        {0.0f, 1.0f, true},    {0.17f, 0.75f, true}, {0.34f, 0.5f, false},
        {0.67f, 0.25f, false}, {1.0f, 0.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        const auto e = decode(c.w);
        EXPECT_NEAR(e.smile, c.smile, 1e-6f);
        EXPECT_EQ(e.isSmiling, c.isSmiling);
    }
    const auto nan = decode(kNaN);
    EXPECT_TRUE(std::isnan(nan.smile)) << "a NaN takes the second branch and stays NaN";
    EXPECT_FALSE(nan.isSmiling);
    EXPECT_EQ(nan.smileType, 0);
}

// A share is one q divided by their sum: 0.3 / (0.3 + 0.1) = 0.75. Type 1 needs the first share to
// be strictly larger, otherwise the type is 2. With w = 0.9 the smile is about 0.08, so the type
// is 0 although the shares are still filled.
TEST(MouthDecode, SmileTypesAndFlags) {
    const struct {
        const char* name;
        float w, q1, q2;
        float share1, share2;
        int32_t type;
    } cases[] = {
        {"first type", 0.1f, 0.3f, 0.1f, 0.75f, 0.25f, 1},
        {"equal shares give the second", 0.1f, 0.2f, 0.2f, 0.5f, 0.5f, 2},
        {"second type", 0.1f, 0.1f, 0.3f, 0.25f, 0.75f, 2},
        {"not smiling: type 0, shares filled", 0.9f, 0.3f, 0.1f, 0.75f, 0.25f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = decode(c.w, c.q1, c.q2);
        EXPECT_FLOAT_EQ(e.smileTypeScore1, c.share1);
        EXPECT_FLOAT_EQ(e.smileTypeScore2, c.share2);
        EXPECT_EQ(e.smileType, c.type);
    }
    // w = 0.1 gives a smile of about 0.85, so the face counts as smiling and the type really
    // depends on the NaN comparison.
    const auto zero = decode(0.1f, 0.0f, 0.0f);
    EXPECT_TRUE(std::isnan(zero.smileTypeScore1) && std::isnan(zero.smileTypeScore2))
        << "q1 + q2 = 0 gives NaN shares";
    EXPECT_EQ(zero.smileType, 2) << "NaN shares compare false";

    // Flags strictly above their thresholds; NaN scores give false.
    const MouthTraits::Settings settings{0.3f, 0.5f, 0.6f};
    // Occlusion 0.3 and opening 0.6 equal the first and third settings. Distinct thresholds matter
    // here: if the two were swapped, opening 0.6 would exceed 0.3 and the flag would be set.
    const auto at = decode(0.1f, 0.3f, 0.1f, 0.3f, 0.6f, settings);
    EXPECT_FALSE(at.isOccluded);
    EXPECT_FALSE(at.isOpened);
    const auto above = decode(0.1f, 0.3f, 0.1f, 0.31f, 0.61f, settings);
    EXPECT_TRUE(above.isOccluded);
    EXPECT_TRUE(above.isOpened);
    EXPECT_FLOAT_EQ(above.occluded, 0.31f);
    EXPECT_FLOAT_EQ(above.opened, 0.61f);
    const auto nans = decode(0.1f, 0.3f, 0.1f, kNaN, kNaN, settings);
    EXPECT_FALSE(nans.isOccluded);
    EXPECT_FALSE(nans.isOpened);
}

// Runs real estimators on the CPU or GPU device class. The runtime is initialised once for the
// suite, while googletest builds a new fixture object, and with it a new plan directory, for each
// test.
class MouthEstimatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }

    // Writes the plan first, because create opens it from the directory. The check is an EXPECT,
    // since a googletest ASSERT returns without a value and cannot be used in a function that
    // returns one.
    tolm::IMouthEstimatorPtr make(const tolm_plans::PlanContract& contract) {
        korvane_test::writeContractPlan(dir_, contract, "cpu");
        auto made = tolm_internal::MouthEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, 0.5f, 0.5f, 0.5f);
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    static tolm::Image warp(uint8_t value) {
        tolm::Image image(250, 250, tolm::Format::R8G8B8);
        std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
        return image;
    }

    korvane_test::TempDir dir_;
};

TEST_F(MouthEstimatorTest, BasicAndExtendedFormsAgree) {
    auto estimator = make(tolm_plans::kMouthPlan);
    const tolm::Image image = warp(90);
    tolm::MouthEstimation basic;
    tolm::MouthEstimationExtended extended;
    ASSERT_EQ(estimator->estimate(image, basic), TOLMError::Ok);
    ASSERT_EQ(estimator->estimate(image, extended), TOLMError::Ok);
    EXPECT_EQ(basic.opened, extended.opened);
    EXPECT_EQ(basic.smile, extended.smile);
    EXPECT_EQ(basic.occluded, extended.occluded);
    EXPECT_EQ(basic.isOpened, extended.isOpened);
    EXPECT_EQ(basic.isSmiling, extended.isSmiling);
    EXPECT_EQ(basic.isOccluded, extended.isOccluded);

    // The fixture's values: occlusion and opening are the scaled mean input
    // plus 0.01 per output index.
    const float mean = 90.0f / 255.0f;
    // For 90 the mean is about 0.353. Occlusion is output 0 and gets no offset; opening is output
    // 2, so it is about 0.373.
    EXPECT_NEAR(extended.occluded, mean, 1e-5f);
    EXPECT_NEAR(extended.opened, mean + 0.02f, 1e-5f);

    // The first image repeats the single call and the second is brighter, so equal and unequal
    // smiles together show that results land in the order of their images.
    tolm::MouthEstimation two[2];
    const tolm::Image images[2] = {image, warp(200)};
    EXPECT_EQ(estimator->estimate(images, tolm::Span<tolm::MouthEstimation>(two, 2)),
              TOLMError::Ok);
    EXPECT_EQ(two[0].smile, basic.smile);
    EXPECT_NE(two[1].smile, basic.smile);
}

TEST_F(MouthEstimatorTest, PlansWithAnotherOutputCountAreInternal) {
    // The altered plan still loads, as make expects Ok; the output count is checked when an
    // estimate runs. The value 7 set below is a marker that would reveal a write to the result on
    // failure.
    tolm_plans::PlanContract two = tolm_plans::kMouthPlan;
    two.outputCount = 2;
    auto estimator = make(two);
    const tolm::Image image = warp(90);
    tolm::MouthEstimationExtended extended;
    extended.smileType = 7;
    korvane_test::LogCapture log;
    EXPECT_EQ(estimator->estimate(image, extended), TOLMError::Internal);
    EXPECT_TRUE(log.contains(
        "[MouthEstimator] Inference failed! Number of output tensors mismatch!got 2, but should "
        "be 3"));
    EXPECT_EQ(extended.smileType, 7) << "nothing written";
    tolm::MouthEstimation basic;
    EXPECT_EQ(estimator->estimate(image, basic), TOLMError::Internal);
}

TEST_F(MouthEstimatorTest, TheUnvalidatedChainGuardsItsBuilding) {
    korvane_test::writeContractPlan(dir_, tolm_plans::kMouthPlan, "gpu");
    auto made = tolm_internal::MouthEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::GPU,
                                                      {}, 0.5f, 0.5f, 0.5f);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    // The cast to the concrete class gives access to commonEstimateAsync, which is called directly
    // here instead of estimate.
    const auto& estimator = static_cast<const tolm_internal::MouthEstimator&>(*made.value);
    const tolm::Image image = warp(90);
    korvane_test::LogCapture log;
    // The transfer to GPU memory throws while the chain is built.
    auto result = estimator.commonEstimateAsync(tolm::Span<const tolm::Image>(&image, 1)).get();
    // The exception must come back as an error code with an empty value. If it escaped, the call
    // or get() would throw and end the test before these checks.
    EXPECT_EQ(result.getError(), TOLMError::Internal);
    EXPECT_TRUE(result.value.empty());
    EXPECT_TRUE(
        log.contains("CUDA support is disabled, but Host <-> GPU memory transfer is requested!"));
}

}  // namespace
