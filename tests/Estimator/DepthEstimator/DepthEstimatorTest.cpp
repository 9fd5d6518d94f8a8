/*
 * Checks what the depth estimator feeds its network, how it judges the score and which depth maps
 * it turns away. Each test paints a synthetic 250x250 map, creates an estimator on a fixture plan
 * in a temporary directory and runs it under a recording, so that the 112x112 network input can be
 * read back beside the returned code. The plan must be on disk before the estimator is created.
 * The expected inputs follow one rule: depth v becomes 0.5 + (v - lo) * 0.0025 with lo = mean -
 * 100, negative results become 0, and x then becomes 2x - 1.
 */
#include "Estimator/DepthEstimator/DepthEstimator.h"

#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Estimator/Frame/ContractPlans.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;

// A 250x250 R16 depth map of `depth`, then `paint(x, y, value)` per pixel.
tolm::Image depthMap(uint16_t depth,
                     const std::function<void(int, int, uint16_t&)>& paint = nullptr) {
    tolm::Image image(250, 250, tolm::Format::R16);
    auto* pixels = static_cast<uint16_t*>(image.getData());
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 250; ++x) {
            // Row-major with a stride of 250 pixels, so (3, 2) is element 503.
            uint16_t& v = pixels[y * 250 + x];
            v = depth;
            // The default `paint` is an empty std::function, and calling one throws, so plain maps
            // skip the call.
            if (paint) paint(x, y, v);
        }
    return image;
}

// Whether (x, y) lies in the hole-test region (63, 56, 130, 76), and its
// row-major position there.
bool inHoleTest(int x, int y) { return x >= 63 && x < 193 && y >= 56 && y < 132; }
// Meaningful only where inHoleTest holds: (63, 56) gives 0 and (192, 131) gives 75 * 130 + 129 =
// 9879, the last of the 9880 positions.
int holeTestIndex(int x, int y) { return (y - 56) * 130 + (x - 63); }

class DepthEstimatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test, so init has to report Success again when several tests share a
        // process.
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        korvane_test::writeContractPlan(dir_, tolm_plans::kDepthPlan, "cpu");
    }
    // A fault armed by one test and not used up would otherwise hit the first run of the next.
    void TearDown() override { nurlo::testing::resetFaults(); }

    tolm::ILivenessDepthEstimatorPtr make(float maxDepth = 3000.0f, float minDepth = 100.0f,
                                          float zero = 0.66f, float confidence = 0.89f) {
        auto made = tolm_internal::DepthEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, maxDepth, minDepth, zero, confidence);
        // ASSERT_* cannot be used in a function that returns a value, so a failed create is only
        // recorded here and the caller still gets `made.value`.
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    // Runs `image` and returns the code, with the one network input in
    // `input` when the run happened.
    TOLMError run(const tolm::ILivenessDepthEstimatorPtr& estimator, const tolm::Image& image,
                  tolm::DepthEstimation& out, nurlo::Tensor* input = nullptr) {
        // Must exist before estimate() is called, since the runs are read back from it.
        nurlo::testing::ScopedRecording recording;
        const TOLMError code = estimator->estimate(image, out).getError();
        auto runs = recording.take();
        // `input` stays untouched when nothing ran, which lets a caller tell a refused map by a
        // tensor of rank 0. The tensor is copied out because `runs` ends with this function.
        if (input && runs.size() == 1) *input = *runs[0].input("data");
        EXPECT_LE(runs.size(), 1u);
        return code;
    }

    static float at(const nurlo::Tensor& input, int x, int y) {
        // One item with one channel, so the offset is just row * 112 + column; the coordinates are
        // those of the network input, not of the depth map.
        return static_cast<const float*>(input.buf(0))[y * 112 + x];
    }

    korvane_test::TempDir dir_;
};

TEST_F(DepthEstimatorTest, ConstantDepthIsTheMiddleOfTheBand) {
    auto estimator = make();
    tolm::DepthEstimation out;
    nurlo::Tensor input;
    ASSERT_EQ(run(estimator, depthMap(500), out, &input), TOLMError::Ok);
    ASSERT_TRUE(input.shape() == nurlo::TensorShape({1, 1, 112, 112}));
    // 500 maps to 0.75, and 0.75 to 0.5.
    const float* values = static_cast<const float*>(input.buf(0));
    // Exact comparison works because 0.75 and 0.5 have exact binary forms.
    for (int i = 0; i < 112 * 112; ++i) ASSERT_EQ(values[i], 0.5f) << i;
    EXPECT_FLOAT_EQ(out.value, 0.5f) << "the fixture scores the mean input";
    EXPECT_FALSE(out.isReal);
}

