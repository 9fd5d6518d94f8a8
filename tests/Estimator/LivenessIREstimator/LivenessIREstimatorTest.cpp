/*
 * Checks the single-image infrared liveness estimator with a plan whose answer can be worked out
 * from its input: the largest value of each standardised face plus 0.25. Tests write that plan,
 * create an estimator and pass in synthetic 250x250 warps, then compare the scores with the
 * recorded network input, so preprocessing and decoding can be judged apart. The plan file has to
 * exist before creation. Records preset to -7 show whether a refused or failed call wrote
 * anything.
 */
#include "Estimator/LivenessIREstimator/LivenessIREstimator.h"

#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>
#include <onnx_writer/OnnxWriter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Estimator/Frame/ContractPlans.h"
#include "Image/ImageCv.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::IREstimation;
using tolm::TOLMError;

// A 250x250 warp of `format` whose pixel (x, y) has every channel
// `value(x, y)`.
template <typename Value>
tolm::Image warp(tolm::Format format, Value value, int width = 250, int height = 250) {
    // Only one-byte and three-byte pixels are handled: R8 has one channel and the other formats
    // are taken to have three. Rows are addressed without padding, so pixel (x, y) starts at byte
    // (y * width + x) * channels.
    tolm::Image image(width, height, format);
    const int channels = format == tolm::Format::R8 ? 1 : 3;
    auto* pixels = static_cast<uint8_t*>(image.getData());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::memset(pixels + (y * width + x) * channels, value(x, y), channels);
    return image;
}

// Grey warps whose centres differ in their share of bright pixels: the first
// `bright` rows of the warp's centre are 200, the rest 40.
tolm::Image striped(int brightRows) {
    // The centre crop is 160 pixels wide and starts at row (250 - 160) / 2 = 45, so brightRows
    // counts rows inside the crop. With a bright share p the standardised maximum is about sqrt((1
    // - p) / p): roughly 3.9 for 10 rows, 1.7 for 40 and 1 for 80.
    return warp(tolm::Format::R8, [=](int, int y) { return y < 45 + brightRows ? 200 : 40; });
}

// A plan whose output row i is (max_i / 2, max_i + 0.25), max_i the largest
// input value of face i: standardised faces of different layouts give
// different rows.
void writeMaxPlan(const korvane_test::TempDir& dir, const char* name) {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 1, 112, 112});
    m.node("GlobalMaxPool", {"data"}, {"pool"});
    m.node("Flatten", {"pool"}, {"flat"}).attr("axis", 1);
    // The two columns differ for any maximum that is not negative, for example (0.5, 1.25) for a
    // maximum of 1, so reading the wrong element of a row shows up in the score.
    m.initializer("w", {2, 1}, {0.5f, 1.0f});
    m.initializer("b", {2}, {0.0f, 0.25f});
    m.node("Gemm", {"flat", "w", "b"}, {"scores"}).attr("transB", 1);
    m.output("scores", onnx_writer::kFloat, {"N", 2});
    // A fatal failure here leaves only this helper, not the test that called it. That test would
    // then fail when it creates the estimator.
    ASSERT_TRUE(m.save(dir.file(std::string(name) + "_cpu.plan")));
}

class LivenessIREstimatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // Clears injected faults after each test, so that one left unused cannot hit a later test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // The default name selects ir_liveness_universal_cpu.plan in the fixture's directory. A test
    // must write that file first, as creation opens it.
    tolm::ILivenessIREstimatorPtr make(float threshold = 0.5f, const char* name = "universal") {
        auto made = tolm_internal::LivenessIREstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, name, threshold);
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    // The batch estimate of `images` with its recorded runs.
    TOLMError run(const tolm::ILivenessIREstimatorPtr& estimator,
                  const std::vector<tolm::Image>& images, std::vector<IREstimation>& out,
                  std::vector<nurlo::testing::RunRecord>* runs = nullptr) {
        // The recording lives only as long as this call, so the runs handed back belong to this
        // one estimate.
        nurlo::testing::ScopedRecording recording;
        const TOLMError code = estimator->estimate(images, out).getError();
        if (runs) *runs = recording.take();
        return code;
    }

    korvane_test::TempDir dir_;
};

TEST_F(LivenessIREstimatorTest, EachVariantOpensItsOwnPlan) {
    for (const char* name : {"universal", "ambarella"}) {
        SCOPED_TRACE(name);
        // Each variant gets an empty directory of its own, so the second cannot succeed by opening
        // the plan written for the first.
        korvane_test::TempDir dir;
        const std::string path = dir.file(std::string("ir_liveness_") + name + "_cpu.plan");
        {
            korvane_test::LogCapture log;
            auto missing = tolm_internal::LivenessIREstimator::create(
                dir.path().c_str(), nurlo::DeviceClass::CPU, {}, name, 0.5f);
            EXPECT_EQ(missing.getError(), TOLMError::ModelNotLoaded);
            EXPECT_TRUE(log.contains("[IREstimator] failed to open plan " + path));
        }
        writeMaxPlan(dir, (std::string("ir_liveness_") + name).c_str());
        korvane_test::LogCapture log;
        auto made = tolm_internal::LivenessIREstimator::create(
            dir.path().c_str(), nurlo::DeviceClass::CPU, {}, name, 0.5f);
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        EXPECT_TRUE(log.contains("[IREstimator] model loaded: " + path));
    }
}

