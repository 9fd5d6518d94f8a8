// The head pose facade: its two modes, the span estimate's checks and the
// image mode's input and output on fixture plans.
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>
#include <onnx_writer/OnnxWriter.h>
#include <sample_face/FaceLayout68.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Crop/Cropper.h"
#include "Estimator/HeadPose/HeadPoseEstimator.h"
#include "Estimator/HeadPose/HeadPoseImageCrop.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::detection;
using korvane_test::LogCapture;
using korvane_test::TempDir;
using tolm::HeadPoseEstimation;
using tolm::TOLMError;
using tolm_internal::HeadPoseEstimator;

// The two lines are compared whole, so any change to the logged text must be made here too.
constexpr const char* kEnableLandmarks =
    "[HeadPoseEstimator] enable useEstimationByLandmarks in korvane.conf file!";
constexpr const char* kEnableImage =
    "[HeadPoseEstimator] enable useEstimationByImage in korvane.conf file!";

// An image whose pixel (x, y) holds (x + 2y + 7c) mod 256 in channel c.
tolm::Image pattern(int width, int height) {
    // The buffer is filled as packed rows of three bytes per pixel, without padding. Pixel (10,
    // 20) holds 10 + 40 + 7 = 57 in channel 1.
    tolm::Image image(width, height, tolm::Format::R8G8B8);
    uint8_t* p = static_cast<uint8_t*>(image.getData());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                p[(static_cast<size_t>(y) * width + x) * 3 + c] =
                    static_cast<uint8_t>((x + 2 * y + 7 * c) % 256);
    return image;
}

// The sample model's frontal face.
tolm::Landmarks68 frontalLandmarks() {
    // All x values come before all y values in the layout, hence the offset of 68.
    const std::array<float, 136> layout = sample_face::faceLayout68();
    tolm::Landmarks68 l;
    for (int i = 0; i < 68; ++i)
        l.landmarks[i] = {50.f + 200.f * layout[i], 30.f + 200.f * layout[68 + i]};
    return l;
}

// An angle plan whose output row is `angles` for every item.
void writeConstantPlan(const TempDir& dir, const std::array<float, 3>& angles) {
    // The input is averaged per channel and then multiplied by zero weights, so only the bias is
    // left: each row is 0 * mean + angles. The free first dimension N lets one plan serve any
    // number of faces.
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 3, 48, 48});
    m.node("GlobalAveragePool", {"data"}, {"gap"});
    m.node("Flatten", {"gap"}, {"flat"}).attr("axis", 1);
    m.initializer("w", {3, 3}, std::vector<float>(9, 0.0f));
    m.initializer("b", {3}, {angles[0], angles[1], angles[2]});
    m.node("Gemm", {"flat", "w", "b"}, {"angles"}).attr("transB", 1);
    m.output("angles", onnx_writer::kFloat, {"N", 3});
    // The name must be the one that the estimator opens for the CPU. A failed assertion only
    // leaves this helper, not the calling test, which then stops when it finds no estimator.
    ASSERT_TRUE(m.save(dir.file("angle_estimation_nrlo_cpu.plan")));
}

// Shares one runtime among all tests of the suite and builds estimators through the same factory
// that callers use. Tests either point it at the sample data directory or let it write a small
// plan with known output into a directory of their own.
class HeadPoseEstimatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // Faults are global state of the runtime, so they are reset after each test to keep one test
    // from affecting the next.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // The factory returns the interface type, and the cast down gives the tests the concrete
    // class. A failed create is recorded but does not stop the test, so callers must assert the
    // result before using it.
    static tolm::Ref<HeadPoseEstimator> make(const std::string& dir, bool byLandmarks,
                                             bool byImage) {
        auto made = HeadPoseEstimator::create(dir.c_str(), nurlo::DeviceClass::CPU, {},
                                              byLandmarks, byImage);
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return tolm::Ref<HeadPoseEstimator>(static_cast<HeadPoseEstimator*>(made.value.get()));
    }
    // The image mode alone, on a plan whose output row is `angles`.
    tolm::Ref<HeadPoseEstimator> onConstantPlan(const std::array<float, 3>& angles) {
        // The plan has to be on disk before the estimator is created. The landmarks mode stays off
        // because this directory holds no shape model, and with that mode on the create would
        // fail.
        writeConstantPlan(plans_, angles);
        return make(plans_.path(), false, true);
    }

    // A new fixture object is made for each test, so each test has its own directory, which lasts
    // until the test ends.
    TempDir plans_;
};

