/*
 * Tests the PPE estimator, which cuts a person's region from an image, runs a model with four
 * outputs of three values and returns them as groups of scores. One test compares the recorded
 * model input with a crop computed independently with OpenCV. The others cover bad images, bad
 * detections, failed runs and plans of the wrong shape, all of which must return an error together
 * with a record full of zeros. Each estimator is created from a plan saved in the fixture's
 * directory, so the file has to exist before create is called.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/PPE/PPEEstimator.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::ContractVariant;
using korvane_test::LogCapture;
using tolm::TOLMError;

// A 320x240 R8G8B8 picture whose pixels differ with x and y in every
// channel, so that any other crop would show.
tolm::Image picture(tolm::Format format = tolm::Format::R8G8B8) {
    // The loop writes three bytes per pixel, so the format passed in must have exactly that
    // layout; the tests use R8G8B8 and B8G8R8.
    tolm::Image image(320, 240, format);
    auto* p = static_cast<uint8_t*>(image.getData());
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            for (int c = 0; c < 3; ++c) p[(y * 320 + x) * 3 + c] = (x * 7 + y * 13 + c * 50) % 256;
    return image;
}

// The recorded size defaults to 320x240, the size of picture(), so a detection is clipped to the
// real image unless a test passes another size.
tolm::Detection detection(float x, float y, float w, float h, int32_t imageWidth = 320,
                          int32_t imageHeight = 240) {
    tolm::Detection d;
    d.rect = tolm::FloatRect(x, y, w, h);
    d.imageWidth = imageWidth;
    d.imageHeight = imageHeight;
    d.score = 0.9f;
    return d;
}

// A NaN score compares unequal to zero, so a record holding one does not count as zero.
bool allZero(const tolm::PPEEstimation& e) {
    for (const auto& group : e.scores)
        for (float v : group)
            if (v != 0.0f) return false;
    return true;
}

// Initialises the runtime once for the suite and clears injected faults after each test, so a
// failure armed in one test does not leak into another.
class PPEEstimatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    void TearDown() override { nurlo::testing::resetFaults(); }

    // The suffix has to fit deviceClass, because create picks the file name from the class. A
    // mismatch would leave the plan under a name that create does not open.
    tolm::IPPEEstimatorPtr make(const onnx_writer::Model& plan,
                                nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU,
                                const char* suffix = "cpu") {
        plan.save(dir_.file(std::string("ppe_estimation_v1_") + suffix + ".plan"));
        auto made = tolm_internal::PPEEstimator::create(dir_.path().c_str(), deviceClass, {});
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }
    tolm::IPPEEstimatorPtr make() { return make(korvane_test::contractPlan(tolm_plans::kPPEPlan)); }

    korvane_test::TempDir dir_;
};

// Truncation comes last: x from 250.5 to 320 is 69.5 and becomes 69, and y from 180.7 to 240 is
// 59.3 and becomes 59. With a negative origin, -20.5 + 100 leaves 79.5, so 79. In the last case
// the region fits the recorded 640x480, and the second clip, to the real 320x240, reduces 100x100
// to 20x40.
TEST_F(PPEEstimatorTest, CropsTheDetectionClippedToItsRecordedSizeThenToTheImage) {
    auto estimator = make();
    const tolm::Image image = picture();
    const struct {
        const char* name;
        tolm::Detection detection;
        cv::Rect crop;
    } cases[] = {
        {"inside, truncated", detection(40.7f, 30.2f, 90.9f, 120.5f), {40, 30, 90, 120}},
        {"past the right and bottom edges",
         detection(250.5f, 180.7f, 100, 100),
         {250, 180, 69, 59}},
        {"negative origin", detection(-20.5f, -10, 100, 80), {0, 0, 79, 70}},
        {"recorded size larger than the image",
         detection(300, 200, 100, 100, 640, 480),
         {300, 200, 20, 40}},
    };
    // A view onto the image's memory, not a copy, so the image has to stay alive while crops are
    // taken from it.
    const cv::Mat view(240, 320, CV_8UC3, const_cast<void*>(image.getData()));
    const float mean[3] = {0.485f, 0.456f, 0.406f};
    const float deviation[3] = {0.229f, 0.224f, 0.225f};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nurlo::testing::ScopedRecording recording;
        auto result = estimator->estimate(image, c.detection);
        ASSERT_EQ(result.getError(), TOLMError::Ok);
        const auto runs = recording.take();
        ASSERT_EQ(runs.size(), 1u);
        const nurlo::Tensor* input = runs[0].input("data");
        ASSERT_NE(input, nullptr);
        // The tensor's shape gives height before width, 256 then 128, while cv::Size below takes
        // the width first.
        ASSERT_EQ(input->shape()[2], 256);
        ASSERT_EQ(input->shape()[3], 128);

        // The expected input: the region stretched to 128x256, each channel
        // (x / 255 - mean) / deviation, planar.
        cv::Mat stretched;
        cv::resize(view(c.crop), stretched, cv::Size(128, 256), 0, 0, cv::INTER_LINEAR);
        const float* data = static_cast<const float*>(input->buf(0));
        // The worst deviation over all channels and pixels is collected, so a case reports one
        // failure and not thousands.
        float worst = 0.0f;
        for (int ch = 0; ch < 3; ++ch)
            for (int y = 0; y < 256; ++y)
                for (int x = 0; x < 128; ++x) {
                    const float expected =
                        (stretched.at<cv::Vec3b>(y, x)[ch] / 255.0f - mean[ch]) / deviation[ch];
                    worst = std::max(worst, std::abs(data[(ch * 256 + y) * 128 + x] - expected));
                }
        EXPECT_LT(worst, 1e-4f);
        // The fixture's groups: scaled mean plus 0.01 per output.
        EXPECT_NE(result.value.scores[0][0], result.value.scores[1][0]);
    }
}

// The caller gets a zero record beside each error, so stale or partial scores cannot be mistaken
// for a result. The last estimate uses the same estimator and succeeds, which shows that a refused
// input or a failed run does not leave it unusable.
TEST_F(PPEEstimatorTest, FailuresGiveTheZeroRecord) {
    auto estimator = make();
    {
        auto bgr = estimator->estimate(picture(tolm::Format::B8G8R8), detection(10, 10, 50, 50));
        EXPECT_EQ(bgr.getError(), TOLMError::InvalidImageFormat);
        EXPECT_TRUE(allZero(bgr.value));
    }
    {
        // The region starts at x = 400, y = 300, beyond the 320x240 picture. The test accepts any
        // error code here and checks the zero record.
        auto outside = estimator->estimate(picture(), detection(400, 300, 50, 50));
        EXPECT_NE(outside.getError(), TOLMError::Ok);
        EXPECT_TRUE(allZero(outside.value));
    }
    {
        // A failed run has no result: that line comes before the status.
        nurlo::testing::failNextRun(nurlo::Status::CUDAError);
        LogCapture log;
        auto failed = estimator->estimate(picture(), detection(10, 10, 50, 50));
        EXPECT_EQ(failed.getError(), TOLMError::Internal);
        EXPECT_TRUE(allZero(failed.value));
        EXPECT_TRUE(log.contains("[PPEEstimator] inference result was empty!"));
    }
    auto ok = estimator->estimate(picture(), detection(10, 10, 50, 50));
    EXPECT_EQ(ok.getError(), TOLMError::Ok);
    EXPECT_FALSE(allZero(ok.value));
}

// The number of outputs must be exactly four, so three and five are both refused. These plans
// still load, as make expects Ok, and the mismatch appears when an estimate runs.
TEST_F(PPEEstimatorTest, PlansOtherThanFourOutputsOfThreeAreInternal) {
    tolm_plans::PlanContract three = tolm_plans::kPPEPlan;
    three.outputCount = 3;
    onnx_writer::Model five = korvane_test::contractPlan(tolm_plans::kPPEPlan);
    // Adds a fifth output by copying an existing tensor, which leaves the four regular outputs in
    // place. The estimator must refuse the surplus and not simply read the first four.
    five.node("Identity", {"flat"}, {"extra"});
    five.output("extra", onnx_writer::kFloat, {"N", 3});
    const struct {
        const char* name;
        onnx_writer::Model plan;
        const char* message;
    } cases[] = {
        {"three", korvane_test::contractPlan(three),
         "[PPEEstimator] number of outputs mismtach! got 3 but should be 4"},
        {"five", five, "[PPEEstimator] number of outputs mismtach! got 5 but should be 4"},
        {"two values", korvane_test::contractPlan(tolm_plans::kPPEPlan, ContractVariant::FewValues),
         "[PPEEstimator] too few values in an output! each of the 4 outputs should hold at least "
         "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass saves its plan under the same file name and creates a new estimator from it.
        // The log capture starts afterwards, so the message has to come from estimate and not from
        // creation.
        auto estimator = make(c.plan);
        LogCapture log;
        auto result = estimator->estimate(picture(), detection(10, 10, 50, 50));
        EXPECT_EQ(result.getError(), TOLMError::Internal);
        EXPECT_TRUE(allZero(result.value));
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
}

TEST_F(PPEEstimatorTest, MobileGpuLoadsItsOwnPlan) {
    // Capture starts before make, because a fallback line would be written during create. Unlike
    // the overlap estimator, this one accepts GPU_MOBILE and opens the gpu-mobile plan, the only
    // one saved here.
    LogCapture log;
    auto estimator = make(korvane_test::contractPlan(tolm_plans::kPPEPlan),
                          nurlo::DeviceClass::GPU_MOBILE, "gpu-mobile");
    ASSERT_TRUE(estimator);
    EXPECT_FALSE(log.contains("GPU_MOBILE is not supported"));
    EXPECT_EQ(estimator->estimate(picture(), detection(10, 10, 50, 50)).getError(), TOLMError::Ok);
}

}  // namespace
