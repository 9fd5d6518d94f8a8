/*
 * Checks a credibility estimator from the bare threshold decision up to complete calls on warp
 * images. The decoding tests pass a score straight to the traits, while the others need an
 * initialised runtime and a plan on disk before create is called. Successful calls are followed
 * through a recording of the network input, and refused calls through the error code, the log and
 * an output that must keep its old contents.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "Estimator/Credibility/CredibilityCheckEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Frame/WarpFixtures.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::CredibilityStatus;
using tolm::TOLMError;
using tolm_internal::CredibilityCheckTraits;

// Wraps one score and one threshold into the form the traits expect. The outputs hold a pointer to
// the `value` parameter, which stays valid because decoding finishes before this function returns.
CredibilityCheckTraits::Output decode(float value, float threshold) {
    tolm_internal::frame::ItemOutputs values;
    values.outputs[0] = &value;
    return CredibilityCheckTraits::decode({threshold}, values);
}

TEST(CredibilityCheckDecode, ReliableOnlyStrictlyAboveTheThreshold) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rule is score > threshold. At threshold 0 a score of 1e-6 is Reliable and 0 is not; at
    // threshold 1 a score of 1 is refused too. NaN makes the comparison false and ends as
    // NonReliable.
    const struct {
        float value, threshold;
        CredibilityStatus expected;
    } cases[] = {
        {0.5f, 0.5f, CredibilityStatus::NonReliable},  // equal is not above
        {0.50001f, 0.5f, CredibilityStatus::Reliable},
        {nan, 0.5f, CredibilityStatus::NonReliable},
        {1e-6f, 0.0f, CredibilityStatus::Reliable},  // threshold 0: any positive score
        {0.0f, 0.0f, CredibilityStatus::NonReliable},
        {1.0f, 1.0f, CredibilityStatus::NonReliable},  // threshold 1: even a score of 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(decode(c.value, c.threshold).status, c.expected);
    }
    EXPECT_EQ(decode(0.75f, 0.5f).value, 0.75f) << "the raw score";
}

TEST(CredibilityCheckCreate, DumpsTheLaunchOptionsUnderItsName) {
    ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    korvane_test::TempDir dir;
    korvane_test::writeContractPlan(dir, tolm_plans::kCredibilityCheckPlan, "cpu");
    // Capturing starts before create, since the messages checked below are logged while the
    // estimator is being built.
    korvane_test::LogCapture log;
    auto made = tolm_internal::CredibilityCheckEstimator::create(
        dir.path().c_str(), nurlo::DeviceClass::GPU_MOBILE, {}, 0.5f);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    EXPECT_TRUE(
        log.contains("[CredibilityCheckEstimator] GPU_MOBILE is not supported. CPU is used."));
    // The cpu plan is named although GPU_MOBILE was requested, and the options dump shows CPU as
    // well: it reflects the device class after the fallback, not the one the caller gave.
    EXPECT_TRUE(log.contains("[CredibilityCheckEstimator] model loaded: " +
                             dir.file("credibility_check_cpu.plan")));
    EXPECT_TRUE(log.contains("[CredibilityCheckEstimator] LaunchOptions are :\n\tdeviceClass=CPU"));
}

class CredibilityCheckEstimatorTest : public ::testing::Test {
protected:
    // Runs before each test, so init may be called repeatedly in one process and has to return
    // Success every time. A failed ASSERT here keeps the test body from running with a null
    // estimator.
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        korvane_test::writeContractPlan(dir_, tolm_plans::kCredibilityCheckPlan, "cpu");
        auto made = tolm_internal::CredibilityCheckEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, 0.5f);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        estimator_ = made.value;
    }

    // Declared before the estimator, and members are destroyed in reverse order, so the directory
    // outlives the estimator that was loaded from it.
    korvane_test::TempDir dir_;
    tolm::ICredibilityCheckEstimatorPtr estimator_;
};

TEST_F(CredibilityCheckEstimatorTest, CropsTheCentreOfTheWarpAsRawPixelValues) {
    // The window (13, 13, 224, 224) black, the border white.
    const tolm::Image warp = korvane_test::framedWarp(13, 224);
    nurlo::testing::ScopedRecording recording;
    tolm::CredibilityCheckEstimation out;
    ASSERT_EQ(estimator_->estimate(warp, out), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    // One item of three planes, 37632 floats in all; a single image therefore runs as a batch of
    // one.
    ASSERT_EQ(input->elementCount(), 3u * 112u * 112u);
    const float* data = static_cast<const float*>(input->buf(0));
    EXPECT_LT(korvane_test::largestValue(*input), 100.0f) << "no white border in the crop";
    // Pixel values scaled to the range 0 to 1 could not exceed 1.
    EXPECT_GT(data[0], 1.0f) << "raw values, not scaled";
    EXPECT_EQ(out.status, CredibilityStatus::NonReliable);
}

TEST_F(CredibilityCheckEstimatorTest, ImageChecksOfTheSingleAndTheBatchForm) {
    tolm::Image bgr(250, 250, tolm::Format::B8G8R8);
    // The estimator's threshold is 0.5, so decoding cannot produce 0.25 together with Reliable;
    // the pair serves as a marker for an untouched output.
    tolm::CredibilityCheckEstimation out{0.25f, CredibilityStatus::Reliable};
    EXPECT_EQ(estimator_->estimate(bgr, out), TOLMError::InvalidImageFormat);
    // The same image gives a different code here: the single form reports the precise reason, the
    // batch form a general ValidationFailed.
    EXPECT_EQ(estimator_->estimate(tolm::Span<const tolm::Image>(&bgr, 1),
                                   tolm::Span<tolm::CredibilityCheckEstimation>(&out, 1)),
              TOLMError::ValidationFailed);
    EXPECT_EQ(out.value, 0.25f) << "nothing written";

    // The format is right this time, which leaves the size as the reason for the refusal.
    tolm::Image small(100, 100, tolm::Format::R8G8B8);
    korvane_test::LogCapture log;
    EXPECT_EQ(estimator_->estimate(small, out), TOLMError::InvalidImageSize);
    EXPECT_TRUE(log.contains(
        "[CredibilityCheckEstimator] Wrong image size (100x100); should be (250x250)."));
}

TEST_F(CredibilityCheckEstimatorTest, OutputSpanOneShortIsInvalidInputAndWritesNothing) {
    // Both warps have the required size and format, so the mismatch of two inputs and one output
    // is what the call refuses. It must do so before writing, or the first result would already
    // have replaced the marker in `out`.
    const tolm::Image warps[2] = {tolm::Image(250, 250, tolm::Format::R8G8B8),
                                  tolm::Image(250, 250, tolm::Format::R8G8B8)};
    tolm::CredibilityCheckEstimation out{0.25f, CredibilityStatus::Reliable};
    korvane_test::LogCapture log;
    EXPECT_EQ(estimator_->estimate(tolm::Span<const tolm::Image>(warps, 2),
                                   tolm::Span<tolm::CredibilityCheckEstimation>(&out, 1)),
              TOLMError::InvalidInput);
    EXPECT_TRUE(log.contains("[CredibilityCheckEstimator] Input spans must be of the same size!"));
    EXPECT_EQ(out.value, 0.25f);
    EXPECT_EQ(out.status, CredibilityStatus::Reliable);
}

}  // namespace