// Each mode answers only when switched on; a mode that is off names its
// setting. Both off still creates.
TEST_F(HeadPoseEstimatorTest, ModesAnswerOnlyWhenSwitchedOn) {
    const struct {
        bool byLandmarks, byImage;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    const tolm::Image image = pattern(320, 240);
    const tolm::Detection face = detection(100, 60, 120, 140, 320, 240);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "landmarks " << c.byLandmarks << ", image " << c.byImage);
        const auto estimator = make(KORVANE_SAMPLE_DATA_DIR, c.byLandmarks, c.byImage);
        ASSERT_TRUE(estimator);
        const tolm::IHeadPoseEstimator& e = *estimator;
        // A mode that is on must log nothing, and one that is off logs exactly one line. The codes
        // differ as well: landmarks switched off gives Internal, the image mode switched off gives
        // ModuleNotInitialized.
        const std::vector<std::string> landmarksLog =
            c.byLandmarks ? std::vector<std::string>{} : std::vector<std::string>{kEnableLandmarks};
        const std::vector<std::string> imageLog =
            c.byImage ? std::vector<std::string>{} : std::vector<std::string>{kEnableImage};
        const TOLMError imageCode = c.byImage ? TOLMError::Ok : TOLMError::ModuleNotInitialized;

        // One capture serves all calls of a case. Each comparison below expects only the lines
        // logged since the previous messages() call, so none of these reads can be dropped without
        // upsetting the next one.
        LogCapture capture(1);
        HeadPoseEstimation out{1.f, 2.f, 3.f};
        EXPECT_EQ(e.estimate(frontalLandmarks(), out).getError(),
                  c.byLandmarks ? TOLMError::Ok : TOLMError::Internal);
        EXPECT_EQ(capture.messages(), landmarksLog);
        if (c.byLandmarks) {
            EXPECT_NEAR(out.yaw, 0.f, 0.05f);
        }

        // The landmark call may have written the output, so it is set back before the image call
        // is judged.
        out = {1.f, 2.f, 3.f};
        EXPECT_EQ(e.estimate(image, face, out).getError(), imageCode);
        EXPECT_EQ(capture.messages(), imageLog);
        // The pitch keeps its exact start value of 1 when the mode is off. With the mode on, the
        // check relies on the network not answering exactly 1.
        EXPECT_EQ(out.pitch == 1.f, !c.byImage) << "written only on Ok";

        // The span form must give the same code and the same single line as the single form, not
        // one line per face.
        std::vector<HeadPoseEstimation> two(2, {1.f, 2.f, 3.f});
        const std::vector<tolm::Image> images(2, image);
        const std::vector<tolm::Detection> faces(2, face);
        EXPECT_EQ(e.estimate(images, faces, two).getError(), imageCode);
        EXPECT_EQ(capture.messages(), imageLog);

        // The asynchronous form returns its poses inside the result instead of filling a span, so
        // a refusal shows as an empty vector.
        auto async = estimator->estimateAsync(images, faces).get();
        EXPECT_EQ(async.getError(), imageCode);
        EXPECT_EQ(async.value.size(), c.byImage ? 2u : 0u);
        EXPECT_EQ(capture.messages(), imageLog);

        // Validation comes before the mode's check.
        EXPECT_EQ(e.estimate(tolm::Image(320, 240, tolm::Format::R8), face, out).getError(),
                  TOLMError::InvalidImageFormat);
    }
}

