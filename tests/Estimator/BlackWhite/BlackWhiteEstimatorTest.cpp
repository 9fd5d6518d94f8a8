/*
 * Exercises a black and white estimator in three layers: grey detection on whole images, decoding
 * of two scores into a colour type, and full network runs on warp images. Grey detection averages
 * the channel spread over the pixels and compares the mean with 2.3, with no plan or runtime
 * involved. The fixture tests need the runtime initialised first, then a plan written to a
 * temporary directory, from which the estimator is created. A recording opened before the estimate
 * call lets a test inspect the tensor that entered the network.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Estimator/BlackWhite/BlackWhiteEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Frame/WarpFixtures.h"
#include "support/ComputeThreads.h"
#include "support/LaunchOptions.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using tolm::TOLMError;
using tolm_internal::BlackWhiteTraits;

// `pixels` pixels of `format`, the first `marked` of them (0, 0, 5) and the
// rest (7, 7, 7).
tolm::Image spreadImage(int pixels, int marked, tolm::Format format = tolm::Format::R8G8B8) {
    // The image is a single row, so one pointer can step through it three bytes at a time;
    // `format` must therefore have three one-byte channels. Pixels with equal channels add no
    // spread, which makes the mean spread marked / pixels * 2.3570.
    tolm::Image image(pixels, 1, format);
    auto* p = static_cast<uint8_t*>(image.getData());
    for (int i = 0; i < pixels; ++i, p += 3) {
        const bool mark = i < marked;
        p[0] = mark ? 0 : 7;
        p[1] = mark ? 0 : 7;
        p[2] = mark ? 5 : 7;
    }
    return image;
}

// Filling by data size instead of by pixel lets this serve one-, three- and four-channel formats
// alike. All channels come out equal, so the spread is 0.
tolm::Image uniform(int width, int height, tolm::Format format, uint8_t value) {
    tolm::Image image(width, height, format);
    std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
    return image;
}

TEST(BlackWhiteGreyTest, MeanSpreadBelow2Point3IsGrey) {
    // A pixel (0, 0, 5) spreads 5 * sqrt(2) / 3 = 2.3570; (0, 0, 255) 120.2.
    tolm::Image blue(4, 3, tolm::Format::R8G8B8);
    auto* p = static_cast<uint8_t*>(blue.getData());
    for (int i = 0; i < 12; ++i, p += 3) p[0] = 0, p[1] = 0, p[2] = 255;
    // R8 is grey without a pixel read, wherever its pixels are.
    alignas(128) static uint8_t r8Pixels[4 * 4] = {};
    // The array is ordinary host memory that is merely tagged MemoryGPU, so the case needs no
    // device.
    tolm::Image r8Elsewhere;
    ASSERT_TRUE(
        r8Elsewhere.create(4, 4, tolm::Format::R8, r8Pixels, false, tolm::Image::MemoryGPU).isOk());
    // The 972 and 980 cases bracket the limit: 0.972 * 2.3570 = 2.291 and 0.980 * 2.3570 = 2.310.
    // In the first, 972 pixels lie above 2.3 on their own and the image is still grey, so the mean
    // over all pixels decides, not a majority of them.
    const struct {
        const char* name;
        tolm::Image image;
        bool grey;
    } cases[] = {
        {"equal channels", uniform(31, 17, tolm::Format::R8G8B8, 93), true},
        {"equal channels, B8G8R8", uniform(5, 5, tolm::Format::B8G8R8, 200), true},
        {"(0, 0, 255) pixels", blue, false},
        {"mean spread 2.291", spreadImage(1000, 972), true},
        {"mean spread 2.310", spreadImage(1000, 980), false},
        {"mean spread 2.357", spreadImage(10, 10), false},
        {"R8, whatever its pixels", uniform(9, 9, tolm::Format::R8, 255), true},
        {"R8 outside host memory", r8Elsewhere, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from the opposite of the expected answer makes a call that returns Ok without
        // writing its result fail.
        bool grey = !c.grey;
        EXPECT_EQ(tolm_internal::estimateGrey(c.image, grey), TOLMError::Ok);
        EXPECT_EQ(grey, c.grey);
    }
}

TEST(BlackWhiteGreyTest, DecisionIsStrictlyBelow2Point3) {
    // The first argument is the sum of the spreads and the second the pixel count: 4.6 over 2 is a
    // mean of 2.3, which is not grey, although the sum alone says nothing about the limit.
    EXPECT_TRUE(tolm_internal::greyFromSpreads(2.29f, 1));
    EXPECT_FALSE(tolm_internal::greyFromSpreads(2.3f, 1)) << "equal is not below";
    EXPECT_FALSE(tolm_internal::greyFromSpreads(2.31f, 1));
    EXPECT_FALSE(tolm_internal::greyFromSpreads(4.6f, 2));
    EXPECT_TRUE(tolm_internal::greyFromSpreads(0.0f, 1));
}

TEST(BlackWhiteGreyTest, RefusesImagesItCannotRead) {
    alignas(128) static uint8_t pixels[4 * 4 * 3] = {};
    // Same setup as the R8 image above, but three channels have to be read to judge greyness, so
    // here the memory type leads to InvalidImage.
    tolm::Image elsewhere;
    ASSERT_TRUE(
        elsewhere.create(4, 4, tolm::Format::R8G8B8, pixels, false, tolm::Image::MemoryGPU).isOk());
    const struct {
        const char* name;
        tolm::Image image;
        TOLMError code;
    } cases[] = {
        // An empty image has no format: the format decides before the pixels.
        {"empty", tolm::Image(), TOLMError::InvalidImageFormat},
        {"outside host memory", elsewhere, TOLMError::InvalidImage},
        {"infrared", uniform(8, 8, tolm::Format::IR_X8X8X8, 3), TOLMError::InvalidImageFormat},
        {"four channels", uniform(8, 8, tolm::Format::R8G8B8X8, 3), TOLMError::InvalidImageFormat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both starting values are tried, because with one alone a refusal that still wrote that
        // same value would go unnoticed.
        bool grey = true;
        EXPECT_EQ(tolm_internal::estimateGrey(c.image, grey), c.code);
        EXPECT_TRUE(grey) << "unchanged";
        grey = false;
        EXPECT_EQ(tolm_internal::estimateGrey(c.image, grey), c.code);
        EXPECT_FALSE(grey) << "unchanged";
    }
}

TEST(BlackWhiteDecode, ColourFirstThenInfraredBothStrict) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Type 0 is colour, 2 infrared and 1 neither. With (NaN, 0.9) the colour comparison is false,
    // decoding moves on to infrared, and 0.9 > 0.5 gives 2; with two NaNs both comparisons fail
    // and 1 remains.
    const struct {
        float color, infrared;
        uint8_t type;
    } cases[] = {
        {0.6f, 0.9f, 0},                   // colour wins
        {0.4f, 0.9f, 2}, {0.4f, 0.5f, 1},  // 0.5 is not above 0.5
        {0.5f, 0.2f, 1}, {nan, 0.9f, 2},  {nan, nan, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.color << " " << c.infrared);
        tolm_internal::frame::ItemOutputs values;
        values.outputs[0] = &c.color;
        values.outputs[1] = &c.infrared;
        // Output 0 is the colour score and output 1 the infrared score. Both thresholds are 0.5,
        // so this test does not depend on their order in the settings; the test of the stored
        // thresholds covers that.
        const tolm::ImageColorEstimation out = BlackWhiteTraits::decode({0.5f, 0.5f}, values);
        EXPECT_EQ(out.colorType, c.type);
        // NaN is unequal to itself, so this skips a comparison that EXPECT_EQ could not pass.
        if (c.color == c.color) {
            EXPECT_EQ(out.colorScore, c.color);
        }
        if (c.infrared == c.infrared) {
            EXPECT_EQ(out.infraredScore, c.infrared);
        }
    }
}

class BlackWhiteEstimatorTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the runtime is ready whenever `make`
    // creates an estimator.
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }

    // Writes the plan before create, which looks for it in that directory. The colour threshold is
    // 0.3 and the infrared one 0.8, in that argument order.
    tolm::IBlackWhiteEstimatorPtr make(const tolm_plans::PlanContract& plan,
                                       const nurlo::runtime::LaunchOptions& options = {}) {
        korvane_test::writeContractPlan(dir_, plan, "cpu");
        auto made = tolm_internal::BlackWhiteEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::CPU, options, 0.3f, 0.8f);
        // EXPECT is used because the ASSERT macros need a function that returns void.
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    korvane_test::TempDir dir_;
};

TEST_F(BlackWhiteEstimatorTest, ThresholdsAreStoredInfraredFirst) {
    auto estimator = make(tolm_plans::kBlackWhitePlan);
    // `make` returns the interface, while the settings are read through the concrete class; the
    // cast holds because create built exactly that class.
    const auto& settings =
        static_cast<const tolm_internal::BlackWhiteEstimator&>(*estimator).settings();
    EXPECT_EQ(settings.irThreshold, 0.8f);
    EXPECT_EQ(settings.colorThreshold, 0.3f);
}

TEST_F(BlackWhiteEstimatorTest, OneRunOfRawCentresWithR8ConvertedAndDefaultLaunchOptions) {
    // These options go to create, yet the recorded run is checked against the default ones further
    // down: what the caller gives here must not reach the run.
    nurlo::runtime::LaunchOptions given;
    given.batchDivisionSize = 2;
    given.concurrentLaunchOnCpu = false;
    auto estimator = make(tolm_plans::kBlackWhitePlan, given);
    // The framed warp shows white outside the centre (45, 45, 160, 160).
    const tolm::Image warps[] = {korvane_test::framedWarp(45, 160),
                                 uniform(250, 250, tolm::Format::R8, 77)};
    tolm::ImageColorEstimation out[2];
    // Has to be alive before estimate is called, or the run would not be recorded.
    nurlo::testing::ScopedRecording recording;
    ASSERT_EQ(estimator->estimate(warps, out), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    korvane_test::expectDefaultLaunchOptions(runs[0].launchOptions);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    // The layout is item, channel, row, column. These are ASSERTs because the indexing below reads
    // 2 * 3 * 112 * 112 floats and would leave the buffer if the shape were smaller.
    ASSERT_EQ(input->shape()[0], 2);
    ASSERT_EQ(input->shape()[1], 3);
    ASSERT_EQ(input->shape()[2], 112);
    ASSERT_EQ(input->shape()[3], 112);
    const float* data = static_cast<const float*>(input->buf(0));
    const size_t plane = 112 * 112;
    float largest = 0.0f;
    // The first 3 * plane values are warp 0. Had the crop reached the frame, white pixels near 255
    // would show up here.
    for (size_t i = 0; i < 3 * plane; ++i) largest = std::max(largest, data[i]);
    EXPECT_LE(largest, 90.0f) << "no white: only the centre, raw";
    EXPECT_GT(data[0], 0.0f) << "the centre's left column is in";
    for (size_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        // Warp 1 starts after the three planes of warp 0, at 3 * 12544 = 37632. Its first and last
        // value in each channel are checked, and a uniform image stays at 77 under any crop or
        // resize.
        EXPECT_EQ(data[(3 + c) * plane], 77.0f) << "the R8 warp in all three channels";
        EXPECT_EQ(data[(3 + c) * plane + plane - 1], 77.0f);
    }
    // Warp 1 (mean 77) scores about 0.30 and 0.31, warp 0 less: colour only
    // above 0.3, infrared nowhere above 0.8.
    EXPECT_EQ(out[0].colorType, 1);
    EXPECT_EQ(out[1].colorType, 0);

    // The single form converts alike.
    tolm::ImageColorEstimation single;
    ASSERT_EQ(estimator->estimate(warps[1], single), TOLMError::Ok);
    EXPECT_EQ(single.colorScore, out[1].colorScore);
    EXPECT_EQ(single.infraredScore, out[1].infraredScore);
}

TEST_F(BlackWhiteEstimatorTest, APlanOfOneOutputIsInternal) {
    // Changes a copy, so the shared plan constant stays intact for other tests. The plan still
    // loads; the mismatch with the two scores that decoding needs appears once estimate has run
    // the network.
    tolm_plans::PlanContract one = tolm_plans::kBlackWhitePlan;
    one.outputCount = 1;
    auto estimator = make(one);
    tolm::ImageColorEstimation out;
    // No colour type has the value 9, so any written result would be noticed.
    out.colorType = 9;
    LogCapture log;
    EXPECT_EQ(estimator->estimate(uniform(250, 250, tolm::Format::R8G8B8, 40), out),
              TOLMError::Internal);
    EXPECT_TRUE(
        log.contains("[BlackWhiteEstimator] Wrong number of outputs after nurlo::runtime::run"));
    EXPECT_EQ(out.colorType, 9) << "not written";
}

}  // namespace
