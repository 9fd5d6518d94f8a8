/*
 * Checks two estimators of the noise between a pair of images: a mean absolute residual per
 * channel, and a mixture of a narrow and a wide Gaussian fitted in repeated passes. Small image
 * pairs are built so that their difference is a known list of residuals, and the results are
 * compared with hand-computed numbers or with a plain reference loop. The remaining tests fix what
 * happens when a channel offers nothing to estimate from and when the result object arrives with
 * the wrong number of channels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "FlowTestUtil.h"
#include "OpticalFlow/OpticalFlow.h"

namespace {

using flowtest::makeImage;

// Printed once for each channel without a usable residual. The tests compare the whole captured
// output, so wording and line breaks matter.
const char kInvalidMessages[] =
    "All the pixels are invalid in estimation Laplacian noise!!!\n"
    "Something severely wrong happened!!!\n";

// Pixels are interleaved, so every third number belongs to the same channel. The sum is divided by
// the number of residuals counted, not by the number of pixels: channel 1 gives (1 + 2 + 3) / 3 =
// 2, although there are four pixels.
TEST(FlowLaplacianNoise, MeanAbsoluteNonZeroResidualPerChannel) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Channel 0: residuals 0, -0.3, 0, 0 -> 0.3 (zeros do not count).
    // Channel 1: 1, 2, -3 and one of 1e6 (ignored) -> 2.
    // Channel 2: NaN and zeros only -> reported, 0.001.
    const Image<double> first = makeImage(4, 1, 3, {1, 1, nan, 0.2, 2, 0, 5, -3, 0, 0, 1e6, 0});
    const Image<double> second = makeImage(4, 1, 3, {1, 0, 0, 0.5, 0, 0, 5, 0, 0, 0, 0, 0});
    Vector<double> scale;
    testing::internal::CaptureStdout();
    OpticalFlow::estLaplacianNoise(first, second, scale);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kInvalidMessages);
    ASSERT_EQ(scale.count, 3);
    EXPECT_DOUBLE_EQ(scale[0], 0.3);
    EXPECT_DOUBLE_EQ(scale[1], 2);
    EXPECT_EQ(scale[2], 0.001);
}

// Identical features have only zero residuals, and zeros do not count, so all three feature
// channels take the fallback 0.001 and print the message.
TEST(FlowLaplacianNoise, IdenticalImagesReportEveryChannel) {
    const Image<double> image = flowtest::patternImage(5, 4);
    Image<double> features;
    OpticalFlow::im2feature(features, image);
    Vector<double> scale;
    testing::internal::CaptureStdout();
    OpticalFlow::estLaplacianNoise(features, features, scale);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(kInvalidMessages) + kInvalidMessages + kInvalidMessages);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(scale[k], 0.001);
}

TEST(FlowLaplacianNoise, VectorOfOtherLengthIsReallocatedRightLengthReused) {
    const Image<double> first = makeImage(1, 1, 2, {1, 2});
    const Image<double> second = makeImage(1, 1, 2, {0.5, 1});
    Vector<double> scale;
    scale.allocate(5, 7.0);
    OpticalFlow::estLaplacianNoise(first, second, scale);
    ASSERT_EQ(scale.count, 2);
    // The first call had to replace a vector of five by one of two. The second finds the right
    // length and must write into the same storage.
    const double* kept = scale.values;
    OpticalFlow::estLaplacianNoise(first, second, scale);
    EXPECT_EQ(scale.values, kept);
    EXPECT_EQ(scale[0], 0.5);
    EXPECT_EQ(scale[1], 1);
    // Images of different width are refused instead of being read beyond the smaller one.
    EXPECT_THROW(OpticalFlow::estLaplacianNoise(first, Image<double>(2, 1, 2), scale),
                 std::invalid_argument);
}

TEST(FlowGaussianMixture, ResetValues) {
    GaussianMixture mixture;
    mixture.reset(3);
    ASSERT_EQ(mixture.channelCount, 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(mixture.inlierWeight[k], 0.95);
        EXPECT_EQ(mixture.inlierSigma[k], 0.05);
        EXPECT_EQ(mixture.outlierSigma[k], 0.5);
        // Variances are stored beside the sigmas and must stay their squares: 0.05 squared is
        // 0.0025 and 0.5 squared is 0.25.
        EXPECT_EQ(mixture.inlierVariance[k], 0.0025);
        EXPECT_EQ(mixture.outlierVariance[k], 0.25);
    }
    mixture.reset(1);
    EXPECT_EQ(mixture.channelCount, 1);
}

// Three expectation-maximisation passes, written out for one channel.
void referenceMixture(const std::vector<double>& residuals, double prior, double& w, double& s1,
                      double& s2) {
    // Both densities are divided by sigma times the same constant. That constant cancels in p1 /
    // (p1 + p2), so its exact value does not affect the estimates beyond rounding.
    const double twoPi = 2 * 3.14159265358979323846;
    w = 0.95, s1 = 0.05, s2 = 0.5;
    for (int pass = 0; pass < 3; ++pass) {
        // The squared sums start at 0.05 and 0.5 rather than at zero, which widens both sigmas
        // noticeably when there are few residuals.
        double t1 = 0, t2 = 0, sum1 = 0.05, sum2 = 0.5;
        for (double r : residuals) {
            const double p1 = w * std::exp(-r * r / (2 * s1 * s1)) / (s1 * twoPi);
            const double p2 = (1 - w) * std::exp(-r * r / (2 * s2 * s2)) / (s2 * twoPi);
            // A residual is split between the components by its share of the density. The two
            // shares add up to 1, so t1 + t2 is the number of residuals.
            t1 += p1 / (p1 + p2);
            t2 += p2 / (p1 + p2);
            sum1 += p1 / (p1 + p2) * r * r;
            sum2 += p2 / (p1 + p2) * r * r;
        }
        // The inlier weight and outlier sigma are pulled towards fixed values. With prior 0.9 the
        // weight is a tenth of the estimate plus 0.855, and s2 a tenth of its estimate plus 0.27;
        // s1 is not pulled.
        w = t1 / (t1 + t2) * (1 - prior) + 0.95 * prior;
        s1 = std::sqrt(sum1 / t1);
        s2 = std::sqrt(sum2 / t2) * (1 - prior) + 0.3 * prior;
    }
}

TEST(FlowGaussianMixture, ThreePassesOfExpectationMaximisation) {
    const std::vector<double> residuals = {0.01, -0.02, 0.03, 0.0, 0.9, -0.05, 0.02, 0.4};
    // The second image stays zero, so the difference of the two is the residual list itself.
    Image<double> first(8, 1, 1), second(8, 1, 1);
    for (int i = 0; i < 8; ++i) first.data[i] = residuals[i];
    GaussianMixture mixture;
    mixture.reset(1);
    OpticalFlow::estGaussianMixture(first, second, mixture, 0.9);
    double w, s1, s2;
    referenceMixture(residuals, 0.9, w, s1, s2);
    EXPECT_NEAR(mixture.inlierWeight[0], w, 1e-12);
    EXPECT_NEAR(mixture.inlierSigma[0], s1, 1e-12);
    EXPECT_NEAR(mixture.outlierSigma[0], s2, 1e-12);
    EXPECT_NEAR(mixture.inlierVariance[0], s1 * s1, 1e-12);
    EXPECT_NEAR(mixture.outlierVariance[0], s2 * s2, 1e-12);
}

TEST(FlowGaussianMixture, ComponentsWithoutResponsibilityStayFinite) {
    // Residuals of 100 underflow both densities, and an empty image has no
    // pixel at all: the totals are 0 and the reset values stand in for the
    // estimates.
    struct Case {
        const char* name;
        Image<double> first, second;
    };
    Case cases[] = {
        {"underflow", makeImage(2, 1, 1, {100, -100}), Image<double>(2, 1, 1)},
        {"nan", makeImage(1, 1, 1, {std::numeric_limits<double>::quiet_NaN()}),
         Image<double>(1, 1, 1)},
        {"noPixels", Image<double>(0, 0, 1), Image<double>(0, 0, 1)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        GaussianMixture mixture;
        mixture.reset(1);
        OpticalFlow::estGaussianMixture(c.first, c.second, mixture, 0.9);
        EXPECT_DOUBLE_EQ(mixture.inlierWeight[0], 0.95);
        EXPECT_DOUBLE_EQ(mixture.inlierSigma[0], 0.05);
        // This is 0.05 + 0.27 = 0.32. The reset value 0.5 enters again in each pass; blending in
        // the previous pass's 0.32 instead would give 0.302 after the second.
        EXPECT_DOUBLE_EQ(mixture.outlierSigma[0], 0.5 * 0.1 + 0.3 * 0.9);
    }
}

// Starting with one channel against images of three, the estimator must resize the mixture before
// it writes channels 1 and 2.
TEST(FlowGaussianMixture, MixtureOfOtherChannelCountIsResetToTheImages) {
    const Image<double> first = makeImage(1, 1, 3, {0.01, 0.02, 0.03});
    const Image<double> second(1, 1, 3);
    GaussianMixture mixture;
    mixture.reset(1);
    OpticalFlow::estGaussianMixture(first, second, mixture, 0.9);
    ASSERT_EQ(mixture.channelCount, 3);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(mixture.inlierSigma[k]));
}

}  // namespace
