#include <gtest/gtest.h>

#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "Estimator/LivenessFlowEstimator/FlowLivenessSteps.h"

namespace fl = tolm_internal::flow_liveness;

namespace {

// The cooked image written out with other OpenCV calls: the 5 x 5 kernel of
// the vertical Sobel derivative (derivative rows times smoothing columns),
// correlated with reflect-101 borders.
cv::Mat referenceCook(const cv::Mat& rgb) {
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    cv::Mat unit;
    grey.convertTo(unit, CV_64F, 1.0 / 255.0);
    const cv::Mat derivative = (cv::Mat_<double>(5, 1) << -1, -2, 0, 2, 1);
    const cv::Mat smoothing = (cv::Mat_<double>(1, 5) << 1, 4, 6, 4, 1);
    const cv::Mat kernel = derivative * smoothing;
    cv::Mat out;
    cv::filter2D(unit, out, CV_64F, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
    return out / 26.0;
}

TEST(FlowLivenessCook, MatchesTheReferenceOnSeededImages) {
    cv::RNG rng(20261227);
    for (int i = 0; i < 4; ++i) {
        cv::Mat rgb(fl::kSide, fl::kSide, CV_8UC3);
        rng.fill(rgb, cv::RNG::UNIFORM, 0, 256);
        const cv::Mat cooked = fl::cookImage(rgb);
        ASSERT_EQ(cooked.type(), CV_64FC1);
        ASSERT_EQ(cooked.size(), cv::Size(fl::kSide, fl::kSide));
        EXPECT_LT(cv::norm(cooked, referenceCook(rgb), cv::NORM_INF), 1e-12) << i;
    }
}

TEST(FlowLivenessCook, FirstChannelIsRed) {
    // A vertical step in the first channel alone: 0.299 of it reaches the
    // grey image (a blue-first reading would pass 0.114).
    cv::Mat rgb(fl::kSide, fl::kSide, CV_8UC3, cv::Scalar(0, 0, 0));
    rgb.rowRange(fl::kSide / 2, fl::kSide).setTo(cv::Scalar(255, 0, 0));
    const cv::Mat cooked = fl::cookImage(rgb);
    // Across the step the 5-tap derivative of a unit step sums to 3 (rows
    // above) and the smoothing to 16: at most 48 / 26 times the step height.
    double lo = 0, hi = 0;
    cv::minMaxLoc(cooked, &lo, &hi);
    const double step = 76.0 / 255.0;  // 0.299 * 255 rounded by cvtColor
    EXPECT_NEAR(hi, step * 3.0 * 16.0 / 26.0, 1e-12);
    EXPECT_EQ(lo, 0.0);
}

TEST(FlowLivenessInput, ComponentPlanesColumnByColumn) {
    // Three rows, four columns: a row/column mix-up shows.
    cv::Mat vx(3, 4, CV_32F), vy(3, 4, CV_32F);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 4; ++col) {
            vx.at<float>(row, col) = 100.0f * row + col;
            vy.at<float>(row, col) = -(100.0f * row + col) - 0.5f;
        }
    }
    std::vector<float> out(2 * 3 * 4 + 1, 7.0f);
    fl::copyTransposed(vx, vy, out.data());
    const std::vector<float> expected{
        0,   100,  200,  1,    101,  201,  2,    102,  202,  3,    103,  203,
        -0.5f, -100.5f, -200.5f, -1.5f, -101.5f, -201.5f, -2.5f, -102.5f, -202.5f, -3.5f, -103.5f, -203.5f,
        7.0f};  // nothing written past the two planes
    EXPECT_EQ(out, expected);
}

