/*
 * Runs the eye estimator end to end on small fixture plans kept in a temporary directory. A test
 * writes plan files, creates an estimator from that directory, feeds it painted warps, and then
 * checks the returned code, the output structures, and the recorded network runs or captured log
 * lines. The plans have to be on disk first, because creation opens them and fails when one it
 * needs is absent. Recordings start after creation, so they hold just the runs of the estimate
 * call. The started runtime is shared by the suite, while the directory belongs to one test.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Estimator/Eye/EyeEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::ContractVariant;
using korvane_test::LogCapture;
using tolm::Rect;
using tolm::TOLMError;
using tolm_internal::EyeEstimator;
using EyesRects = tolm::EyeCropper::EyesRects;

// The cropper's rectangles of eye points (100, 120) and (150, 120) on a
// colour warp.
constexpr EyesRects kEyes{{87, 109, 26, 21}, {137, 109, 26, 21}};

// The fill goes by the buffer's byte size rather than by pixel count, so the same helper serves
// the colour and the infrared format.
tolm::Image uniform(uint8_t value, tolm::Format format = tolm::Format::R8G8B8) {
    tolm::Image image(250, 250, format);
    std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
    return image;
}

// Assumes three bytes per pixel and rows without padding, and does not clip, so `r` has to lie
// inside the image. The first byte written for the left eye of kEyes is (109 * 250 + 87) * 3 =
// 82011.
void paint(tolm::Image& image, const Rect& r, uint8_t value) {
    uint8_t* data = static_cast<uint8_t*>(image.getData());
    for (int y = r.y; y < r.y + r.height; ++y)
        std::memset(data + (static_cast<size_t>(y) * image.getWidth() + r.x) * 3, value,
                    static_cast<size_t>(r.width) * 3);
}

// A bright warp whose two eye rectangles are `left` and `right`.
tolm::Image eyesOf(uint8_t left, uint8_t right, uint8_t around = 200) {
    // The background goes first, since it covers the whole buffer and would wipe out the eyes. The
    // two rectangles span x 87 to 112 and 137 to 162, so painting one leaves the other as it was.
    tolm::Image image = uniform(around);
    paint(image, kEyes.leftEye, left);
    paint(image, kEyes.rightEye, right);
    return image;
}

// Compares the raw bytes, so equality here is stricter than a float tolerance: two results match
// when they come from the same values through the same arithmetic. The state field is left out on
// purpose, because callers compare it separately.
bool sameLandmarks(const tolm::EyesEstimation::SingleEye& a,
                   const tolm::EyesEstimation::SingleEye& b) {
    return std::memcmp(&a.landmarks32, &b.landmarks32, sizeof a.landmarks32) == 0 &&
           std::memcmp(&a.landmarks6, &b.landmarks6, sizeof a.landmarks6) == 0;
}

class EyeEstimatorTest : public ::testing::Test {
protected:
    // Runs once for the suite, before the first plan is written or opened.
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // A fault that a test armed but did not use up would otherwise hit the first network run of
    // the next test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // Writes the two eyes plans and the status plan with one suffix and one variant. Calling it
    // again with another suffix adds files beside the earlier ones, which lets one directory serve
    // several device classes.
    void writePlans(const char* suffix = "cpu", ContractVariant variant = ContractVariant::Full) {
        korvane_test::writeContractPlan(dir_, tolm_plans::kEyesPlan, suffix, variant);
        korvane_test::writeContractPlan(dir_, tolm_plans::kEyesIRPlan, suffix, variant);
        korvane_test::writeContractPlan(dir_, tolm_plans::kEyeStatusPlan, suffix, variant);
    }

    // Creates a CPU estimator from whatever plans the test has written so far. The default
    // arguments are the usual case: a visible-light sensor and untouched launch options.
    tolm::IEyeEstimatorPtr make(bool useStatusPlan,
                                tolm::SensorType sensor = tolm::SensorType::Visible,
                                const nurlo::runtime::LaunchOptions& options = {}) {
        auto made = EyeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU, options,
                                         useStatusPlan, sensor);
        // Has to be EXPECT, because the ASSERT macros return without a value and this method
        // returns a pointer.
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    // Gives the full path as the estimator logs and records it: the name "eyes_estimation_nrlo8"
    // with the default suffix ends in "eyes_estimation_nrlo8_cpu.plan".
    std::string plan(const char* name, const char* suffix = "cpu") const {
        return dir_.file(std::string(name) + "_" + suffix + ".plan");
    }

    // A new fixture object is built for each test, so plans from one test cannot satisfy a
    // creation in another.
    korvane_test::TempDir dir_;
};

// Shows which plan files a configuration leads to by looking at the paths of the networks that
// ran, not at the settings. Plans for both suffixes are present throughout, so a wrong choice
// shows up as a wrong path and not as a failed creation.
TEST_F(EyeEstimatorTest, SensorAndStatusSettingPickThePlans) {
    writePlans();
    writePlans("gpu-mobile");
    const struct {
        const char* name;
        tolm::SensorType sensor;
        bool useStatusPlan;
        nurlo::DeviceClass deviceClass;
        std::vector<std::string> runs;  // the plans one call runs, in order
        tolm::Format format;
    } cases[] = {
        {"visible with status",
         tolm::SensorType::Visible,
         true,
         nurlo::DeviceClass::CPU,
         {plan("eyes_estimation_nrlo8"), plan("eye_status_estimation_nrlo")},
         tolm::Format::R8G8B8},
        {"visible alone",
         tolm::SensorType::Visible,
         false,
         nurlo::DeviceClass::CPU,
         {plan("eyes_estimation_nrlo8")},
         tolm::Format::R8G8B8},
        {"infrared never loads the status plan",
         tolm::SensorType::NIR,
         true,
         nurlo::DeviceClass::CPU,
         {plan("eyes_estimation_ir")},
         tolm::Format::IR_X8X8X8},
        {"mobile GPU keeps its plans",
         tolm::SensorType::Visible,
         true,
         nurlo::DeviceClass::GPU_MOBILE,
         {plan("eyes_estimation_nrlo8", "gpu-mobile"),
          plan("eye_status_estimation_nrlo", "gpu-mobile")},
         tolm::Format::R8G8B8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto made =
            EyeEstimator::create(dir_.path().c_str(), c.deviceClass, {}, c.useStatusPlan, c.sensor);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        // A single expected run means the status plan is not in use, and that is when the notice
        // has to appear. The infrared case belongs here too, although it asks for the status plan.
        EXPECT_EQ(log.contains("[EyeEstimator] without eye_status_estimation_nrlo*.plan"),
                  c.runs.size() == 1);
        EXPECT_FALSE(log.contains("GPU_MOBILE is not supported"));
        const tolm::Image warp = uniform(100, c.format);
        tolm::EyesEstimation out;
        nurlo::testing::ScopedRecording recording;
        ASSERT_EQ(made.value->estimate(warp, kEyes, out).getError(), TOLMError::Ok);
        const auto runs = recording.take();
        // Fatal on a mismatch, since the loop below indexes both lists with the same counter.
        ASSERT_EQ(runs.size(), c.runs.size());
        for (size_t r = 0; r < runs.size(); ++r) EXPECT_EQ(runs[r].planPath, c.runs[r]);
        // The other sensor's format is refused.
        const tolm::Format other =
            c.format == tolm::Format::R8G8B8 ? tolm::Format::IR_X8X8X8 : tolm::Format::R8G8B8;
        // The single-image call reports the reason itself. The span call below, given the same
        // image in a batch of one, reports the general ValidationFailed instead, so callers of the
        // two overloads see different codes.
        EXPECT_EQ(made.value->estimate(uniform(100, other), kEyes, out).getError(),
                  TOLMError::InvalidImageFormat);
        const tolm::Image wrong[] = {uniform(100, other)};
        EXPECT_EQ(made.value
                      ->estimate(wrong, tolm::Span<const EyesRects>(&kEyes, 1),
                                 tolm::Span<tolm::EyesEstimation>(&out, 1))
                      .getError(),
                  TOLMError::ValidationFailed);
    }
}

TEST_F(EyeEstimatorTest, CreationFailures) {
    // The only file in the directory for this whole test. The blocks below fail or succeed
    // according to whether they need the status plan or the infrared plan as well.
    korvane_test::writeContractPlan(dir_, tolm_plans::kEyesPlan, "cpu");
    {
        // No status plan: no fallback to the eyes plan alone.
        LogCapture log;
        auto made = EyeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, true,
                                         tolm::SensorType::Visible);
        EXPECT_EQ(made.getError(), TOLMError::ModelNotLoaded);
        EXPECT_FALSE(made.value);
        EXPECT_TRUE(log.contains("[EyeEstimator] failed to open plan " +
                                 plan("eye_status_estimation_nrlo")));
        // The eyes plan did load before the status plan failed, and creation still returns no
        // estimator.
        EXPECT_TRUE(log.contains("[EyeEstimator] model loaded: " + plan("eyes_estimation_nrlo8")));
    }
    {
        LogCapture log;
        // The value 2 is outside the sensor types the estimator accepts. It is refused as a
        // configuration error, with the number in the log, and not as a plan that could not be
        // found.
        auto made = EyeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, true,
                                         static_cast<tolm::SensorType>(2));
        EXPECT_EQ(made.getError(), TOLMError::InvalidConfig);
        EXPECT_FALSE(made.value);
        EXPECT_TRUE(log.contains("[EyeEstimator] unrecognized recognition mode 2"));
    }
    {
        // The line about the status plan follows the eyes plan's load: a
        // creation whose eyes plan fails does not print it.
        LogCapture log;
        auto made = EyeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, false,
                                         tolm::SensorType::NIR);
        EXPECT_EQ(made.getError(), TOLMError::ModelNotLoaded);
        EXPECT_FALSE(log.contains("[EyeEstimator] without eye_status_estimation_nrlo*.plan"));
    }
    {
        LogCapture log;
        auto made = EyeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, false,
                                         tolm::SensorType::Visible);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        const std::vector<std::string> lines = log.messages();
        // Gives the index of the first log line containing the text, or lines.size() when there is
        // none, so an absent line sorts after the present ones.
        const auto at = [&](const std::string& text) {
            return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                       return l.find(text) != std::string::npos;
                   }) - lines.begin();
        };
        const auto loaded = at("[EyeEstimator] model loaded: " + plan("eyes_estimation_nrlo8"));
        const auto without = at("[EyeEstimator] without eye_status_estimation_nrlo*.plan");
        // Checking `without` against the size is enough for both lines: if the load line were
        // absent its index would equal the size, and the comparison below would fail.
        ASSERT_LT(without, static_cast<std::ptrdiff_t>(lines.size()));
        EXPECT_LT(loaded, without);
    }
    {
        LogCapture log;
        auto made = EyeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, false,
                                         tolm::SensorType::NIR);
        // The visible plan on disk is no substitute for the infrared one, and the log names the
        // exact path that was tried.
        EXPECT_EQ(made.getError(), TOLMError::ModelNotLoaded);
        EXPECT_TRUE(
            log.contains("[EyeEstimator] failed to open plan " + plan("eyes_estimation_ir")));
    }
}

// Two images with two eyes each have to become one batch of four per network, not four launches.
// The four crops carry different grey values, so their order in the batch can be read back from
// the input tensor.
TEST_F(EyeEstimatorTest, OneBatchPerNetworkInEyeOrderWithDefaultLaunchOptions) {
    writePlans();
    nurlo::runtime::LaunchOptions options;
    // Both values differ from those expected in the recorded runs, so the checks below can tell
    // options given at creation from the defaults used for a launch.
    options.batchDivisionSize = 7;
    options.concurrentLaunchOnCpu = false;
    auto estimator = make(true, tolm::SensorType::Visible, options);
    const std::vector<tolm::Image> warps = {eyesOf(10, 40), eyesOf(70, 100)};
    const std::vector<EyesRects> eyes(2, kEyes);
    std::vector<tolm::EyesEstimation> out(2);
    nurlo::testing::ScopedRecording recording;
    ASSERT_EQ(estimator->estimate(warps, eyes, out).getError(), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 2u) << "the eyes plan, then the status plan, each once";
    for (const auto& run : runs) {
        EXPECT_EQ(run.launchOptions.batchDivisionSize, 0);
        EXPECT_EQ(run.launchOptions.deviceId, -1);
        EXPECT_TRUE(run.launchOptions.concurrentLaunchOnCpu);
    }
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    // The rank is settled before the dimensions are read by index.
    ASSERT_EQ(input->shape().rank(), 4);
    EXPECT_EQ(input->shape()[0], 4);
    EXPECT_EQ(input->shape()[1], 3);
    EXPECT_EQ(input->shape()[2], 64);
    EXPECT_EQ(input->shape()[3], 64);
    // Image 0 left, image 0 right, image 1 left, image 1 right; x / 255.
    const float* x = static_cast<const float*>(input->buf(0));
    const float expected[] = {10, 40, 70, 100};
    // Reads the middle pixel, row 32 and column 32, of each colour plane, well away from the
    // crop's edges. Crop 1, plane 2 starts at (1 * 3 + 2) * 4096 = 20480, and its middle lies 2080
    // further on; 40 / 255 is about 0.157 there.
    for (int c = 0; c < 4; ++c)
        for (int plane = 0; plane < 3; ++plane)
            EXPECT_FLOAT_EQ(x[(c * 3 + plane) * 64 * 64 + 64 * 32 + 32], expected[c] / 255.0f)
                << "crop " << c << " plane " << plane;
    // The status plan gets the same four eyes in one batch.
    EXPECT_EQ(runs[1].input("data")->shape()[0], 4);
}

// Runs the same warp with and without the status plan. The states have to differ and the landmarks
// have to be identical, which separates what the second network overwrites from what it must leave
// alone.
TEST_F(EyeEstimatorTest, LandmarksInImageCoordinatesAndStatusPlanReplacesStatesOnly) {
    writePlans();
    auto alone = make(false);
    auto withStatus = make(true);
    // Black eyes give equal state scores (state 0) from the eyes plan; the
    // status plan's larger squares reach the bright skin (state 2).
    const tolm::Image warp = eyesOf(0, 0);
    tolm::EyesEstimation first, second;
    ASSERT_EQ(alone->estimate(warp, kEyes, first).getError(), TOLMError::Ok);
    ASSERT_EQ(withStatus->estimate(warp, kEyes, second).getError(), TOLMError::Ok);
    EXPECT_EQ(first.leftEye.state, 0);
    EXPECT_EQ(first.rightEye.state, 0);
    EXPECT_EQ(second.leftEye.state, 2);
    EXPECT_EQ(second.rightEye.state, 2);
    EXPECT_TRUE(sameLandmarks(first.leftEye, second.leftEye));
    EXPECT_TRUE(sameLandmarks(first.rightEye, second.rightEye));
    // The fixture's landmark values on a black crop are 0.01 (output 1) and
    // 0.02 (output 2): points just inside each rectangle's corner.
    const struct {
        // A reference, so the table reads the results in `first`; it has to be declared after the
        // estimate calls have filled them.
        const tolm::EyesEstimation::SingleEye& eye;
        Rect rect;
    } eyes[] = {{first.leftEye, kEyes.leftEye}, {first.rightEye, kEyes.rightEye}};
    for (const auto& e : eyes) {
        // For the left eye, x is 87 + 26 * 0.01 = 87.26 and y is 109 + 21 * 0.01 = 109.21. Width
        // scales x and height scales y, so mixing up the two would show.
        EXPECT_FLOAT_EQ(e.eye.landmarks32.landmarks[0].x, e.rect.x + e.rect.width * 0.01f);
        EXPECT_FLOAT_EQ(e.eye.landmarks32.landmarks[0].y, e.rect.y + e.rect.height * 0.01f);
        // The last of the six points, taken from the other output: 87 + 26 * 0.02 = 87.52 for the
        // left eye. Reading the end of the array also covers the length of the copy.
        EXPECT_FLOAT_EQ(e.eye.landmarks6.landmarks[5].x, e.rect.x + e.rect.width * 0.02f);
        EXPECT_FLOAT_EQ(e.eye.landmarks6.landmarks[5].y, e.rect.y + e.rect.height * 0.02f);
    }
}

TEST_F(EyeEstimatorTest, DegenerateBigSquareFailsTheStatusStepAndKeepsTheFullResults) {
    writePlans();
    auto estimator = make(true);
    // A rectangle of width 1 at x 0 passes validation; its big square does not.
    const EyesRects eyes{{0, 100, 1, 10}, kEyes.rightEye};
    tolm::EyesEstimation out;
    // Gives the structure a known pattern that is neither state 2 nor a coordinate between 0 and
    // 1, so the checks at the end prove that the fields were written during the failed call.
    std::memset(static_cast<void*>(&out), 0x5A, sizeof out);
    LogCapture log;
    nurlo::testing::ScopedRecording recording;
    // The error comes back even though the outputs hold usable values, so a caller cannot take
    // filled outputs as a sign of success.
    EXPECT_EQ(estimator->estimate(uniform(100), eyes, out).getError(), TOLMError::InvalidRect);
    EXPECT_EQ(recording.take().size(), 1u) << "the status plan never ran";
    EXPECT_TRUE(log.contains("Failed to get proper crop coords"));
    EXPECT_TRUE(log.contains("Failed to get proper crop roi"));
    // Written by the eyes plan (state 2 for a mid-grey crop) and kept.
    EXPECT_EQ(out.leftEye.state, 2);
    EXPECT_EQ(out.rightEye.state, 2);
    // The left rectangle starts at x 0 and is 1 wide, so a landmark inside the crop falls between
    // 0 and 1 in image coordinates.
    EXPECT_GE(out.leftEye.landmarks32.landmarks[0].x, 0.0f);
    EXPECT_LE(out.leftEye.landmarks32.landmarks[0].x, 1.0f);
}

// Sizes are checked before items. A batch hides the reason behind ValidationFailed, while a single
// call and the error span of validate give it per item.
TEST_F(EyeEstimatorTest, SpanAndItemChecks) {
    writePlans();
    auto estimator = make(false);
    const EyesRects bad{{0, 0, 0, 0}, kEyes.rightEye};
    const std::vector<tolm::Image> warps(2, uniform(100));
    const std::vector<EyesRects> eyes = {kEyes, bad};
    tolm::EyesEstimation slot;
    {
        // Two images and one slot: the spans fail before any item.
        LogCapture log;
        EXPECT_EQ(
            estimator->estimate(warps, eyes, tolm::Span<tolm::EyesEstimation>(&slot, 1)).getError(),
            TOLMError::InvalidSpanSize);
        EXPECT_TRUE(log.contains("[EyeEstimator] Input spans must be of the same size!"));
        // The second rectangle is bad, so silence about rectangles shows that no item was looked
        // at.
        EXPECT_FALSE(log.contains("Rect"));
    }
    std::vector<tolm::EyesEstimation> out(2);
    EXPECT_EQ(
        estimator->estimate(warps, tolm::Span<const EyesRects>(eyes.data(), 1), out).getError(),
        TOLMError::InvalidSpanSize);
    EXPECT_EQ(estimator->estimate(warps, eyes, out).getError(), TOLMError::ValidationFailed);
    EXPECT_EQ(estimator->estimate(warps[0], bad, slot).getError(), TOLMError::InvalidRect);

    // Preset to a code that neither item should get, so the Ok read back for item 0 must have been
    // written by validate.
    std::vector<tolm::Result<TOLMError>> errors(2, TOLMError::Internal);
    EXPECT_EQ(estimator->validate(warps, eyes, errors).getError(), TOLMError::ValidationFailed);
    EXPECT_EQ(errors[0].getError(), TOLMError::Ok);
    EXPECT_EQ(errors[1].getError(), TOLMError::InvalidRect);
    // Empty spans agree in size but are still refused.
    EXPECT_EQ(estimator->validate({}, {}, {}).getError(), TOLMError::InvalidSpanSize);
}

// Creation accepts these plans; the mismatch comes out when the outputs of a run are checked, and
// is reported as Internal and not as a fault in the caller's input.
TEST_F(EyeEstimatorTest, ResultsThatAreNotTheContractAreInternal) {
    // The eyes plan with two outputs, then one whose last output is a value
    // per crop short; the status plan with a second output.
    tolm_plans::PlanContract twoOutputs = tolm_plans::kEyesPlan;
    twoOutputs.outputCount = 2;
    tolm_plans::PlanContract statusTwo = tolm_plans::kEyeStatusPlan;
    statusTwo.outputCount = 2;
    statusTwo.outputs[1] = {"extra", 1, 0.0f, 1.0f};
    const struct {
        const char* name;
        tolm_plans::PlanContract eyes, status;
        ContractVariant variant;
        bool useStatusPlan;
    } cases[] = {
        {"two outputs", twoOutputs, tolm_plans::kEyeStatusPlan, ContractVariant::Full, false},
        {"short landmarks", tolm_plans::kEyesPlan, tolm_plans::kEyeStatusPlan,
         ContractVariant::FewValues, false},
        {"status plan with two outputs", tolm_plans::kEyesPlan, statusTwo, ContractVariant::Full,
         true},
        {"one row for all crops", tolm_plans::kEyesPlan, tolm_plans::kEyeStatusPlan,
         ContractVariant::OneRow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are rewritten for each case under the same names, so the estimator has to be
        // created after this and not shared between cases.
        korvane_test::writeContractPlan(dir_, c.eyes, "cpu", c.variant);
        korvane_test::writeContractPlan(dir_, c.status, "cpu", c.variant);
        auto estimator = make(c.useStatusPlan);
        ASSERT_TRUE(estimator);
        tolm::EyesEstimation out;
        LogCapture log;
        EXPECT_EQ(estimator->estimate(uniform(100), kEyes, out).getError(), TOLMError::Internal);
        EXPECT_TRUE(log.contains("Output is of unexpected size"));
    }
}

TEST_F(EyeEstimatorTest, RuntimeFailuresAreInternal) {
    writePlans();
    auto estimator = make(true);
    tolm::EyesEstimation out;
    // Armed after creation, so it strikes the first run inside estimate, which is the eyes plan.
    // The status is injected and needs no matching device; it is there to show that the runtime's
    // text reaches the log.
    nurlo::testing::failNextRun(nurlo::Status::CUDAError);
    LogCapture log;
    EXPECT_EQ(estimator->estimate(uniform(100), kEyes, out).getError(), TOLMError::Internal);
    EXPECT_TRUE(log.contains("[EyeEstimator] nurlo Runtime: CUDA Error"));
}

}  // namespace