TEST_F(LivenessIREstimatorTest, AcceptedFormatsAndSizes) {
    writeMaxPlan(dir_, "ir_liveness_universal");
    auto estimator = make();
    auto ramp = [](int x, int y) { return (x + 2 * y) % 256; };
    const struct {
        const char* name;
        tolm::Image image;
        TOLMError single;
    } cases[] = {
        {"R8G8B8", warp(tolm::Format::R8G8B8, ramp), TOLMError::Ok},
        {"IR_X8X8X8", warp(tolm::Format::IR_X8X8X8, ramp), TOLMError::Ok},
        {"R8", warp(tolm::Format::R8, ramp), TOLMError::Ok},
        {"R16", tolm::Image(250, 250, tolm::Format::R16), TOLMError::InvalidImageFormat},
        {"BGR", warp(tolm::Format::B8G8R8, ramp), TOLMError::InvalidImageFormat},
        {"200x200", warp(tolm::Format::R8, ramp, 200, 200), TOLMError::InvalidImageSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IREstimation out;
        out.score = -7.0f;
        EXPECT_EQ(estimator->estimate(c.image, out).getError(), c.single);
        // Standardised values have mean zero, so their maximum is not negative and a real score is
        // at least 0.25. It can never be mistaken for the preset -7.
        EXPECT_EQ(out.score == -7.0f, c.single != TOLMError::Ok) << "written on Ok only";
        std::vector<IREstimation> batch(1);
        // A batch reports ValidationFailed for any bad item, whereas the single form returns the
        // item's own reason. The batch caller gets that reason from validate().
        EXPECT_EQ(run(estimator, {c.image}, batch),
                  c.single == TOLMError::Ok ? TOLMError::Ok : TOLMError::ValidationFailed);
        std::vector<tolm::Result<TOLMError>> errors(1);
        (void)estimator->validate(tolm::Span<const tolm::Image>(&c.image, 1), errors);
        EXPECT_EQ(errors[0].getError(), c.single);
    }
}

TEST_F(LivenessIREstimatorTest, OneRunForTheBatchAndTheSecondValueOfEachRow) {
    writeMaxPlan(dir_, "ir_liveness_universal");
    auto estimator = make(0.5f);
    const std::vector<tolm::Image> images = {striped(10), striped(80), striped(40)};
    std::vector<IREstimation> out(3);
    std::vector<nurlo::testing::RunRecord> runs;
    ASSERT_EQ(run(estimator, images, out, &runs), TOLMError::Ok);
    ASSERT_EQ(runs.size(), 1u);
    const nurlo::Tensor& input = *runs[0].input("data");
    ASSERT_TRUE(input.shape() == nurlo::TensorShape({3, 1, 112, 112}));
    const float* values = static_cast<const float*>(input.buf(0));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Each face takes 112 * 112 = 12544 consecutive floats, so row i of the output is compared
        // with the maximum of its own slice.
        const float largest = *std::max_element(values + i * 112 * 112, values + (i + 1) * 112 * 112);
        EXPECT_FLOAT_EQ(out[i].score, largest + 0.25f) << "element 1 of row i";
    }
    // Distinct scores rule out one row being used for every image.
    EXPECT_NE(out[0].score, out[1].score);
    EXPECT_NE(out[1].score, out[2].score);

    // The single form gives what the batch gave; a score equal to the
    // threshold is not real.
    IREstimation single;
    ASSERT_EQ(estimator->estimate(images[1], single).getError(), TOLMError::Ok);
    EXPECT_EQ(single.score, out[1].score);
    // The threshold is set to the exact score to test the boundary: the comparison is strict, so
    // equality is not real.
    auto atScore = make(out[1].score);
    ASSERT_EQ(atScore->estimate(images[1], single).getError(), TOLMError::Ok);
    EXPECT_FALSE(single.isReal);
    // The score is positive, so stepping towards zero gives the next smaller float. The smallest
    // possible excess over the threshold is enough to be real.
    auto below = make(std::nextafter(out[1].score, 0.0f));
    ASSERT_EQ(below->estimate(images[1], single).getError(), TOLMError::Ok);
    EXPECT_TRUE(single.isReal);
}

