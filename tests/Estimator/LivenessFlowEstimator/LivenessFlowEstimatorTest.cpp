/*
 * Runs the flow-based liveness estimator on small ONNX plans written to a temporary directory,
 * while the runtime's test hooks record runs or make them fail. A test writes its plans before it
 * creates an estimator, because creation opens the plan files, and then passes in shifted copies
 * of one seeded noise picture. Recorded input tensors are compared with a flow computed here by
 * the same cooking and transposing steps, and scores with values worked out from the plan
 * constants. A score preset to 42.0 shows that a failing call leaves the caller's variable as it
 * was.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>
#include <onnx_writer/OnnxWriter.h>

#include <cstring>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/LivenessFlowEstimator/FlowLivenessSteps.h"
#include "Estimator/LivenessFlowEstimator/LivenessFlowEstimator.h"
#include "Image/ImageCv.h"
#include "OpticalFlow/Interface.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using korvane_test::TempDir;
using tolm::TOLMError;
using tolm_internal::LivenessFlowEstimator;
namespace fl = tolm_internal::flow_liveness;

// A seeded, smooth 96x96 R8G8B8 face stand-in, shifted right by `dx` and
// down by `dy` pixels (sub-pixel shifts interpolated).
tolm::Image picture(uint32_t seed, double dx = 0.0, double dy = 0.0, int size = 96) {
    // The noise is drawn at a quarter of the final size, 24x24 for the default 96, and then
    // enlarged with cubic interpolation. This gives broad gradients that optical flow can follow,
    // which independent pixel noise would not.
    cv::Mat noise(size / 4, size / 4, CV_8UC3);
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::resize(noise, smooth, cv::Size(size, size), 0, 0, cv::INTER_CUBIC);
    // This is the forward map (x, y) to (x + dx, y + dy). warpAffine inverts it when sampling, so
    // a positive dx moves the content right. The uncovered edge is filled by reflection, not by
    // black, which would add a false edge to the flow.
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat shifted;
    cv::warpAffine(smooth, shifted, shift, smooth.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    return tolm_internal::convert::fromCV::image(shifted, true, tolm::Format::R8G8B8);
}

// A plan over "data" (N, 2, 96, 96) whose output 0 is `value` for every
// frame, (N, 1); with `oneRow`, a single value whatever the batch.
onnx_writer::Model constantPlan(float value, bool oneRow = false) {
    // The pooled planes are multiplied by zero weights, so only the bias is left: 0 * mean0 + 0 *
    // mean1 + value. The shapes go from (N, 2, 96, 96) through (N, 2) to (N, 1), and the pixels
    // have no influence on the score.
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 2, 96, 96});
    m.node("GlobalAveragePool", {"data"}, {"gap"});
    m.node("Flatten", {"gap"}, {"flat"}).attr("axis", 1);
    m.initializer("w", {1, 2}, {0.0f, 0.0f});
    m.initializer("b", {1}, {value});
    m.node("Gemm", {"flat", "w", "b"}, {oneRow ? "rows" : "score"}).attr("transB", 1);
    if (oneRow) {
        // Averaging over the batch axis turns (N, 1) into (1, 1). The rows are equal, so the value
        // stays the same and only the count is too small for more than one frame.
        m.node("ReduceMean", {"rows"}, {"score"}).attr("axes", {0}).attr("keepdims", 1);
        m.output("score", onnx_writer::kFloat, {1, 1});
    } else {
        m.output("score", onnx_writer::kFloat, {"N", 1});
    }
    return m;
}

// The fixture owns one plan directory, which the write helpers fill and make() reads. GoogleTest
// builds a new fixture for each test, so plans never carry over from one test to another.
class FlowLivenessTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. The runtime has to be up before a
    // plan can be loaded.
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // The suffix is the device part of the file name, as in faceflow_model_1_cpu.plan, and must
    // match the device class that is later given to create(). Only the second network can be made
    // to answer with a single row.
    void writeConstant(float first, float second, const char* suffix = "cpu",
                       bool secondOneRow = false) {
        constantPlan(first).save(dir_.file(std::string("faceflow_model_1_") + suffix + ".plan"));
        constantPlan(second, secondOneRow)
            .save(dir_.file(std::string("faceflow_model_2_") + suffix + ".plan"));
    }
    // Plans whose scores follow the mean flow (the contract fixtures).
    void writeFollowing() {
        // Unlike the constant plans, these react to the input, so different frame sequences can be
        // told apart by score.
        korvane_test::writeContractPlan(dir_, tolm_plans::kFaceFlow1Plan, "cpu");
        korvane_test::writeContractPlan(dir_, tolm_plans::kFaceFlow2Plan, "cpu");
    }
    tolm::ILivenessFlowEstimatorPtr make(
        nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU,
        const nurlo::runtime::LaunchOptions& options = nurlo::runtime::LaunchOptions()) {
        // The check is an EXPECT because ASSERT macros only work in functions returning void.
        // Callers therefore assert on the returned pointer before they use it.
        auto made = LivenessFlowEstimator::create(dir_.path().c_str(), deviceClass, options);
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    TempDir dir_;
};

// With these constants a completed estimate would store 0.5, so finding 42.0 afterwards proves
// that a refused call wrote nothing.
TEST_F(FlowLivenessTest, ChecksInOrderWithTheirLines) {
    writeConstant(1.0f, 0.0f);
    auto estimator = make();
    ASSERT_TRUE(estimator);
    const tolm::Image good = picture(1);
    // Width comes first, which is why the expected message reads (96x95). The pixels stay unset,
    // as only the dimensions matter here.
    const tolm::Image tall(96, 95, tolm::Format::R8G8B8);
    const tolm::Image grey(96, 96, tolm::Format::R8);
    const tolm::Image none;
    const tolm::Image big = picture(2, 0, 0, 100);
    const tolm::Image bgr(96, 96, tolm::Format::B8G8R8);
    const struct {
        const char* name;
        const tolm::Image* reference;
        std::vector<tolm::Image> frames;
        TOLMError code;
        const char* message;
    } cases[] = {
        {"NoFrames",
         &good,
         {},
         TOLMError::InvalidBufferSize,
         "[LivenessFlowEstimator] input span is empty."},
        {"ReferenceSize",
         &tall,
         {good},
         TOLMError::InvalidImageSize,
         "[LivenessFlowEstimator] Wrong small image size: (96x95); should be (96x96)."},
        {"ReferenceFormat",
         &grey,
         {good},
         TOLMError::InvalidImageFormat,
         "[LivenessFlowEstimator] Invalid input small image format 5; should be R8G8B8 (4)."},
        {"ReferenceEmpty",
         &none,
         {good},
         TOLMError::InvalidImage,
         "[LivenessFlowEstimator] Invalid input small image."},
        {"ThirdFrameSize",
         &good,
         {good, good, big},
         TOLMError::InvalidImageSize,
         "[LivenessFlowEstimator] Wrong big image size: (100x100); should be (96x96)."},
        {"SecondFrameFormat",
         &good,
         {good, bgr, good},
         TOLMError::InvalidImageFormat,
         "[LivenessFlowEstimator] Invalid input big image, number (1), format 3; should be "
         "R8G8B8 (4)."},
        {"FrameEmpty",
         &good,
         {good, good, none},
         TOLMError::InvalidImage,
         "[LivenessFlowEstimator] Invalid input big image, number is (2)"},
    };
    // Frame positions in the messages count from zero, so the B8G8R8 picture in second place is
    // reported as number (1). The cases with good frames before the bad one show that checking
    // goes on past the first frame.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double score = 42.0;
        // Recording and log capture are created anew for each case, so a line or run from an
        // earlier case cannot satisfy a later check.
        nurlo::testing::ScopedRecording recording;
        LogCapture capture;
        EXPECT_EQ(estimator
                      ->estimate(*c.reference,
                                 tolm::Span<const tolm::Image>(
                                     c.frames.data(), static_cast<uint32_t>(c.frames.size())),
                                 score)
                      .getError(),
                  c.code);
        EXPECT_TRUE(capture.contains(c.message));
        EXPECT_EQ(score, 42.0);
        // Even when the bad frame is the last of three, nothing has run: the whole input is
        // checked before the first network starts.
        EXPECT_TRUE(recording.take().empty()) << "no network runs";
    }
}

TEST_F(FlowLivenessTest, InputIsTheTransposedFlowOfEachCookedPair) {
    writeConstant(1.0f, 0.0f);
    // The two option values are markers. Both must turn up in the record of each network, which
    // shows that the options given at creation reach both runs.
    nurlo::runtime::LaunchOptions options;
    options.batchDivisionSize = 3;
    options.deviceId = 2;
    auto estimator = make(nurlo::DeviceClass::CPU, options);
    ASSERT_TRUE(estimator);
    const tolm::Image reference = picture(5);
    const std::vector<tolm::Image> frames = {picture(5, 0.4, 0.0), picture(5, 0.0, -0.7)};
    nurlo::testing::ScopedRecording recording;
    double score = 0.0;
    ASSERT_EQ(estimator->estimate(reference, frames, score).getError(), TOLMError::Ok);
    EXPECT_EQ(score, 0.5) << "1.0 and 0.0 per frame";
    const auto records = recording.take();
    ASSERT_EQ(records.size(), 2u) << "one run per network";
    EXPECT_NE(records[0].planPath.find("faceflow_model_1_cpu.plan"), std::string::npos);
    EXPECT_NE(records[1].planPath.find("faceflow_model_2_cpu.plan"), std::string::npos);

    const cv::Mat cookedReference = fl::cookImage(tolm_internal::convert::toCV::image(reference));
    std::vector<float> expected(2 * fl::kFloatsPerFrame);
    for (size_t i = 0; i < frames.size(); ++i) {
        cv::Mat vx, vy;
        // The reference is the first image and the frame the second; swapping them would reverse
        // the flow. The parameters must equal the estimator's own, because the result is later
        // compared byte for byte.
        OpticalFlowLib::Interface::Coarse2FineFlow(
            vx, vy, cookedReference, fl::cookImage(tolm_internal::convert::toCV::image(frames[i])),
            {0.012, 1.0, 20, 1, 1, 10});
        // Each frame fills 2 * 96 * 96 = 18432 floats, so frame 1 starts at element 18432.
        fl::copyTransposed(vx, vy, expected.data() + i * fl::kFloatsPerFrame);
    }
    // A horizontal shift moves plane 0 more than plane 1.
    EXPECT_GT(std::abs(expected[96 * 48 + 48]), 0.0f);
    // Both networks are fed the same tensor, so one expected buffer serves for the two records.
    for (const auto& record : records) {
        EXPECT_EQ(record.launchOptions.batchDivisionSize, 3);
        EXPECT_EQ(record.launchOptions.deviceId, 2);
        const nurlo::Tensor* input = record.input("data");
        ASSERT_TRUE(input);
        ASSERT_EQ(input->shape(), nurlo::TensorShape({2, 2, 96, 96}));
        // This is a bitwise comparison without tolerance, so cooking, flow and transposing must
        // all be deterministic.
        EXPECT_EQ(std::memcmp(input->buf(0), expected.data(), expected.size() * sizeof(float)), 0);
    }
}

TEST_F(FlowLivenessTest, ScoreFromBothNetworks) {
    // Builds a runtime result with one float output of shape (count, 1), so the score reduction
    // can be tested without running a plan.
    const auto result = [](std::vector<float> values) {
        std::vector<nurlo::Tensor> outputs;
        outputs.emplace_back(nurlo::DataType::Float32,
                             nurlo::TensorShape{static_cast<int32_t>(values.size()), 1});
        std::memcpy(outputs.back().bufMut(0), values.data(), values.size() * sizeof(float));
        return std::optional<nurlo::runtime::Result>(nurlo::runtime::Result(std::move(outputs)));
    };
    auto rising = result({0.2f, 0.4f, 0.6f});
    auto ones = result({1, 1, 1});
    double score = -1.0;
    ASSERT_TRUE(tolm_internal::processOpticalFlowResult(rising, ones, 3, score));
    // The first mean is (0.2 + 0.4 + 0.6) / 3 = 0.4 and the second is 1.0, so the score is 0.5 *
    // 0.4 + 0.5 * 1.0 = 0.7. The tolerance covers float rounding in the mean.
    EXPECT_NEAR(score, 0.7, 1e-7);

    std::optional<nurlo::runtime::Result> absent;
    std::optional<nurlo::runtime::Result> noOutputs = nurlo::runtime::Result();
    auto two = result({1, 1});
    // The second network is unusable in three ways: no result at all, a result without outputs,
    // and two values where three frames need three.
    for (auto* second : {&absent, &noOutputs, &two}) {
        score = 42.0;
        EXPECT_FALSE(tolm_internal::processOpticalFlowResult(rising, *second, 3, score));
        EXPECT_EQ(score, 42.0);
    }

    // End to end: a second network giving one value for three frames.
    writeConstant(1.0f, 0.0f, "cpu", true);
    auto estimator = make();
    ASSERT_TRUE(estimator);
    const tolm::Image reference = picture(7);
    const std::vector<tolm::Image> frames(3, picture(7, 0.5));
    score = 42.0;
    LogCapture capture;
    EXPECT_EQ(estimator->estimate(reference, frames, score).getError(), TOLMError::Internal);
    EXPECT_EQ(score, 42.0);
}

TEST_F(FlowLivenessTest, RunFailures) {
    writeConstant(1.0f, 0.0f);
    auto estimator = make();
    ASSERT_TRUE(estimator);
    const tolm::Image reference = picture(8);
    const std::vector<tolm::Image> frames = {picture(8, 0.3)};
    // With skip 0 the first network's run fails. With skip 1 that run passes and the second
    // network's fails.
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        nurlo::testing::failNextRun(nurlo::Status::OutOfMemory, 1, skip);
        nurlo::testing::ScopedRecording recording;
        double score = 42.0;
        LogCapture capture;
        EXPECT_EQ(estimator->estimate(reference, frames, score).getError(), TOLMError::Internal);
        // The fixture has no TearDown that clears faults, so they are cleared here before the next
        // round.
        nurlo::testing::resetFaults();
        EXPECT_TRUE(capture.contains("[LivenessFlowEstimator] nurlo Runtime: Out of Memory"));
        EXPECT_EQ(score, 42.0);
        // The failing run is recorded too. One record for skip 0 therefore means that the second
        // network is not started once the first has failed.
        EXPECT_EQ(recording.take().size(), static_cast<size_t>(skip + 1));
    }
}

TEST_F(FlowLivenessTest, Creation) {
    // GPU_MOBILE keeps its own plans.
    writeConstant(1.0f, 0.0f, "gpu-mobile");
    {
        // The inner scope ends this capture before the failing creation below, whose log is
        // examined separately.
        LogCapture capture;
        auto made = LivenessFlowEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::GPU_MOBILE, nurlo::runtime::LaunchOptions());
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        EXPECT_TRUE(capture.contains("[FaceFlowEstimator] model loaded: " + dir_.path() +
                                     "/faceflow_model_1_gpu-mobile.plan"));
        EXPECT_TRUE(capture.contains("[FaceFlowEstimator] model loaded: " + dir_.path() +
                                     "/faceflow_model_2_gpu-mobile.plan"));
        EXPECT_TRUE(capture.contains("[FaceFlowEstimator] LaunchOptions are"));
        EXPECT_FALSE(capture.contains("GPU_MOBILE is not supported"));
    }
    // The first plan is still there and opens, so the failure must name the second one and must
    // leave no half-loaded estimator behind.
    std::filesystem::remove(dir_.file("faceflow_model_2_gpu-mobile.plan"));
    LogCapture capture;
    auto made = LivenessFlowEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::GPU_MOBILE,
                                              nurlo::runtime::LaunchOptions());
    EXPECT_EQ(made.getError(), TOLMError::ModelNotLoaded);
    EXPECT_FALSE(made.value);
    EXPECT_TRUE(capture.contains("[FaceFlowEstimator] failed to open plan " + dir_.path() +
                                 "/faceflow_model_2_gpu-mobile.plan"));
}

TEST_F(FlowLivenessTest, ConcurrentEstimatesGiveTheirSerialResults) {
    writeFollowing();
    auto one = make();
    auto two = make();
    ASSERT_TRUE(one && two);
    constexpr int kThreads = 8;
    const tolm::Image reference = picture(9);
    std::vector<std::vector<tolm::Image>> sequences(kThreads);
    std::vector<double> serial(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The shifts grow with t: the first frame moves by 0 pixels sideways for t = 0 and by 1.4
        // for t = 7. The serial scores all come from the first estimator, so matching them later
        // also shows that the second instance agrees.
        sequences[t] = {picture(9, 0.2 * t, 0.1), picture(9, -0.3, 0.15 * t)};
        ASSERT_EQ(one->estimate(reference, sequences[t], serial[t]).getError(), TOLMError::Ok);
    }
    // The sequences are told apart by their scores.
    EXPECT_NE(serial[0], serial[kThreads - 1]);
    // A thread whose call fails stores -2.0, and -1.0 would mean that nothing was stored.
    std::vector<double> scores(2 * kThreads, -1.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kThreads; ++t) {
        // The index is captured by value because the loop changes it while threads are running.
        // Each thread writes only its own element of scores, so no lock is needed. Threads 2k and
        // 2k + 1 run sequence k on different estimators.
        threads.emplace_back([&, t] {
            // Half the threads share one estimator; the rest use a second one.
            const tolm::ILivenessFlowEstimatorPtr& estimator = t % 2 ? two : one;
            if (estimator->estimate(reference, sequences[t / 2], scores[t]).getError() !=
                TOLMError::Ok)
                scores[t] = -2.0;
        });
    }
    // Joining makes the threads' writes visible here, so no score may be read before this line.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 2 * kThreads; ++t) EXPECT_EQ(scores[t], serial[t / 2]) << t;
}

}  // namespace