TEST(FlowLivenessInput, FullFramesElementByElement) {
    cv::Mat vx(fl::kSide, fl::kSide, CV_32F), vy(fl::kSide, fl::kSide, CV_32F);
    cv::RNG rng(7);
    rng.fill(vx, cv::RNG::UNIFORM, -3.0, 3.0);
    rng.fill(vy, cv::RNG::UNIFORM, -3.0, 3.0);
    std::vector<float> batch = fl::allocateInput(2);
    ASSERT_EQ(batch.size(), 2 * fl::kFloatsPerFrame);
    fl::copyTransposed(vx, vy, batch.data() + fl::kFloatsPerFrame);  // frame 1
    const auto at = [&](int i, int p, int a, int b) {
        return batch[((i * 2 + p) * fl::kSide + a) * fl::kSide + b];
    };
    for (int a = 0; a < fl::kSide; ++a) {
        for (int b = 0; b < fl::kSide; ++b) {
            ASSERT_EQ(at(1, 0, a, b), vx.at<float>(b, a)) << a << ", " << b;
            ASSERT_EQ(at(1, 1, a, b), vy.at<float>(b, a)) << a << ", " << b;
            ASSERT_EQ(at(0, 0, a, b), 0.0f);
            ASSERT_EQ(at(0, 1, a, b), 0.0f);
        }
    }
}

TEST(FlowLivenessInput, RefusesComponentsOfAnotherTypeOrSize) {
    float out[2 * 4 * 4];
    const cv::Mat f32(4, 4, CV_32F, cv::Scalar(1));
    EXPECT_THROW(fl::copyTransposed(cv::Mat(4, 4, CV_64F, cv::Scalar(1)), f32, out), cv::Exception);
    EXPECT_THROW(fl::copyTransposed(f32, cv::Mat(4, 3, CV_32F, cv::Scalar(1)), out), cv::Exception);
}

TEST(FlowLivenessInput, BufferSizeTakenIn64Bits) {
    EXPECT_EQ(fl::allocateInput(3).size(), 3 * 2 * 96 * 96u);
    EXPECT_TRUE(fl::allocateInput(0).empty());
    // On a 32-bit target 233017 frames would wrap the count to 2048 floats;
    // in 64 bits it is refused against that target's limit (2^31 - 1 bytes).
    const uint64_t limit32 = 0x7fffffffu / sizeof(float);
    EXPECT_EQ(uint64_t{233017} * fl::kFloatsPerFrame % (uint64_t{1} << 32), 2048u);
    EXPECT_THROW(fl::allocateInput(233017, limit32), std::bad_alloc);
    EXPECT_THROW(fl::allocateInput(29128, limit32), std::bad_alloc);
    EXPECT_EQ(fl::allocateInput(2, limit32).size(), 2 * fl::kFloatsPerFrame);
}

TEST(FlowLivenessScore, MeansOfBothNetworks) {
    const float ones[] = {1, 1, 1, 1};
    const float zeros[] = {0, 0, 0, 0};
    double score = -1;
    ASSERT_TRUE(fl::reduceScores({ones, 4}, {zeros, 4}, 4, score));
    EXPECT_EQ(score, 0.5);

    const float rising[] = {0.2f, 0.4f, 0.6f, 9.0f};  // the fourth value is not read
    ASSERT_TRUE(fl::reduceScores({rising, 4}, {ones, 3}, 3, score));
    const float m1 = (0.2f + 0.4f + 0.6f) / 3.0f;
    EXPECT_EQ(score, 0.5 * static_cast<double>(m1) + 0.5);
    EXPECT_NEAR(score, 0.7, 1e-7);
}

TEST(FlowLivenessScore, MissingOrShortOutputsLeaveTheScore) {
    const float values[] = {0.5f, 0.5f, 0.5f};
    const struct {
        const char* name;
        fl::OutputValues first, second;
        int frames;
    } cases[] = {
        {"FirstMissing", {nullptr, 0}, {values, 3}, 3},
        {"SecondMissing", {values, 3}, {nullptr, 3}, 3},
        {"FirstShort", {values, 2}, {values, 3}, 3},
        {"SecondShort", {values, 3}, {values, 2}, 3},
        {"NoFrames", {values, 3}, {values, 3}, 0},
    };
    for (const auto& c : cases) {
        double score = 42.0;
        EXPECT_FALSE(fl::reduceScores(c.first, c.second, c.frames, score)) << c.name;
        EXPECT_EQ(score, 42.0) << c.name;
    }
}

}  // namespace
