/*
 * Checks how FishEyeTraits turns a detection into a square crop and a network output into a
 * status, then runs the whole estimator on the CPU. The crop and decode tests call the traits
 * directly and need neither runtime nor plan. The fixture tests need the runtime started and a
 * plan on disk before the estimator is created. They record the pushes made to the network, so
 * they can compare the input tensor or prove that nothing was pushed.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>
#include <limits>

#include "Estimator/FishEye/FishEyeEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/TempDir.h"

namespace {

using korvane_test::detection;
using tolm::TOLMError;
using tolm_internal::FishEyeTraits;

// The box sides are truncated to integers before doubling: 51.9 counts as 51 and gives 102, not
// 103.8. The corner is truncated again after centring, toward zero and not down: for (-10.5, 5,
// 20, 31) the side is 62 and the top is 5 + 15.5 - 31 = -10.5, which becomes -10.
TEST(FishEyeCrop, SquareOfTwiceTheLongerSideCentredOnTheFace) {
    const struct {
        const char* name;
        tolm::Detection detection;
        tolm::Rect expected;
    } cases[] = {
        // (10, 20, 51, 40): side 102, left -15.5 truncated toward zero.
        {"fractional", detection(10.7f, 20.2f, 51.9f, 40.3f), {-15, -11, 102, 102}},
        {"at the border", detection(0, 0, 50, 60), {-35, -30, 120, 120}},
        {"negative corner truncated toward zero", detection(-10.5f, 5, 20, 31), {-31, -10, 62, 62}},
        {"not clipped to the image", detection(600, 400, 100, 100), {550, 350, 200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto crop = FishEyeTraits::crop(tolm::Image(), c.detection, 3);
        ASSERT_EQ(crop.getError(), TOLMError::Ok);
        EXPECT_EQ(crop.value.sourceRect.x, c.expected.x);
        EXPECT_EQ(crop.value.sourceRect.y, c.expected.y);
        EXPECT_EQ(crop.value.sourceRect.width, c.expected.width);
        EXPECT_EQ(crop.value.sourceRect.height, c.expected.height);
        EXPECT_EQ(crop.value.canvasOffset.x, 0);
        EXPECT_EQ(crop.value.canvasOffset.y, 0);
        EXPECT_EQ(crop.value.canvasSize.x, c.expected.width);
        EXPECT_EQ(crop.value.canvasSize.y, c.expected.height);
        EXPECT_EQ(crop.value.targetSize.x, 224);
        EXPECT_EQ(crop.value.targetSize.y, 224);
        EXPECT_EQ(crop.value.scale, 0.5f);
        EXPECT_EQ(crop.value.interpolation, 1);
        EXPECT_FALSE(crop.value.nhwc);
        EXPECT_EQ(crop.value.imageIndex, 3u);
    }
    EXPECT_FALSE(FishEyeTraits::meanStd().has_value()) << "raw pixel values";
}

// The right edge case is the subtle one: its side 4e8 and left edge 1.9e9 both fit in 32 bits, but
// their sum 2.3e9 exceeds 2147483647. Converting a NaN or out-of-range float to int is undefined
// in C++, so a check made after the conversion would come too late.
TEST(FishEyeCrop, RefusesSquaresBeyondIntegerCoordinates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        tolm::Detection detection;
    } cases[] = {
        {"side doubles past 32 bits", detection(-5e8f, 10, 1.5e9f, 50)},
        {"width beyond 32 bits", detection(-1e9f, 10, 3e9f, 50)},
        {"left edge beyond 32 bits", detection(-2.1e9f, 10, 2.1e9f, 50)},
        {"right edge beyond 32 bits", detection(2e9f, 10, 2e8f, 50)},
        {"NaN corner", detection(nan, 10, 50, 50)},
        {"infinite height", detection(10, 10, 50, inf)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FishEyeTraits::crop(tolm::Image(), c.detection, 0).getError(),
                  TOLMError::InvalidDetection);
    }
}

TEST(FishEyeDecode, StatusOnlyStrictlyAboveTheThreshold) {
    // The outputs are passed as pointers, so score must stay alive during decode; as a parameter
    // of the lambda it does.
    const auto decode = [](float score, float threshold) {
        tolm_internal::frame::ItemOutputs values;
        values.outputs[0] = &score;
        return FishEyeTraits::decode({threshold}, values);
    };
    EXPECT_EQ(decode(0.5f, 0.5f).status, 0) << "an equal score is not above";
    EXPECT_EQ(decode(0.50001f, 0.5f).status, 1);
    // Any ordered comparison with NaN is false, so a NaN score falls on the status 0 side.
    EXPECT_EQ(decode(std::numeric_limits<float>::quiet_NaN(), 0.5f).status, 0);
    EXPECT_EQ(decode(0.75f, 0.5f).score, 0.75f) << "the raw score";
}

class FishEyeEstimatorTest : public ::testing::Test {
protected:
    // The order matters: the runtime is started first, and the plan is in dir_ before create looks
    // for it there. A failed ASSERT here makes gtest skip the test body, so the tests use
    // estimator_ without checking it.
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        korvane_test::writeContractPlan(dir_, tolm_plans::kFishEyePlan, "cpu");
        auto made = tolm_internal::FishEyeEstimator::create(dir_.path().c_str(),
                                                            nurlo::DeviceClass::CPU, {}, 0.5f);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        estimator_ = made.value;
        std::memset(image_.getData(), 200, static_cast<size_t>(image_.getDataSize()));
    }

    // Declared before estimator_ and therefore destroyed after it, so the directory outlives the
    // estimator created from it.
    korvane_test::TempDir dir_;
    tolm::IFishEyeEstimatorPtr estimator_;
    tolm::Image image_{100, 100, tolm::Format::R8G8B8};
};

TEST_F(FishEyeEstimatorTest, BorderSquareReachesTheNetworkZeroPaddedAndRaw) {
    // (0, 0, 20, 20) gives the square (-10, -10, 40, 40): its top left
    // quarter lies outside the image.
    nurlo::testing::ScopedRecording recording;
    tolm::FishEyeEstimation out;
    ASSERT_EQ(estimator_->estimate(image_, detection(0, 0, 20, 20, 100, 100), out), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(input->elementCount(), 3u * 224u * 224u);
    const float* data = static_cast<const float*>(input->buf(0));
    // The planes follow one another, one per channel. The 40 pixel square is scaled to 224, or 5.6
    // target pixels per source pixel, so the 10 rows and columns outside the image fill about the
    // first 56 of each plane. Index 10 lies well inside that band, while 112 and 223 map to source
    // pixels near 10 and 30. Staying away from the blend near 56 is what allows exact comparison.
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        const float* plane = data + c * 224 * 224;
        EXPECT_EQ(plane[0], 0.0f) << "outside the image";
        EXPECT_EQ(plane[10 * 224 + 10], 0.0f);
        EXPECT_EQ(plane[112 * 224 + 112], 200.0f) << "the face, raw";
        EXPECT_EQ(plane[223 * 224 + 223], 200.0f);
    }
}

TEST_F(FishEyeEstimatorTest, HugeDetectionPassingValidationIsRefused) {
    // Clipped to the 100x100 image it overlaps, so validation lets it pass;
    // its doubled side does not fit 32 bits.
    const tolm::Detection huge = detection(-5e8f, 10, 1.5e9f, 50, 100, 100);
    // The box runs in x from -5e8 to 1e9, yet twice its width is 3e9, above 2147483647. Requiring
    // Ok here shows that the refusal below does not come from the validation rules.
    ASSERT_EQ(estimator_->validate(tolm::Span<const tolm::Image>(&image_, 1),
                                   tolm::Span<const tolm::Detection>(&huge, 1), {}),
              TOLMError::Ok);
    nurlo::testing::ScopedRecording recording;
    tolm::FishEyeEstimation out;
    // A marker: the decode tests yield only 0 or 1, so a 7 that survives shows the result was left
    // alone.
    out.status = 7;
    EXPECT_EQ(estimator_->estimate(image_, huge, out), TOLMError::InvalidDetection);
    EXPECT_EQ(out.status, 7) << "not written";
    EXPECT_TRUE(recording.take().empty()) << "nothing pushed";

    const tolm::Image images[] = {image_, image_};
    const tolm::Detection detections[] = {detection(10, 10, 20, 20, 100, 100), huge};
    tolm::FishEyeEstimation outs[2];
    // One bad detection fails the whole batch, although the first one alone gives a valid 40 pixel
    // square at (0, 0).
    EXPECT_EQ(estimator_->estimate(images, detections, outs), TOLMError::InvalidDetection);
}

}  // namespace
