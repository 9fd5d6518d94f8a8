/*
 * Checks the gaze estimator, from the decoding of raw angles to whole calls on contract plans
 * written to a temporary directory. The fixture starts the nurlo runtime once, and its make()
 * writes the gaze and gaze IR plans before it creates an estimator on the CPU. Tests then mostly
 * feed uniform 250x250 images with landmarks that coincide in one point, and look at the returned
 * code, the captured log and the recorded runs. A recording or a log capture has to be opened
 * before the call it observes, and injected faults are cleared after each fixture test.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Gaze/GazeEstimator.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using tolm::TOLMError;
using tolm_internal::GazeEstimator;
using tolm_internal::GazeTraits;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Matched as a substring of the log; the tests use it to tell a refused centre from an accepted
// one and to count the faces that were refused.
constexpr const char* kOutOfImage =
    "[GazeEstimator] face center is out from input image, please verify input data.";

// All five points at (x, y): the face centre is (x, y).
tolm::Landmarks5 at(float x, float y) {
    // A weighted mean of five equal points is that point, so the tests can place the centre
    // without knowing how the landmarks are weighted.
    tolm::Landmarks5 l;
    for (auto& p : l.landmarks) p = {x, y};
    return l;
}

tolm::Image uniform(uint8_t value, tolm::Format format = tolm::Format::R8G8B8) {
    // The fill length comes from the image itself, so the helper does not depend on the pixel size
    // of the format.
    tolm::Image image(250, 250, format);
    std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
    return image;
}

TEST(GazeDecode, RadiansBecomeDegrees) {
    const std::array<float, 2> angles = {0.5f, -0.25f};
    tolm_internal::frame::ItemOutputs values;
    // The outputs hold a bare pointer, so the array must outlive the decode call. Value 0 is yaw
    // and value 1 is pitch: 0.5 * 180 / pi = 28.6479 and -0.25 * 180 / pi = -14.3239.
    values.outputs[0] = angles.data();
    const tolm::GazeEstimation out = GazeTraits::decode({}, values);
    EXPECT_NEAR(out.yaw, 28.6479f, 1e-4f);
    EXPECT_NEAR(out.pitch, -14.3239f, 1e-4f);
}

class GazeEstimatorTest : public ::testing::Test {
protected:
    // Runs once for the suite: the tests share one initialised runtime, while the directory and
    // its plans are new for each test.
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // A fault that was armed but not used up would otherwise hit a run of a later test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    tolm::IGazeEstimatorPtr make(tolm::SensorType sensor = tolm::SensorType::Visible,
                                 nurlo::runtime::LaunchOptions options = {},
                                 korvane_test::ContractVariant variant =
                                     korvane_test::ContractVariant::Full) {
        // Both plans are written whatever the sensor, so a wrong choice shows in the recorded plan
        // path and not as a missing file. A second call in one test writes them again with its own
        // variant.
        korvane_test::writeContractPlan(dir_, tolm_plans::kGazePlan, "cpu", variant);
        korvane_test::writeContractPlan(dir_, tolm_plans::kGazeIRPlan, "cpu", variant);
        auto made =
            GazeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU, options, sensor);
        // A failure here does not end the test: the caller still receives the pointer, which may
        // then be empty.
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    korvane_test::TempDir dir_;
};

TEST_F(GazeEstimatorTest, SensorPicksThePlanAndTheFormat) {
    const struct {
        tolm::SensorType sensor;
        const char* plan;
        tolm::Format accepted, refused;
    } cases[] = {
        {tolm::SensorType::Visible, "/gaze_v2_cpu.plan", tolm::Format::R8G8B8,
         tolm::Format::IR_X8X8X8},
        {tolm::SensorType::NIR, "/gaze_ir_v2_cpu.plan", tolm::Format::IR_X8X8X8,
         tolm::Format::R8G8B8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        auto estimator = make(c.sensor);
        ASSERT_TRUE(estimator);
        tolm::GazeEstimation out;
        // The refused format is tried before the recording opens, so the single run counted below
        // belongs to the accepted image.
        EXPECT_EQ(estimator->estimate(uniform(100, c.refused), at(125, 125), out).getError(),
                  TOLMError::InvalidImageFormat);
        nurlo::testing::ScopedRecording recording;
        EXPECT_EQ(estimator->estimate(uniform(100, c.accepted), at(125, 125), out).getError(),
                  TOLMError::Ok);
        const auto runs = recording.take();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].planPath, dir_.path() + c.plan);
    }
}

TEST_F(GazeEstimatorTest, MobileGpuFallsBackAndOtherSensorsAreRefused) {
    // With just this cpu plan in the directory, a successful GPU_MOBILE create means that the cpu
    // plan was opened.
    korvane_test::writeContractPlan(dir_, tolm_plans::kGazePlan, "cpu");
    {
        LogCapture log;
        auto made = GazeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::GPU_MOBILE, {},
                                          tolm::SensorType::Visible);
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        EXPECT_TRUE(log.contains("[GazeEstimator] GPU_MOBILE is not supported. CPU is used."));
    }
    LogCapture log;
    // A number cast to the enum, outside the two sensors used above. It must end in an error code
    // and an empty pointer, and the log repeats the number.
    auto made = GazeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU, {},
                                      static_cast<tolm::SensorType>(2));
    EXPECT_EQ(made.getError(), TOLMError::InvalidConfig);
    EXPECT_FALSE(made.value);
    EXPECT_TRUE(log.contains("[GazeEstimator] failed recognition mode 2"));
}

TEST_F(GazeEstimatorTest, FaceCentreMustLeaveAColumnAndARowToSpare) {
    auto estimator = make();
    const tolm::Image warp = uniform(100);
    // The region reaches 68 pixels to either side of the centre. At 68 it starts at 0 and at 181
    // it ends at 249, one short of 250; 67 would start at -1 and 182 would end at 250. The finite
    // rows keep one axis at 125, so each tests a single limit.
    const struct {
        float cx, cy;
        TOLMError expected;
    } cases[] = {
        {67, 125, TOLMError::InvalidLandmarks5},  {68, 125, TOLMError::Ok},
        {181, 125, TOLMError::Ok},                {182, 125, TOLMError::InvalidLandmarks5},
        {125, 67, TOLMError::InvalidLandmarks5},  {125, 68, TOLMError::Ok},
        {125, 181, TOLMError::Ok},                {125, 182, TOLMError::InvalidLandmarks5},
        // A centre that is not finite saturates and falls outside.
        {kNaN, 125, TOLMError::InvalidLandmarks5},  {125, kInf, TOLMError::InvalidLandmarks5},
        {-kInf, 125, TOLMError::InvalidLandmarks5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cx << ", " << c.cy);
        LogCapture log;
        tolm::GazeEstimation out;
        EXPECT_EQ(estimator->estimate(warp, at(c.cx, c.cy), out).getError(), c.expected);
        // Tested in both directions: the line must appear for a refused centre and be absent for
        // an accepted one.
        EXPECT_EQ(log.contains(kOutOfImage), c.expected != TOLMError::Ok);
    }
}

TEST_F(GazeEstimatorTest, ValidateGivesPerItemCodesAndValidationFailed) {
    auto estimator = make();
    const std::vector<tolm::Image> warps(3, uniform(100));
    const std::vector<tolm::Landmarks5> landmarks = {at(125, 125), at(30, 125), at(125, 125)};
    // Prefilled with Internal, so an Ok found below was written by validate. Face 2 comes after
    // the failing face 1 and still gets its code: with a result span the check runs to the end.
    std::vector<tolm::Result<TOLMError>> errors(3, TOLMError::Internal);
    EXPECT_EQ(estimator->validate(warps, landmarks, errors).getError(),
              TOLMError::ValidationFailed);
    EXPECT_EQ(errors[0].getError(), TOLMError::Ok);
    EXPECT_EQ(errors[1].getError(), TOLMError::InvalidLandmarks5);
    EXPECT_EQ(errors[2].getError(), TOLMError::Ok);

    // Without a result span the check stops at the first failing face.
    const std::vector<tolm::Landmarks5> twoOut = {at(30, 125), at(30, 125), at(125, 125)};
    // Faces 0 and 1 are both out, so a count of one line shows that face 1 was not looked at.
    LogCapture log;
    EXPECT_EQ(estimator->validate(warps, twoOut, {}).getError(), TOLMError::ValidationFailed);
    EXPECT_EQ(log.count(kOutOfImage), 1u);

    // Three warps against two landmark sets, then no items at all: both are span size errors, so
    // an empty batch does not count as success.
    EXPECT_EQ(estimator->validate(warps, tolm::Span<const tolm::Landmarks5>(landmarks.data(), 2),
                                  {})
                  .getError(),
              TOLMError::InvalidSpanSize);
    EXPECT_EQ(estimator->validate({}, {}, {}).getError(), TOLMError::InvalidSpanSize);
}

TEST_F(GazeEstimatorTest, OneRunPerCallWithTheStoredLaunchOptions) {
    nurlo::runtime::LaunchOptions options;
    // An easily recognised value: finding it in the recorded run shows that options given to
    // create are used by a later estimate.
    options.batchDivisionSize = 7;
    auto estimator = make(tolm::SensorType::Visible, options);
    // White makes face 0 scale to 255 / 255 = 1 before mean and deviation are applied; black for
    // face 1 makes the two outputs differ.
    const std::vector<tolm::Image> warps = {uniform(255), uniform(0)};
    const std::vector<tolm::Landmarks5> landmarks = {at(125, 125), at(100, 150)};
    std::vector<tolm::GazeEstimation> out(2);
    nurlo::testing::ScopedRecording recording;
    ASSERT_EQ(estimator->estimate(warps, landmarks, out).getError(), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].launchOptions.batchDivisionSize, 7);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->shape()[0], 2);
    EXPECT_EQ(input->shape()[1], 3);
    EXPECT_EQ(input->shape()[2], 128);
    EXPECT_EQ(input->shape()[3], 128);
    // Planar: channel c of face 0 is (1 - mean_c) / std_c.
    const float* x = static_cast<const float*>(input->buf(0));
    // A plane holds 128 * 128 = 16384 values, so channel c starts at c * 16384. White gives 0.515
    // / 0.229 = 2.249, 0.544 / 0.224 = 2.429 and 0.594 / 0.225 = 2.64, so interleaved or reordered
    // channels would miss these values.
    EXPECT_NEAR(x[0], (1.0f - 0.485f) / 0.229f, 1e-4f);
    EXPECT_NEAR(x[128 * 128], (1.0f - 0.456f) / 0.224f, 1e-4f);
    EXPECT_NEAR(x[2 * 128 * 128], (1.0f - 0.406f) / 0.225f, 1e-4f);
    EXPECT_NE(out[0].yaw, out[1].yaw) << "each face its own row";
}

TEST_F(GazeEstimatorTest, FailedRunsAndShortResultsGiveInternal) {
    const tolm::Image warp = uniform(100);
    {
        auto estimator = make();
        nurlo::testing::failNextRun(nurlo::Status::Error);
        LogCapture log;
        tolm::GazeEstimation out;
        EXPECT_EQ(estimator->estimate(warp, at(125, 125), out).getError(), TOLMError::Internal);
        EXPECT_TRUE(log.contains("[GazeEstimator] nurlo Runtime: Error"));
    }
    auto estimator =
        make(tolm::SensorType::Visible, {}, korvane_test::ContractVariant::FewValues);
    LogCapture log;
    // Starts from known values: yaw must still be 1 at the end, so a result too short to decode
    // does not overwrite it.
    tolm::GazeEstimation out{1.0f, 2.0f};
    EXPECT_EQ(estimator->estimate(warp, at(125, 125), out).getError(), TOLMError::Internal);
    EXPECT_TRUE(log.contains("[GazeEstimator] nurlo invalid result size!"));
    EXPECT_EQ(out.yaw, 1.0f);
}

}  // namespace