// A failed create gives no object: the device check first, then the model
// file, then the plan (its own failures are the contract suite's).
TEST_F(HeadPoseEstimatorTest, CreateFailsAtTheFirstMissingPart) {
    // Each directory holds just one of the two needed parts, so each of these cases fails at
    // exactly one known place.
    TempDir planOnly;
    writeConstantPlan(planOnly, {1.f, 2.f, 3.f});
    TempDir modelOnly;
    std::filesystem::copy_file(std::string(KORVANE_SAMPLE_DATA_DIR) + "/pdmcfg.bin",
                               modelOnly.file("pdmcfg.bin"));
    nurlo::runtime::LaunchOptions forbidden;
    // The allowed range ends at 15, so 16 is the first value above it. The case uses the complete
    // sample directory, which leaves the device number as the reason for the refusal.
    forbidden.deviceId = 16;
    const struct {
        const char* name;
        std::string dir;
        nurlo::DeviceClass deviceClass;
        nurlo::runtime::LaunchOptions options;
        TOLMError code;
        std::string line;
    } cases[] = {
        {"ForbiddenGpu", KORVANE_SAMPLE_DATA_DIR, nurlo::DeviceClass::GPU, forbidden,
         TOLMError::InvalidInput,
         "[HeadPoseEstimator] - The value '16' is forbidden! Available values for GpuDevice are "
         "in the range [-1, 15]."},
        {"NoModelFile", planOnly.path(), nurlo::DeviceClass::CPU, {}, TOLMError::ModelNotLoaded,
         "[HeadPoseEstimator] Failed to load pdm data from " + planOnly.path()},
        // The loaded landmarks part goes with the half-built object.
        {"ModelButNoPlan", modelOnly.path(), nurlo::DeviceClass::CPU, {},
         TOLMError::ModelNotLoaded,
         "[HeadPoseEstimator] failed to open plan " +
             modelOnly.file("angle_estimation_nrlo_cpu.plan")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture(1);
        // Both modes are on, so the shape model and the plan are both required.
        auto made =
            HeadPoseEstimator::create(c.dir.c_str(), c.deviceClass, c.options, true, true);
        EXPECT_EQ(made.getError(), c.code);
        EXPECT_FALSE(made.value);
        const std::vector<std::string> lines = capture.messages();
        ASSERT_FALSE(lines.empty());
        // Only the last line is compared, since a deeper layer may log first. Without a model
        // file, for example, the loader reports the directory before the estimator adds its own
        // line.
        EXPECT_EQ(lines.back(), c.line);
    }
}

// Both span lines, then InvalidSpanSize; nothing is written.
TEST_F(HeadPoseEstimatorTest, SpanSizesAreCheckedBeforeAnyWork) {
    const auto estimator = make(KORVANE_SAMPLE_DATA_DIR, false, true);
    ASSERT_TRUE(estimator);
    // The detection span has three entries in both cases; the cases shorten only the image and
    // output spans. In the first case three outputs match the three detections but are still
    // refused, so the output size is measured against the two images. In the second, the empty
    // image span is reported rather than the mismatch of 0 and 3.
    const std::vector<tolm::Image> images(2, pattern(320, 240));
    const std::vector<tolm::Detection> faces(3, detection(100, 60, 120, 140, 320, 240));
    const struct {
        const char* name;
        uint32_t images, outputs;
        const char* first;
    } cases[] = {
        {"TwoImagesThreeSlots", 2, 3, "[HeadPoseEstimator] Input spans must be of the same size!"},
        {"NoImages", 0, 0, "[HeadPoseEstimator] one of the input spans was empty!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HeadPoseEstimation> out(3, {1.f, 2.f, 3.f});
        LogCapture capture(1);
        // The recording collects network runs. Finding it empty afterwards shows that the sizes
        // were refused before any inference.
        nurlo::testing::ScopedRecording recording;
        EXPECT_EQ(estimator
                      ->estimate(tolm::Span<const tolm::Image>(images.data(), c.images), faces,
                                 tolm::Span<HeadPoseEstimation>(out.data(), c.outputs))
                      .getError(),
                  TOLMError::InvalidSpanSize);
        EXPECT_EQ(capture.messages(),
                  (std::vector<std::string>{c.first, "[HeadPoseEstimator] Invalid out span size!"}));
        EXPECT_TRUE(recording.take().empty());
        // The whole vector is checked, including slots that lie outside the span passed in.
        for (const HeadPoseEstimation& o : out) EXPECT_EQ(o.pitch, 1.f);
    }
}

// A network that returns (10, 20, 30) gives pitch 20, yaw 10, roll 30 for
// every face, as it is.
TEST_F(HeadPoseEstimatorTest, OutputOrderIsYawPitchRoll) {
    const auto estimator = onConstantPlan({10.f, 20.f, 30.f});
    ASSERT_TRUE(estimator);
    // Images of different sizes and faces of different shapes must not matter here, because the
    // plan ignores its input. The results are exact for the same reason: 0 * mean + 10 is 10.
    const std::vector<tolm::Image> images = {pattern(320, 240), pattern(200, 300)};
    const std::vector<tolm::Detection> faces = {detection(100, 60, 120, 140, 320, 240),
                                                detection(20, 30, 90, 60, 200, 300)};
    std::vector<HeadPoseEstimation> out(2);
    ASSERT_EQ(estimator->estimate(images, faces, out).getError(), TOLMError::Ok);
    for (const HeadPoseEstimation& o : out) {
        EXPECT_EQ(o.pitch, 20.f);
        EXPECT_EQ(o.yaw, 10.f);
        EXPECT_EQ(o.roll, 30.f);
    }
}

// The network sees the central 48x48 (offset 5, 5) of each face's 58x58
// crop, as (x - 127.5) / 255, all faces in one run.
TEST_F(HeadPoseEstimatorTest, BindsTheCentralCropNormalised) {
    const auto estimator = onConstantPlan({1.f, 2.f, 3.f});
    ASSERT_TRUE(estimator);
    const std::vector<tolm::Image> images = {pattern(320, 240), pattern(640, 480)};
    const std::vector<tolm::Detection> faces = {detection(100, 60, 120, 140, 320, 240),
                                                detection(10, 20, 100, 60, 640, 480)};
    // The reference crops use the same description function as the estimator. The last argument
    // ties crop i to image i, so a mix-up of the images would show in the pixels.
    std::vector<tolm_internal::CropDesc> crops;
    for (uint32_t i = 0; i < 2; ++i)
        crops.push_back(tolm_internal::headPoseCropDesc(faces[i], images[i].getWidth(),
                                                        images[i].getHeight(), i));
    // The crop must stay alive as long as the raw pointer below is read, since that points into
    // its tensor.
    const tolm_internal::Crop first =
        tolm_internal::Cropper::get(nurlo::DeviceClass::CPU)
            .padCropResizeAsync(images, crops, std::nullopt, nullptr, -1)
            .get();
    const float* raw = static_cast<const float*>(first.tensor.buf(0));

    // Recording starts after the reference crop, so that it holds only what the estimator does.
    nurlo::testing::ScopedRecording recording;
    std::vector<HeadPoseEstimation> out(2);
    ASSERT_EQ(estimator->estimate(images, faces, out).getError(), TOLMError::Ok);
    const auto runs = recording.take();
    // Two faces must share one run with a batch of two, not cause two runs.
    ASSERT_EQ(runs.size(), 1u);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(input->shape().rank(), 4u);
    EXPECT_EQ(input->shape()[0], 2);
    EXPECT_EQ(input->shape()[1], 3);
    EXPECT_EQ(input->shape()[2], 48);
    EXPECT_EQ(input->shape()[3], 48);
    const float* bound = static_cast<const float*>(input->buf(0));
    for (int item = 0; item < 2; ++item)
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 48; ++x) {
                    // Both buffers are laid out as item, channel, row, column. The margin of 5 is
                    // (58 - 48) / 2. For item 1, channel 0 and pixel (0, 0) the source index is (3
                    // * 58 + 5) * 58 + 5 = 10387 and the bound index is 3 * 48 * 48 = 6912. The
                    // scaling maps 0 to -0.5 and 255 to 0.5.
                    const float source = raw[((item * 3 + c) * 58 + y + 5) * 58 + x + 5];
                    const float value = bound[((item * 3 + c) * 48 + y) * 48 + x];
                    ASSERT_NEAR(value, (source - 127.5f) / 255.f, 1e-6f)
                        << item << " " << c << " " << y << " " << x;
                }
}

// estimateAsync validates nothing: a detection whose clip is empty crops the
// 1x1 square at the origin, and a detection span shorter than the images is
// refused without being read past.
TEST_F(HeadPoseEstimatorTest, EstimateAsyncTakesWhatItIsGiven) {
    const auto estimator = onConstantPlan({1.f, 2.f, 3.f});
    ASSERT_TRUE(estimator);
    const std::vector<tolm::Image> images(2, pattern(64, 64));
    // The box starts at (100, 100), beyond the 64x64 image, so nothing of it is left after
    // clipping.
    const std::vector<tolm::Detection> outside = {detection(100, 100, 20, 20, 64, 64)};

    nurlo::testing::ScopedRecording recording;
    // The span covers only the first image, so that the counts match and the call gets as far as
    // the crop.
    auto one = estimator->estimateAsync(tolm::Span<const tolm::Image>(images.data(), 1), outside)
                   .get();
    ASSERT_EQ(one.getError(), TOLMError::Ok);
    ASSERT_EQ(one.value.size(), 1u);
    // The plan answers (1, 2, 3) and pitch is the second column.
    EXPECT_EQ(one.value[0].pitch, 2.f);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    const float* bound = static_cast<const float*>(runs[0].input("data")->buf(0));
    // A single source pixel is stretched over the whole input, so the first and the last element
    // of a channel must agree. For channel 1 both are (7 - 127.5) / 255, about -0.4725.
    for (int c = 0; c < 3; ++c) {
        // Pixel (0, 0) of channel c is 7c everywhere in the crop.
        const float expected = (7.f * c - 127.5f) / 255.f;
        EXPECT_NEAR(bound[c * 48 * 48], expected, 1e-6f);
        EXPECT_NEAR(bound[c * 48 * 48 + 47 * 48 + 47], expected, 1e-6f);
    }

    // Now there are two images but still one detection.
    auto shorter = estimator->estimateAsync(images, outside).get();
    EXPECT_EQ(shorter.getError(), TOLMError::InvalidSpanSize);
    EXPECT_TRUE(shorter.value.empty());
    // The first run was already taken out above, so an empty recording means that the refused call
    // started none.
    EXPECT_TRUE(recording.take().empty());
}

}  // namespace