TEST_F(DepthEstimatorTest, RealOnlyStrictlyAboveTheConfidenceThreshold) {
    tolm::DepthEstimation out;
    const struct {
        float confidence;
        bool real;
    } cases[] = {{0.5f, false}, {0.49f, true}, {0.0f, true}, {1.0f, false}};
    // The fixture score is 0.5 throughout, so a threshold of 0.5 must give false while 0.49 gives
    // true.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.confidence);
        auto estimator = make(3000.0f, 100.0f, 0.66f, c.confidence);
        ASSERT_EQ(run(estimator, depthMap(500), out), TOLMError::Ok);
        EXPECT_EQ(out.value, 0.5f);
        EXPECT_EQ(out.isReal, c.real);
    }
}

TEST_F(DepthEstimatorTest, RefusedMapsLeaveTheResetRecord) {
    auto estimator = make();
    const tolm::Image r8(250, 250, tolm::Format::R8);
    const struct {
        const char* name;
        tolm::Image image;
        TOLMError code;
        const char* line;
    } cases[] = {
        {"empty face centre",
         depthMap(500,
                  [](int x, int y, uint16_t& v) {
                      // This 60x60 square is the face centre; emptying it leaves no depth to take
                      // a mean from.
                      if (x >= 95 && x < 155 && y >= 95 && y < 155) v = 0;
                  }),
         TOLMError::InvalidInput, "[DepthEstimator] Empty input image!"},
        {"8-bit image", r8, TOLMError::InvalidImageFormat,
         "[DepthEstimator] Image 0 format is invalid: 5."},
        {"wrong size", tolm::Image(200, 250, tolm::Format::R16), TOLMError::InvalidImageSize,
         "[DepthEstimator] Wrong image size (200x250); should be (250x250)."},
        {"no pixels", tolm::Image(), TOLMError::InvalidImage, "[DepthEstimator] Image 0 is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolm::DepthEstimation out;
        // Values that no refusal would produce, so the checks below prove that the record was
        // reset and not merely left alone.
        out.value = 7.0f;
        out.isReal = true;
        korvane_test::LogCapture log;
        nurlo::Tensor input;
        EXPECT_EQ(run(estimator, c.image, out, &input), c.code);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(input.shape().rank(), 0) << "no run";
        EXPECT_EQ(out.value, 0.0f);
        EXPECT_FALSE(out.isReal);
    }
}

TEST_F(DepthEstimatorTest, HoleTestCountsKeptPixelsAgainstTheZeroThreshold) {
    auto estimator = make();
    // The first `holes` pixels of the hole-test region (rows above the face
    // centre) hold no depth.
    const struct {
        int kept;
        TOLMError code;
    } cases[] = {{6000, TOLMError::InvalidInput}, {6521, TOLMError::Ok}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        // The threshold of 0.66 asks for 0.66 * 9880 = 6520.8 kept pixels, so 6521 is the smallest
        // count that passes. 6000 kept pixels mean 3880 holes, which end in row 56 + 29 = 85,
        // above row 95 where the face centre starts, so the mean stays 500.
        const int holes = 130 * 76 - c.kept;
        tolm::DepthEstimation out;
        korvane_test::LogCapture log;
        EXPECT_EQ(run(estimator,
                      depthMap(500,
                               [&](int x, int y, uint16_t& v) {
                                   if (inHoleTest(x, y) && holeTestIndex(x, y) < holes) v = 0;
                               }),
                      out),
                  c.code);
        EXPECT_EQ(log.contains("[DepthEstimator] Too many zeroes on the input image!"),
                  c.code != TOLMError::Ok);
    }
}

// Three bands below the face centre and the hole-test region, inside the
// central crop: columns 45-97, 98-151 and 152-204 of rows 160-204. Their
// middles in the 112x112 input are columns 18, 56 and 93 of row 100.
tolm::Image bands(uint16_t depth, uint16_t a, uint16_t b, uint16_t c) {
    return depthMap(depth, [=](int x, int y, uint16_t& v) {
        if (y < 160 || y > 204 || x < 45 || x > 204) return;
        // The bands lie outside the face centre, so they leave the mean at `depth` and change only
        // their own part of the input.
        v = x < 98 ? a : x < 152 ? b : c;
    });
}

TEST_F(DepthEstimatorTest, BandEdgesAndDepthLimits) {
    tolm::DepthEstimation out;
    nurlo::Tensor input;
    {
        // Mean 500: lo 400 and the maximum 550 stay in, hi + 1 is removed.
        auto estimator = make(550.0f);
        ASSERT_EQ(run(estimator, bands(500, 400, 550, 601), out, &input), TOLMError::Ok);
        // 0 is the value of a kept pixel at the lower edge; a removed one would read -1, so the
        // two cannot be confused.
        EXPECT_EQ(at(input, 18, 100), 0.0f) << "lo -> 0.5 -> 0";
        EXPECT_EQ(at(input, 56, 100), 0.75f) << "550 -> 0.875 -> 0.75";
        EXPECT_EQ(at(input, 93, 100), -1.0f) << "removed -> 0 -> -1";
    }
    {
        // Below the minimum and above the maximum are removed before the band.
        auto estimator = make(520.0f, 450.0f);
        // With lo = 400 all of 449, 450 and 521 lie within 100 of the mean, so only the depth
        // limits can remove the outer two. The limit itself, 450, is kept.
        ASSERT_EQ(run(estimator, bands(500, 449, 450, 521), out, &input), TOLMError::Ok);
        EXPECT_EQ(at(input, 18, 100), -1.0f);
        EXPECT_EQ(at(input, 56, 100), 0.25f) << "450 -> 0.625 -> 0.25";
        EXPECT_EQ(at(input, 93, 100), -1.0f);
    }
}

TEST_F(DepthEstimatorTest, ShallowMeanMapsRemovedPixelsAboveZeroAndKeepsThemInTheHoleTest) {
    auto estimator = make();
    // Mean 150: lo 50, removed pixels end at 0.5 - 50 * 0.0025 = 0.375. The
    // whole hole-test region outside the face centre holds no depth, yet
    // counts as kept.
    const tolm::Image image = depthMap(150, [](int x, int y, uint16_t& v) {
        const bool centre = x >= 95 && x < 155 && y >= 95 && y < 155;
        // Only 60 * 37 = 2220 of the 9880 region pixels keep their depth, far below the 6521
        // needed. The run passes because a removed pixel maps to 0.375, which is above zero and
        // therefore counts as kept.
        if (inHoleTest(x, y) && !centre) v = 0;
        if (y >= 160 && y <= 204 && x >= 45 && x <= 97) v = 260;  // above hi
    });
    tolm::DepthEstimation out;
    nurlo::Tensor input;
    ASSERT_EQ(run(estimator, image, out, &input), TOLMError::Ok);
    EXPECT_FLOAT_EQ(at(input, 18, 100), -0.25f) << "0.375 -> -0.25";
    // Input row 20 falls near map row 45 + 20 * 160 / 112 = 73, inside the emptied rows and above
    // the face centre.
    EXPECT_FLOAT_EQ(at(input, 56, 20), -0.25f) << "a hole of the hole-test region";
    EXPECT_FLOAT_EQ(at(input, 56, 100), 0.5f) << "150 -> 0.75 -> 0.5";
}

TEST_F(DepthEstimatorTest, RuntimeAndOutputFailuresAreInternal) {
    tolm::DepthEstimation out;
    {
        auto estimator = make();
        nurlo::testing::failNextRun(nurlo::Status::OutOfMemory);
        korvane_test::LogCapture log;
        // Preset to true so that the check after the failed run shows the reset.
        out.isReal = true;
        EXPECT_EQ(run(estimator, depthMap(500), out), TOLMError::Internal);
        EXPECT_TRUE(log.contains("[DepthEstimator] Inference failed!"));
        EXPECT_FALSE(out.isReal);
    }
    // A plan with two outputs is refused with their count.
    tolm_plans::PlanContract two = tolm_plans::kDepthPlan;
    two.outputCount = 2;
    two.outputs[1] = {"extra", 1, 0.0f, 1.0f};
    // Replaces the plan that SetUp wrote under the same suffix, so it has to happen before the
    // second estimator is created.
    korvane_test::writeContractPlan(dir_, two, "cpu");
    // With a confidence threshold of 0, any positive score would set isReal, so the false below
    // shows that no score was taken from the refused outputs.
    auto estimator = make(3000.0f, 100.0f, 0.66f, 0.0f);
    korvane_test::LogCapture log;
    EXPECT_EQ(run(estimator, depthMap(500), out), TOLMError::Internal);
    EXPECT_TRUE(
        log.contains("[DepthEstimator] Inference output num mismatch! Got 2 but should be 1!"));
    EXPECT_EQ(out.value, 0.0f);
    EXPECT_FALSE(out.isReal);
}

}  // namespace
