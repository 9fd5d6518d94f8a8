/*
 * Tests the overlap estimator: its threshold, the region it cuts out for a detection, the
 * normalised tensor it feeds to the model, and its behaviour on failure. A patterned picture goes
 * through the estimator while the runtime records the run, and the recorded input is compared with
 * one computed independently with OpenCV. Failure tests put a marker in the result beforehand, to
 * prove that an error leaves it untouched. Creation is tested through the log lines, because the
 * plan that was chosen shows there.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Overlap/OverlapEstimator.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::detection;
using korvane_test::LogCapture;
using tolm::TOLMError;
using tolm_internal::OverlapTraits;

// An R8G8B8 picture whose pixels differ with x and y in every channel, so
// that any other crop would show.
tolm::Image picture(int width, int height) {
    // One step in x changes a value by 7 and one step in y by 13, modulo 256, so a crop shifted by
    // a pixel gives different input. The index assumes that rows follow each other without
    // padding.
    tolm::Image image(width, height, tolm::Format::R8G8B8);
    auto* p = static_cast<uint8_t*>(image.getData());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                p[(y * width + x) * 3 + c] = static_cast<uint8_t>((x * 7 + y * 13 + c * 50) % 256);
    return image;
}

TEST(OverlapDecode, OverlappedOnlyStrictlyAboveTheThreshold) {
    const struct {
        float score;
        bool overlapped;
    } cases[] = {
        {0.01f, false},  // equal to the default threshold
        {0.0101f, true},
        {0.0f, false},
        {std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score);
        tolm_internal::frame::ItemOutputs values;
        values.outputs[0] = &c.score;
        const tolm::OverlapEstimation out =
            OverlapTraits::decode(OverlapTraits::Settings{}, values);
        EXPECT_EQ(out.overlapped, c.overlapped);
        // NaN is not equal to itself, so the equality check on the value would fail for the NaN
        // case even if the score was passed through.
        if (!std::isnan(c.score)) {
            EXPECT_EQ(out.value, c.score);
        }
    }
}

class OverlapEstimatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // Clears a fault that a test armed but did not use up, so it cannot reach the next test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // Saves the plan before create looks for it, and passes 0.01 as the threshold, the same value
    // as the default used in the decode test.
    tolm::IOverlapEstimatorPtr make(
        const tolm_plans::PlanContract& plan = tolm_plans::kOverlapPlan) {
        korvane_test::writeContractPlan(dir_, plan, "cpu");
        auto made = tolm_internal::OverlapEstimator::create(dir_.path().c_str(),
                                                            nurlo::DeviceClass::CPU, {}, 0.01f);
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    korvane_test::TempDir dir_;
};

TEST_F(OverlapEstimatorTest, CropsTheDetectionClippedToItsRecordedSize) {
    auto estimator = make();
    const tolm::Image image = picture(640, 480);
    const struct {
        const char* name;
        tolm::Detection detection;
        cv::Rect crop;
    } cases[] = {
        // x from 0 to 89.7, y from 20.7 to 101.6, sizes truncated.
        {"negative origin", detection(-10.5f, 20.7f, 100.2f, 80.9f), {0, 20, 89, 80}},
        {"past the right border", detection(600.5f, 100, 100, 50), {600, 100, 39, 50}},
        {"past the bottom border", detection(10, 450, 30, 60), {10, 450, 30, 30}},
    };
    // Wraps the picture's own memory without copying, so the image must outlive the view. The
    // const_cast is needed because this cv::Mat constructor takes a non-const pointer; the view is
    // only read.
    const cv::Mat view(480, 640, CV_8UC3, const_cast<void*>(image.getData()));
    const float mean[3] = {0.485f, 0.456f, 0.406f};
    const float deviation[3] = {0.229f, 0.224f, 0.225f};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nurlo::testing::ScopedRecording recording;
        tolm::OverlapEstimation out;
        ASSERT_EQ(estimator->estimate(image, c.detection, out), TOLMError::Ok);
        const auto runs = recording.take();
        ASSERT_EQ(runs.size(), 1u);
        const nurlo::Tensor* input = runs[0].input("data");
        ASSERT_NE(input, nullptr);
        ASSERT_EQ(input->elementCount(), 3u * 80u * 80u);

        // The expected input: the region resized to 80x80, each channel
        // (x / 255 - mean) / deviation, planar.
        cv::Mat resized;
        cv::resize(view(c.crop), resized, cv::Size(80, 80), 0, 0, cv::INTER_LINEAR);
        const float* data = static_cast<const float*>(input->buf(0));
        // Keeping the largest deviation gives one check per case instead of 19200, one for each
        // value of the 3x80x80 input.
        float worst = 0.0f;
        for (int ch = 0; ch < 3; ++ch)
            for (int y = 0; y < 80; ++y)
                for (int x = 0; x < 80; ++x) {
                    // The OpenCV image is interleaved, with three channels per pixel, while the
                    // tensor holds one whole channel after another, hence the two different ways
                    // of indexing.
                    const float expected =
                        (resized.at<cv::Vec3b>(y, x)[ch] / 255.0f - mean[ch]) / deviation[ch];
                    worst = std::max(worst, std::abs(data[(ch * 80 + y) * 80 + x] - expected));
                }
        EXPECT_LT(worst, 1e-4f);
    }
}

TEST_F(OverlapEstimatorTest, DetectionRecordedOnALargerImagePassesTheCheckThenFailsTheCut) {
    auto estimator = make();
    // Recorded on 640x480, it overlaps the real 320x240 image, so the check
    // lets it pass; its region (300, 200, 100, 100) does not fit the image.
    const tolm::Detection larger = detection(300, 200, 100, 100, 640, 480);
    // The region reaches x = 400 and y = 300 in an image of 320x240. It is clipped to the recorded
    // 640x480, where it fits, and not to the real image, so the cut fails. The PPE estimator
    // shortens the same detection to 20x40 instead.
    const tolm::Image image = picture(320, 240);
    // Recording shows that the failure comes before inference: an Internal code alone could also
    // come from a failed run.
    nurlo::testing::ScopedRecording recording;
    tolm::OverlapEstimation out;
    out.value = 7.0f;
    EXPECT_EQ(estimator->estimate(image, larger, out), TOLMError::Internal);
    EXPECT_EQ(out.value, 7.0f) << "not written";
    EXPECT_TRUE(recording.take().empty()) << "no run";
}

TEST_F(OverlapEstimatorTest, AMissingResultIsInternalWithoutALine) {
    auto estimator = make();
    const tolm::Image image = picture(320, 240);
    const tolm::Detection face = detection(10, 10, 50, 50, 320, 240);
    tolm::OverlapEstimation out;
    out.value = 7.0f;
    {
        // A run that reports success and hands back nothing.
        nurlo::testing::failNextRun(nurlo::Status::Success);
        // This capture lives in the inner block, so it ends before the second one starts and the
        // two cases do not mix their lines.
        LogCapture log;
        EXPECT_EQ(estimator->estimate(image, face, out), TOLMError::Internal);
        EXPECT_EQ(log.countAtLevel(1), 0u) << "no error line";
        EXPECT_EQ(out.value, 7.0f);
    }
    // The previous fault was used up by one run, so another is armed. An error status from the
    // runtime is logged with its text, unlike the empty result above, though both return Internal.
    nurlo::testing::failNextRun(nurlo::Status::CUDAError);
    LogCapture log;
    EXPECT_EQ(estimator->estimate(image, face, out), TOLMError::Internal);
    EXPECT_TRUE(log.contains("[OverlapEstimator] nurlo Runtime: CUDA Error"));
    EXPECT_EQ(out.value, 7.0f);
}

// Lines about opening and loading the plan carry the tag IOverlapEstimator, while the fallback
// line carries OverlapEstimator. The checks depend on that difference.
TEST(OverlapCreate, PlanLinesAndDumpAreTaggedWithTheInterfaceName) {
    ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    korvane_test::TempDir dir;
    {
        LogCapture log;
        auto missing = tolm_internal::OverlapEstimator::create(dir.path().c_str(),
                                                               nurlo::DeviceClass::CPU, {}, 0.01f);
        EXPECT_EQ(missing.getError(), TOLMError::ModelNotLoaded);
        EXPECT_TRUE(log.contains("[IOverlapEstimator] failed to open plan " + dir.path() +
                                 "/overlap_estimation_nrlo_cpu.plan"));
    }
    // Only the CPU plan is written, yet GPU_MOBILE is requested below. Creation succeeds because
    // the estimator falls back to the CPU, and the path in the log ends in cpu.plan.
    korvane_test::writeContractPlan(dir, tolm_plans::kOverlapPlan, "cpu");
    LogCapture log;
    auto made = tolm_internal::OverlapEstimator::create(dir.path().c_str(),
                                                        nurlo::DeviceClass::GPU_MOBILE, {}, 0.01f);
    EXPECT_EQ(made.getError(), TOLMError::Ok);
    EXPECT_TRUE(log.contains("[OverlapEstimator] GPU_MOBILE is not supported. CPU is used."));
    EXPECT_TRUE(log.contains("[IOverlapEstimator] model loaded: " + dir.path() +
                             "/overlap_estimation_nrlo_cpu.plan"));
    EXPECT_TRUE(log.contains("[IOverlapEstimator] LaunchOptions are :"));
}

}  // namespace
