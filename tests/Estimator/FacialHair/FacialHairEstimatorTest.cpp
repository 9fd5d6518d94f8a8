/*
 * Checks how facial hair scores become a result and which codes the estimator gives for unsuitable
 * spans. Decoding is tested on plain arrays; the rest runs a CPU fixture plan, which the fixture
 * writes before it creates the estimator.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "Estimator/FacialHair/FacialHairEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Frame/WarpBorder.h"
#include "support/ComputeThreads.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;
using tolm_internal::FacialHairTraits;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FacialHairDecode, ScoresAndTheirArgmax) {
    const struct {
        std::array<float, 4> scores;
        int32_t result;
    } cases[] = {
        {{0.1f, 0.7f, 0.7f, 0.2f}, 1},
        {{0.4f, 0.1f, 0.2f, 0.3f}, 0},
        {{kNaN, 0.7f, 0.9f, 0.2f}, 0},  // a NaN first keeps 0
        {{0.1f, kNaN, 0.3f, 0.2f}, 2},  // a later NaN never wins
    };
    // A tie keeps the earlier index, as in the first row, where 0.7 at positions 1 and 2 gives 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        tolm_internal::frame::ItemOutputs values;
        values.outputs[0] = c.scores.data();
        const tolm::FacialHairEstimation e = FacialHairTraits::decode({}, values);
        EXPECT_EQ(e.result, c.result);
        // NaN is not equal to itself, so a score copied correctly as NaN needs the second half of
        // the condition.
        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE(e.scores[k] == c.scores[k] ||
                        (std::isnan(c.scores[k]) && std::isnan(e.scores[k])));
    }
}

class FacialHairEstimatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        korvane_test::writeContractPlan(dir_, tolm_plans::kFacialHairPlan, "cpu");
        auto made = tolm_internal::FacialHairEstimator::create(dir_.path().c_str(),
                                                               nurlo::DeviceClass::CPU, {});
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        estimator_ = made.value;
    }

    // Members are destroyed in reverse order, so the estimator goes before its directory.
    korvane_test::TempDir dir_;
    tolm::IFacialHairEstimatorPtr estimator_;
};

// This estimator answers InvalidInput to an empty or mismatched estimate call, where the eyebrow
// one answers InvalidSpanSize to an empty one. Its validate does use InvalidSpanSize, so the two
// methods cannot share one expected code.
TEST_F(FacialHairEstimatorTest, SpanCodes) {
    tolm::FacialHairEstimation out[2];
    EXPECT_EQ(estimator_->estimate({}, tolm::Span<tolm::FacialHairEstimation>(out)),
              TOLMError::InvalidInput);
    const tolm::Image warps[1] = {korvane_test::borderedWarp(60, 0)};
    EXPECT_EQ(estimator_->estimate(warps, tolm::Span<tolm::FacialHairEstimation>(out)),
              TOLMError::InvalidInput);
    EXPECT_EQ(estimator_->validate({}, {}), TOLMError::InvalidSpanSize);
}

TEST_F(FacialHairEstimatorTest, OnlyTheCentralSquareReachesTheNetwork) {
    // Passing all the decoded values, and not just the result index, lets a small influence of the
    // border show even when the largest score stays the same.
    korvane_test::expectBorderIgnored([&](const tolm::Image& warp) {
        tolm::FacialHairEstimation out;
        EXPECT_EQ(estimator_->estimate(warp, out), TOLMError::Ok);
        return FacialHairTraits::values(out);
    });
}

}  // namespace
