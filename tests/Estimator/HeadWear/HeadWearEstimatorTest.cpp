/*
 * Checks how ten network scores become a head wear record and how the estimator answers empty
 * spans and a whole image. The decode test passes hand-made scores straight to the traits, so ties
 * and NaN can be set exactly. The estimator test writes a small fixture plan to a temporary
 * directory, runs it on a uniform image and compares the record with the values that plan gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/HeadWear/HeadWearEstimator.h"
#include "support/ComputeThreads.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;
using tolm_internal::HeadWearTraits;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The outputs hold a pointer into p and not a copy, so p has to live until decode returns.
tolm::HeadWearEstimation decode(const std::vector<float>& p) {
    tolm_internal::frame::ItemOutputs values;
    values.outputs[0] = p.data();
    return HeadWearTraits::decode({}, values);
}

// State is 0 only if 1 - p0 is strictly greater than p0, so 0.5 and NaN both give 1. The type
// search starts at index 0 and moves on a strictly greater score: a tie keeps the lower index, a
// later NaN is passed over, and a NaN at index 0 is not beaten even by 0.95.
TEST(HeadWearDecode, StateFromTheFirstTypeScoreAndTypeArgmax) {
    const struct {
        const char* name;
        std::vector<float> p;
        int32_t state;
        uint8_t type;
    } cases[] = {
        {"p0 0.5: a tie gives state 1", {0.5f, 0.1f, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 0},
        {"p0 0.4: 1 - p0 wins", {0.4f, 0.1f, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"p0 NaN: state 1, type 0", {kNaN, 0.9f, 0, 0, 0, 0, 0, 0, 0, 0.95f}, 1, 0},
        {"type tie takes the lower index", {0.1f, 0.2f, 0.6f, 0, 0, 0, 0, 0.6f, 0, 0}, 0, 2},
        {"a later NaN never wins", {0.1f, 0.2f, kNaN, 0, 0, 0, 0, 0, 0, 0.3f}, 0, 9},
        {"last index", {0.1f, 0, 0, 0, 0, 0, 0, 0, 0, 0.8f}, 0, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = decode(c.p);
        EXPECT_EQ(e.state, c.state);
        EXPECT_EQ(e.type, c.type);
        for (int k = 0; k < 10; ++k) {
            // NaN is unequal to itself, so EXPECT_EQ would fail on a score passed through
            // unchanged.
            if (std::isnan(c.p[k]))
                EXPECT_TRUE(std::isnan(e.typeScores[k]));
            else
                EXPECT_EQ(e.typeScores[k], c.p[k]);
        }
        if (!std::isnan(c.p[0])) {
            EXPECT_FLOAT_EQ(e.stateScores[0], 1.0f - c.p[0]);
            EXPECT_EQ(e.stateScores[1], c.p[0]);
        }
    }
}

TEST(HeadWearEstimator, SpanCodesAndTheWholeWarp) {
    ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    korvane_test::TempDir dir;
    korvane_test::writeContractPlan(dir, tolm_plans::kHeadWearPlan, "cpu");
    auto made = tolm_internal::HeadWearEstimator::create(dir.path().c_str(),
                                                         nurlo::DeviceClass::GPU_MOBILE, {});
    ASSERT_EQ(made.getError(), TOLMError::Ok) << "GPU_MOBILE opens the cpu plan";
    const auto& estimator = *made.value;

    tolm::HeadWearEstimation out[1];
    // Two empty spans get different codes: estimate treats missing input as invalid, validate
    // answers for the span size.
    EXPECT_EQ(estimator.estimate({}, tolm::Span<tolm::HeadWearEstimation>(out)),
              TOLMError::InvalidInput);
    EXPECT_EQ(estimator.validate({}, {}), TOLMError::InvalidSpanSize);

    // The record: the ten type scores are the network's, the second state
    // score the first of them.
    tolm::Image warp(250, 250, tolm::Format::R8G8B8);
    // A uniform image makes each score predictable; contractValue below is given the same 100.
    std::vector<uint8_t> bytes(250 * 250 * 3, 100);
    std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(warp.getData()));
    ASSERT_EQ(estimator.estimate(warp, out[0]), TOLMError::Ok);
    for (int k = 0; k < 10; ++k)
        EXPECT_NEAR(out[0].typeScores[k],
                    korvane_test::contractValue(tolm_plans::kHeadWearPlan, 0, k, 100.0f), 1e-5f);
    EXPECT_EQ(out[0].stateScores[1], out[0].typeScores[0]);
}

}  // namespace