TEST_F(LivenessIREstimatorTest, InputIsTheCentreStandardisedByItsOwnMeanAndDeviation) {
    writeMaxPlan(dir_, "ir_liveness_universal");
    auto estimator = make();
    // Values run from 20 to 219 and change along both axes, so a shifted or transposed crop would
    // not match.
    auto pattern = [](int x, int y) { return (x * 7 + y * 3) % 200 + 20; };
    const tolm::Image colour = warp(tolm::Format::R8G8B8, [&](int x, int y) { return pattern(x, y); });
    // The conversion's grey of the colour warp, and the expected input from it.
    tolm::Image grey;
    ASSERT_TRUE(colour.convert(grey, 0, 0, 250, 250, tolm::Format::R8).isOk());
    const cv::Mat view = tolm_internal::convert::toCV::image(grey, false);
    cv::Mat resized, expected;
    // The crop is centred, (250 - 160) / 2 = 45 on each side, and is then reduced from 160 to 112
    // pixels.
    cv::resize(view(cv::Rect(45, 45, 160, 160)), resized, cv::Size(112, 112), 0, 0,
               cv::INTER_LINEAR);
    resized.convertTo(expected, CV_32F, 1.0 / 255.0);
    cv::Scalar mean, deviation;
    cv::meanStdDev(expected, mean, deviation);
    // The factor 1 / 255 scales value, mean and deviation alike and so cancels out here. The
    // deviation is that of the resized crop, not of the whole warp.
    expected = (expected - mean[0]) / deviation[0];

    // Both images must lead to the same tensor, which shows that colour input is turned into grey
    // before it is cropped and standardised.
    for (const tolm::Image& image : {colour, grey}) {
        std::vector<IREstimation> out(1);
        std::vector<nurlo::testing::RunRecord> runs;
        ASSERT_EQ(run(estimator, {image}, out, &runs), TOLMError::Ok);
        ASSERT_EQ(runs.size(), 1u);
        const float* values = static_cast<const float*>(runs[0].input("data")->buf(0));
        for (int y = 0; y < 112; ++y)
            for (int x = 0; x < 112; ++x)
                ASSERT_NEAR(values[y * 112 + x], expected.at<float>(y, x), 1e-4f) << x << "," << y;
    }

    // A uniform warp has no deviation: zeros, never NaN.
    std::vector<IREstimation> out(1);
    std::vector<nurlo::testing::RunRecord> runs;
    ASSERT_EQ(run(estimator, {warp(tolm::Format::R8, [](int, int) { return 90; })}, out, &runs),
              TOLMError::Ok);
    const float* values = static_cast<const float*>(runs[0].input("data")->buf(0));
    for (int i = 0; i < 112 * 112; ++i) ASSERT_EQ(values[i], 0.0f) << i;
    // All inputs are zero, so the maximum is 0 and the score is the plan's bias alone.
    EXPECT_EQ(out[0].score, 0.25f);
}

TEST_F(LivenessIREstimatorTest, SpanRuntimeAndOutputFailures) {
    const tolm::Image image = striped(30);
    const std::vector<tolm::Image> three(3, image);
    {
        writeMaxPlan(dir_, "ir_liveness_universal");
        auto estimator = make();
        std::vector<IREstimation> out(2);
        korvane_test::LogCapture log;
        // An empty input also differs in size from the two outputs, yet the message is the one
        // about emptiness, so that check comes first.
        EXPECT_EQ(run(estimator, {}, out), TOLMError::InvalidSpanSize);
        EXPECT_TRUE(log.contains("[IREstimator] one of the input spans was empty!"));
        EXPECT_EQ(run(estimator, three, out), TOLMError::InvalidSpanSize);
        EXPECT_TRUE(log.contains("[IREstimator] Input spans must be of the same size!"));

        // With three records the sizes agree, which leaves the injected runtime failure as the
        // only reason to fail.
        out.resize(3);
        nurlo::testing::failNextRun(nurlo::Status::OutOfMemory);
        EXPECT_EQ(run(estimator, three, out), TOLMError::Internal);
        EXPECT_TRUE(log.contains("[LivenessIREstimator] nurlo Runtime: Out of Memory"));
    }
    // Rows of one value, or one row for three faces, are refused before any
    // record is written.
    for (auto variant : {korvane_test::ContractVariant::FewValues,
                         korvane_test::ContractVariant::OneRow}) {
        // The variant plan replaces the one written above. A new estimator is needed because the
        // plan is loaded at creation.
        korvane_test::writeContractPlan(dir_, tolm_plans::kIRUniversalPlan, "cpu", variant);
        auto estimator = make();
        std::vector<IREstimation> out(3);
        for (auto& o : out) o.score = -7.0f;
        korvane_test::LogCapture log;
        EXPECT_EQ(run(estimator, three, out), TOLMError::Internal);
        EXPECT_TRUE(log.contains("[LivenessIREstimator] Wrong output size after"));
        // All three records keep their preset, even the first, for which a one-row output does
        // hold data.
        for (const auto& o : out) EXPECT_EQ(o.score, -7.0f);
    }
}

}  // namespace
