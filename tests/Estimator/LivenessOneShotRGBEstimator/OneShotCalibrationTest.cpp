#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Estimator/LivenessOneShotRGBEstimator/OneShotCalibration.h"

namespace oneshot = tolm_internal::oneshot;
using tolm::LivenessOneShotRGBEstimation;

namespace {

struct JudgeCase {
    const char* name;
    float c, d;
    oneshot::QualityExponents exponents;
    float score, quality;
    int32_t state;  // with the default thresholds 0.5 and 0.5
};

TEST(OneShotCalibration, ScoreQualityAndState) {
    const auto backend = oneshot::kBackendExponents;
    const auto mobile = oneshot::kMobileExponents;
    const JudgeCase cases[] = {
        {"BelowCalibrationPoint", 0.94f, 0.9f, backend, 0.478723f, 0.387864f, 2},
        {"AboveCalibrationPoint", 0.94f, 0.97f, backend, 0.75f, 0.959264f, 0},
        {"AtCalibrationPoint", 0.94f, 0.94f, backend, 0.5f, 0.0f, 2},
        {"MobileExponents", 0.94f, 0.9f, mobile, 0.478723f, 0.566510f, 1},
        {"MobileAbove", 0.99f, 0.995f, mobile, 0.75f, 0.882703f, 0},
        {"MobileBelow", 0.99f, 0.6f, mobile, 0.30303f, 0.845624f, 1},
        {"ZeroRaw", 0.94f, 0.0f, backend, 0.0f, 1.0f, 1},
        {"UnitRaw", 0.94f, 1.0f, backend, 1.0f, 1.0f, 0},
        // c = 0: every D gives 0.5 + D / 2.
        {"NoCoefficientZero", 0.0f, 0.0f, backend, 0.5f, 0.0f, 2},
        {"NoCoefficient", 0.0f, 0.3f, backend, 0.65f, std::pow(0.3f, 0.06f), 0},
        {"NoCoefficientUnit", 0.0f, 1.0f, backend, 1.0f, 1.0f, 0},
        // A branch whose denominator is 0 gives the end of its range.
        {"UnitCoefficientAtOne", 1.0f, 1.0f, backend, 1.0f, 1.0f, 0},
        {"UnitCoefficientAboveOne", 1.0f, 1.5f, backend, 1.0f, 1.0f, 0},
        {"UnitCoefficientBelow", 1.0f, 0.5f, backend, 0.25f, std::pow(0.5f, 0.3f), 1},
        {"NoCoefficientNegativeRaw", 0.0f, -0.2f, backend, 0.0f, 1.0f, 1},
    };
    for (const JudgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(oneshot::calibrate(c.d, c.c), c.score, 1e-6f);
        const LivenessOneShotRGBEstimation r = oneshot::judge(c.d, c.c, c.exponents, 0.5f, 0.5f);
        EXPECT_FALSE(std::isnan(r.score));
        EXPECT_NEAR(r.score, c.score, 1e-6f);
        EXPECT_NEAR(r.quality, c.quality, 1e-6f);
        EXPECT_EQ(r.state, c.state);
    }
}

TEST(OneShotCalibration, ExactPointsOfTheCalibration) {
    // D = c gives 0.5 exactly, whose quality is exactly 0.
    EXPECT_EQ(oneshot::calibrate(0.94f, 0.94f), 0.5f);
    EXPECT_EQ(oneshot::quality(0.5f, oneshot::kBackendExponents), 0.0f);
    EXPECT_EQ(oneshot::calibrate(0.97f, 0.94f), 0.75f);
    EXPECT_EQ(oneshot::calibrate(0.995f, 0.99f), 0.75f);
}

TEST(OneShotState, ThresholdsAreStrict) {
    const struct {
        float score, quality;
        int32_t state;
    } cases[] = {
        {0.5f, 0.7f, 1},   // a score equal to the real threshold is fake
        {0.51f, 0.7f, 0},  // above it, real
        {0.9f, 0.6f, 0},   // a quality equal to its threshold decides
        {0.9f, 0.59f, 2},  // below it, no decision
        {0.1f, 0.59f, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oneshot::state(c.score, c.quality, 0.5f, 0.6f), c.state)
            << c.score << ", " << c.quality;
    }
    // Quality thresholds above 1 are used as given: nothing decides.
    EXPECT_EQ(oneshot::judge(1.0f, 0.94f, oneshot::kBackendExponents, 0.5f, 1.5f).state, 2);
}

TEST(OneShotCombination, WeightsAndSumOrders) {
    const float backend[7] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.5f};
    EXPECT_NEAR(oneshot::combineBackend(backend), (0.18 * 3.5 + 0.1 * 0.4) * 0.5, 1e-6);
    const float mobile[6] = {0.9f, 0.8f, 0.7f, 0.6f, 0.4f, 0.5f};
    EXPECT_NEAR(oneshot::combineMobile(mobile), 0.18 * 3.5 + 0.1 * 0.4, 1e-6);
    // The mobile sum runs m2 + m1 + m3 + m0 + m5: the large pair cancels
    // before m0 is added, so m0 survives (in index order it would be lost).
    const float cancelling[6] = {1.0f, 1e8f, -1e8f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(oneshot::combineMobile(cancelling), 0.18f);
    const float backendCancelling[7] = {1e8f, -1e8f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    EXPECT_EQ(oneshot::combineBackend(backendCancelling), 0.18f);
}

TEST(OneShotAggregate, MeanScoreWithItsOwnQualityAndState) {
    // The records' own qualities and states are not read.
    const std::vector<LivenessOneShotRGBEstimation> records{{0.2f, 2, 0.0f}, {0.9f, 2, 0.0f}};
    const LivenessOneShotRGBEstimation mean =
        oneshot::aggregate(records, oneshot::kBackendExponents, 0.5f, 0.5f);
    EXPECT_NEAR(mean.score, 0.55f, 1e-6f);
    EXPECT_NEAR(mean.quality, std::pow(0.1f, 0.06f), 1e-5f);
    EXPECT_EQ(mean.state, 0);
    const LivenessOneShotRGBEstimation one =
        oneshot::aggregate(tolm::Span<const LivenessOneShotRGBEstimation>(records.data(), 1),
                           oneshot::kMobileExponents, 0.5f, 0.5f);
    EXPECT_EQ(one.score, 0.2f);
    EXPECT_EQ(one.state, 1);
}

}  // namespace
