/*
 * Checks the background estimator from its crop and decode functions up to whole calls on a CPU
 * fixture plan. The crop turns a face into a larger portrait region cut to the image, the plan
 * runs on that region alone, and the decode turns its two scores into a status. A region without a
 * whole pixel stops the call before the plan runs. Whole calls need the runtime initialised and
 * the plan written before the estimator is created.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>
#include <limits>

#include "Estimator/Background/BackgroundEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::detection;
using tolm::TOLMError;
using tolm_internal::BackgroundTraits;

// The region is centred on the clipped face and its width is 0.8 of its height. Its corner and
// size are truncated towards zero before the clamp: centre 620 less 53.33 gives 566, and 640 - 566
// leaves a width of 74. At the top, -16 + 133 leaves a height of 117.
TEST(BackgroundCrop, PortraitRegionAroundTheFaceClampedToTheImage) {
    const tolm::Image image(640, 480, tolm::Format::R8G8B8);
    const struct {
        const char* name;
        tolm::Detection detection;
        tolm::Rect expected;
    } cases[] = {
        // Centre (130, 140), h = 133.33, w = 106.67.
        {"inside", detection(100, 100, 60, 80), {76, 73, 106, 133}},
        // Clipped to (600, 10, 40, 80); corner (566, -16).
        {"past the right border", detection(600, 10, 60, 80), {566, 0, 74, 117}},
        // Both quotients 1: h = 480, w = 384.
        {"the whole image", detection(0, 0, 640, 480), {128, 0, 384, 480}},
        // (-1, -3, 53, 66) before clamping.
        {"over the top left", detection(10, 10, 30, 40), {0, 0, 52, 63}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto crop = BackgroundTraits::crop(image, c.detection, 2);
        ASSERT_EQ(crop.getError(), TOLMError::Ok);
        EXPECT_EQ(crop.value.sourceRect.x, c.expected.x);
        EXPECT_EQ(crop.value.sourceRect.y, c.expected.y);
        EXPECT_EQ(crop.value.sourceRect.width, c.expected.width);
        EXPECT_EQ(crop.value.sourceRect.height, c.expected.height);
        EXPECT_EQ(crop.value.canvasSize.x, c.expected.width);
        EXPECT_EQ(crop.value.canvasSize.y, c.expected.height);
        EXPECT_EQ(crop.value.canvasOffset.x, 0);
        EXPECT_EQ(crop.value.targetSize.x, 112);
        EXPECT_EQ(crop.value.targetSize.y, 112);
        EXPECT_EQ(crop.value.scale, 1.0f);
        EXPECT_EQ(crop.value.imageIndex, 2u);
    }
    EXPECT_FALSE(BackgroundTraits::meanStd().has_value()) << "raw pixel values";
}

// What counts is the region in the actual image, not the face in its recorded size: a face at
// (900, 700) fits its recorded 1000 by 1000 but lies outside 640 by 480. NaN coordinates take the
// same error path.
TEST(BackgroundCrop, EmptyRegionIsInvalidDetectionWithItsTwoLines) {
    const tolm::Image image(640, 480, tolm::Format::R8G8B8);
    const struct {
        const char* name;
        tolm::Detection detection;
    } cases[] = {
        {"outside the recorded size", detection(700, 10, 50, 50)},
        {"below one pixel", detection(5, 5, 0.9f, 0.9f)},
        {"recorded larger, region outside the image", detection(900, 700, 60, 80, 1000, 1000)},
        {"NaN", detection(std::numeric_limits<float>::quiet_NaN(), 5, 10, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvane_test::LogCapture capture;
        EXPECT_EQ(BackgroundTraits::crop(image, c.detection, 0).getError(),
                  TOLMError::InvalidDetection);
        EXPECT_EQ(capture.count("[BackgroundEstimator] Failed crop."), 1u);
        EXPECT_EQ(capture.count("[BackgroundEstimator] Crop is out of image borders"), 1u);
    }
}

// Status is 1 only when both comparisons hold, and a comparison with NaN is false, so a NaN score
// gives 0.
TEST(BackgroundDecode, BothScoresStrictlyAboveTheirThresholds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float s0, s1;
        uint8_t status;
    } cases[] = {
        {0.6f, 0.5f, 1},  // the defaults passed
        {0.6f, 0.4f, 0},  // colour score equal to its threshold
        {0.5f, 0.9f, 0},  // background score equal to its threshold
        {0.2f, 0.9f, 0},  // the first test fails
        {0.6f, nan, 0},  {nan, 0.9f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s0 << ", " << c.s1);
        tolm_internal::frame::ItemOutputs values;
        // The decode reads one value per output for the item, so a pointer to a single float is
        // enough.
        values.outputs[0] = &c.s0;
        values.outputs[1] = &c.s1;
        const auto out = BackgroundTraits::decode({0.5f, 0.4f}, values);
        EXPECT_EQ(out.status, c.status);
        // NaN is unequal to itself, so EXPECT_EQ would fail even on a score that was passed
        // through unchanged.
        if (!std::isnan(c.s0)) EXPECT_EQ(out.backgroundScore, c.s0);
        if (!std::isnan(c.s1)) EXPECT_EQ(out.backgroundColorScore, c.s1);
    }
}

class BackgroundEstimatorTest : public ::testing::Test {
protected:
    // The plan has to be on disk before create, which is given only the directory.
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        korvane_test::writeContractPlan(dir_, tolm_plans::kBackgroundPlan, "cpu");
        auto made = tolm_internal::BackgroundEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, 0.5f, 0.4f);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        estimator_ = made.value;
    }

    korvane_test::TempDir dir_;
    tolm::IBackgroundEstimatorPtr estimator_;
};

TEST_F(BackgroundEstimatorTest, RunsOnTheRegionOnly) {
    // White outside the region (76, 73, 106, 133) of the face (100, 100, 60,
    // 80), 100 inside: the network sees only the 100s, raw.
    tolm::Image image(640, 480, tolm::Format::R8G8B8);
    auto* pixels = static_cast<uint8_t*>(image.getData());
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            // 76 + 106 = 182 and 73 + 133 = 206 are the first column and row past the region.
            const bool inside = x >= 76 && x < 182 && y >= 73 && y < 206;
            std::memset(pixels + (y * 640 + x) * 3, inside ? 100 : 255, 3);
        }
    nurlo::testing::ScopedRecording recording;
    tolm::BackgroundEstimation out;
    ASSERT_EQ(estimator_->estimate(image, detection(100, 100, 60, 80), out), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(input->elementCount(), 3u * 112u * 112u);
    const float* data = static_cast<const float*>(input->buf(0));
    // Equality is exact: a white pixel blended in by the resize, or a normalisation step, would
    // change the value. ASSERT stops at the first difference instead of reporting up to 37632 of
    // them.
    for (uint64_t i = 0; i < input->elementCount(); ++i) ASSERT_EQ(data[i], 100.0f) << i;
}

TEST_F(BackgroundEstimatorTest, OneEmptyRegionFailsTheWholeBatch) {
    const tolm::Image images[] = {tolm::Image(640, 480, tolm::Format::R8G8B8),
                                  tolm::Image(640, 10, tolm::Format::R8G8B8)};
    // The second face, recorded 500 times as high as its 10-row image, gives
    // a region 0.02 pixels wide, though it overlaps its image.
    const tolm::Detection detections[] = {detection(100, 100, 60, 80),
                                          detection(0, 0, 10, 5000, 10, 5000)};
    // The pair passes validation, so the error below comes from the crop step of estimate.
    ASSERT_EQ(estimator_->validate(images, detections, {}), TOLMError::Ok);
    nurlo::testing::ScopedRecording recording;
    korvane_test::LogCapture capture;
    tolm::BackgroundEstimation out[2];
    out[0].status = 7;
    // The regions must all be good before anything runs, so the valid first item gets no result
    // either.
    EXPECT_EQ(estimator_->estimate(images, detections, out), TOLMError::InvalidDetection);
    EXPECT_EQ(out[0].status, 7) << "not written";
    EXPECT_TRUE(recording.take().empty()) << "nothing runs";
    EXPECT_EQ(capture.count("[BackgroundEstimator] Failed crop."), 1u);
    EXPECT_EQ(capture.count("[BackgroundEstimator] Crop is out of image borders"), 1u);
}

}  // namespace
