/*
 * Tests the orientation estimator from crop geometry through score decoding to complete runs. The
 * crop and decode steps are checked as plain functions without a model. The estimator tests share
 * a fixture that initialises the runtime, writes a CPU plan and creates an estimator from it
 * before each test. Faults injected into the runtime then show how an error travels through the
 * asynchronous, single-image and batch forms. The last tests cover which plan file is opened for a
 * device class and what is logged about it.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>
#include <limits>
#include <vector>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Orientation/OrientationEstimator.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::OrientationType;
using tolm::TOLMError;
using tolm_internal::OrientationTraits;

// With every pixel equal, stretching leaves the value unchanged, so the model input can be
// compared exactly whatever the interpolation does.
tolm::Image uniform(int width, int height, uint8_t value) {
    tolm::Image image(width, height, tolm::Format::R8G8B8);
    std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
    return image;
}

// The reported scale is 640 divided by the longer side, so 1920x1080 gives 640 / 1920 = 0.3333. It
// does not describe both axes: the target is 640x640 for each shape, so 1080 rows are also
// stretched to 640.
TEST(OrientationCrop, WholeImageTo640WithTheScaleOfTheLongerSide) {
    const struct {
        int width, height;
        float scale;
    } cases[] = {
        {1920, 1080, 0.33333334f},   {640, 480, 1.0f},
        {641, 100, 640.0f / 641.0f}, {100, 640, 1.0f},
        {100, 641, 640.0f / 641.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const tolm::Image image(c.width, c.height, tolm::Format::R8G8B8);
        // Index 2 is passed in so that the check on imageIndex below can tell a forwarded index
        // from a default of 0.
        const tolm_internal::CropDesc crop = OrientationTraits::crop(image, {}, 2);
        EXPECT_EQ(crop.sourceRect.x, 0);
        EXPECT_EQ(crop.sourceRect.y, 0);
        EXPECT_EQ(crop.sourceRect.width, c.width);
        EXPECT_EQ(crop.sourceRect.height, c.height);
        EXPECT_EQ(crop.canvasOffset.x, 0);
        EXPECT_EQ(crop.canvasOffset.y, 0);
        EXPECT_EQ(crop.canvasSize.x, c.width) << "nothing padded";
        EXPECT_EQ(crop.canvasSize.y, c.height);
        EXPECT_EQ(crop.targetSize.x, 640);
        EXPECT_EQ(crop.targetSize.y, 640);
        EXPECT_EQ(crop.scale, c.scale);
        EXPECT_EQ(crop.interpolation, 1);
        EXPECT_FALSE(crop.nhwc);
        EXPECT_EQ(crop.imageIndex, 2u);
    }
    EXPECT_FALSE(OrientationTraits::meanStd().has_value()) << "raw pixel values";
}

// The results match a scan that starts at index 0 and moves on only for a strictly greater score.
// Ties therefore keep the lower index. A NaN at index 0 stays the winner because no comparison
// with it is true, while in {0.1, NaN, 0.05, 0.3} the NaN is passed over and 0.3 at index 3 wins.
TEST(OrientationDecode, FirstLargestScoreWinsAndNaNNeverDisplaces) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float scores[4];
        OrientationType expected;
    } cases[] = {
        {{0.1f, 0.4f, 0.4f, 0.1f}, OrientationType::Orientation1},
        {{0.2f, 0.1f, 0.3f, 0.3f}, OrientationType::Orientation2},
        {{0.25f, 0.25f, 0.25f, 0.25f}, OrientationType::Orientation0},
        {{nan, 0.5f, 0.9f, 0.1f}, OrientationType::Orientation0},
        {{0.1f, nan, 0.05f, 0.3f}, OrientationType::Orientation3},
        {{0.1f, 0.2f, 0.3f, 0.9f}, OrientationType::Orientation3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scores[0] << " " << c.scores[1] << " " << c.scores[2]
                                        << " " << c.scores[3]);
        tolm_internal::frame::ItemOutputs values;
        values.outputs[0] = c.scores;
        EXPECT_EQ(OrientationTraits::decode({}, values), c.expected);
    }
}

// Gives each test its own directory with a CPU plan and an estimator already created from it, so a
// test that needs another device class has to write a further plan.
class OrientationEstimatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        korvane_test::writeContractPlan(dir_, tolm_plans::kOrientationPlan, "cpu");
        auto made = tolm_internal::OrientationEstimator::create(dir_.path().c_str(),
                                                                nurlo::DeviceClass::CPU, {});
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        estimator_ = made.value;
    }
    // A fault that was armed but not consumed, for example after an ASSERT ended the test early,
    // would otherwise hit the next test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // Gives access to estimateAsync on the concrete class. The reference is valid while estimator_
    // holds the object.
    const tolm_internal::OrientationEstimator& internal() const {
        return static_cast<const tolm_internal::OrientationEstimator&>(*estimator_);
    }

    // Members are destroyed in reverse order, so estimator_ is released before its plan directory.
    korvane_test::TempDir dir_;
    tolm::IOrientationEstimatorPtr estimator_;
};

TEST_F(OrientationEstimatorTest, WholeImagesStretchedTo640InOnePush) {
    // A 64x32 image of 200 stretched to 640x640; a 1000x700 image of 50.
    const tolm::Image images[] = {uniform(64, 32, 200), uniform(1000, 700, 50)};
    // The starting value differs from the expected Orientation3, so an entry that was not written
    // would fail the final checks.
    std::vector<OrientationType> out(2, OrientationType::Orientation1);
    nurlo::testing::ScopedRecording recording;
    ASSERT_EQ(estimator_->estimate(images, out), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].kind, nurlo::testing::RunRecord::Kind::Push);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(input->shape()[0], 2);
    ASSERT_EQ(input->shape()[1], 3);
    ASSERT_EQ(input->shape()[2], 640);
    ASSERT_EQ(input->shape()[3], 640);
    const float* data = static_cast<const float*>(input->buf(0));
    // The input is planar, and one image takes three planes. The sampled places are the first
    // value of channel 0, its bottom right corner, and row 320, column 320 of channel 2; adding 3
    // * plane moves to the second image. A 64x32 image resized with its aspect ratio kept would
    // fill 640x320 and leave padding in that corner.
    const size_t plane = 640 * 640;
    for (size_t at : {size_t{0}, plane - 1, 2 * plane + 320 * 640 + 320}) {
        EXPECT_EQ(data[at], 200.0f) << "raw, no border: " << at;
        EXPECT_EQ(data[3 * plane + at], 50.0f) << at;
    }
    // The fixture's scores grow with the index: the last one is the largest.
    EXPECT_EQ(out[0], OrientationType::Orientation3);
    EXPECT_EQ(out[1], OrientationType::Orientation3);
}

TEST_F(OrientationEstimatorTest, AFailedPushIsInternalFromTheErrorStage) {
    const tolm::Image image = uniform(80, 60, 90);
    {
        // An armed failure applies to the next push alone, so it is armed again before each of the
        // three calls in this test.
        nurlo::testing::failNextPush(nurlo::Status::OutOfMemory);
        korvane_test::LogCapture log;
        // Declared outside the macro because ASSERT_NO_THROW wraps its statement in a block of its
        // own. The initial Ok also makes a missing assignment visible.
        tolm_internal::OrientationEstimator::AsyncResult result(TOLMError::Ok);
        ASSERT_NO_THROW(result = internal().estimateAsync({&image, 1}).get());
        EXPECT_EQ(result.getError(), TOLMError::Internal);
        EXPECT_TRUE(result.value.empty());
        EXPECT_TRUE(log.contains("Out of Memory")) << "reported by the error stage";
    }
    nurlo::testing::failNextPush(nurlo::Status::OutOfMemory);
    const auto single = estimator_->estimate(image);
    EXPECT_EQ(single.getError(), TOLMError::Internal);
    // The value beside the error is Orientation0, which is also a valid answer, so callers have to
    // look at the error code first.
    EXPECT_EQ(single.value, OrientationType::Orientation0);
    OrientationType out = OrientationType::Orientation2;
    nurlo::testing::failNextPush(nurlo::Status::OutOfMemory);
    EXPECT_EQ(estimator_->estimate({&image, 1}, {&out, 1}), TOLMError::Internal);
    EXPECT_EQ(out, OrientationType::Orientation2) << "untouched";
}

TEST_F(OrientationEstimatorTest, EstimateAsyncNeverThrows) {
    // On the GPU class the image transfer throws while the chain is set up.
    korvane_test::writeContractPlan(dir_, tolm_plans::kOrientationPlan, "gpu");
    // The plan file name carries the device class, so the GPU plan sits beside the CPU plan that
    // the fixture's estimator uses again below.
    auto gpu = tolm_internal::OrientationEstimator::create(dir_.path().c_str(),
                                                           nurlo::DeviceClass::GPU, {});
    ASSERT_EQ(gpu.getError(), TOLMError::Ok);
    const auto& estimator = static_cast<const tolm_internal::OrientationEstimator&>(*gpu.value);
    const tolm::Image image = uniform(80, 60, 90);
    korvane_test::LogCapture log;
    tolm_internal::OrientationEstimator::AsyncResult result(TOLMError::Ok);
    ASSERT_NO_THROW(result = estimator.estimateAsync({&image, 1}).get());
    EXPECT_EQ(result.getError(), TOLMError::Internal);
    EXPECT_TRUE(
        log.contains("CUDA support is disabled, but Host <-> GPU memory transfer is requested!"));
    EXPECT_EQ(gpu.value->estimate(image).getError(), TOLMError::Internal);

    // A refused image is a ready future with its code.
    const tolm::Image grey(80, 60, tolm::Format::R8);
    // The same grey image gives two codes: the asynchronous form reports ValidationFailed for the
    // request, the single-image form reports the specific reason.
    EXPECT_EQ(internal().estimateAsync({&grey, 1}).get().getError(), TOLMError::ValidationFailed);
    EXPECT_EQ(estimator_->estimate(grey).getError(), TOLMError::InvalidImageFormat);
}

// The directory is empty, so create itself must fail and return an empty pointer, with the full
// path of the plan it tried in the log.
TEST(OrientationCreate, AMissingPlanIsInternalWithoutAnObject) {
    korvane_test::TempDir dir;
    korvane_test::LogCapture log;
    auto made = tolm_internal::OrientationEstimator::create(dir.path().c_str(),
                                                            nurlo::DeviceClass::CPU, {});
    EXPECT_EQ(made.getError(), TOLMError::Internal);
    EXPECT_FALSE(made.value);
    EXPECT_TRUE(log.contains("[OrientationEstimator] failed to open plan " + dir.path() +
                             "/orientation_cpu.plan"));
}

TEST(OrientationCreate, LoadedLineAndGpuMobilePlan) {
    korvane_test::TempDir dir;
    // The gpu-mobile plan is the sole file in the directory, so a fallback to the CPU plan would
    // make create fail.
    korvane_test::writeContractPlan(dir, tolm_plans::kOrientationPlan, "gpu-mobile");
    korvane_test::LogCapture log;
    auto made = tolm_internal::OrientationEstimator::create(dir.path().c_str(),
                                                            nurlo::DeviceClass::GPU_MOBILE, {});
    EXPECT_EQ(made.getError(), TOLMError::Ok) << "no fallback: the gpu-mobile plan";
    EXPECT_TRUE(log.contains("[OrientationEstimator] model was loaded: " + dir.path() +
                             "/orientation_gpu-mobile.plan"));
}

}  // namespace
