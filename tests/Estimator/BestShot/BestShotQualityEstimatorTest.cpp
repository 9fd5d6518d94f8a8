// The best-shot facade and its strategies: the request table, the span
// checks, the one-net crop and decode on fixture plans, and the several-nets
// chain over the engine's own estimators.
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>
#include <onnx_writer/OnnxWriter.h>
#include <tolm/IKorvane.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Estimator/BestShot/BestShotQualityEstimator.h"
#include "Estimator/BestShot/BestShotStrategies.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::detection;
using korvane_test::LogCapture;
using korvane_test::TempDir;
using tolm::TOLMError;
using tolm_internal::BestShotQualityEstimator;
using tolm_internal::EstimationRequest;
using tolm_internal::EstimationResult;

constexpr const char* kBadRequest = "[BestShotQualityEstimator] invalid estimation request!";

EstimationRequest request(uint32_t bits) { return static_cast<EstimationRequest>(bits); }

// A combined plan whose rows are (10, 20, 30) on output 0 (only its first
// `angles` values) and 0.7 on output 1.
void writeConstantPlan(const TempDir& dir, int angles = 3) {
    // Both weight matrices are zero, so each Gemm returns its bias and the outputs do not depend
    // on the image.
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 3, 48, 48});
    m.node("GlobalAveragePool", {"data"}, {"gap"});
    m.node("Flatten", {"gap"}, {"flat"}).attr("axis", 1);
    m.initializer("w0", {angles, 3}, std::vector<float>(3 * angles, 0.0f));
    std::vector<float> bias = {10.f, 20.f, 30.f};
    // With two angles the 30 is dropped, which gives OneNetChecksTheOutputs an output that is one
    // value short.
    bias.resize(angles);
    m.initializer("b0", {angles}, bias);
    // transB turns the weight of shape (angles, 3) into (3, angles), to match the N by 3 input.
    m.node("Gemm", {"flat", "w0", "b0"}, {"angles"}).attr("transB", 1);
    m.initializer("w1", {1, 3}, std::vector<float>(3, 0.0f));
    m.initializer("b1", {1}, {0.7f});
    m.node("Gemm", {"flat", "w1", "b1"}, {"ags"}).attr("transB", 1);
    // The order of these two calls sets the output indices: angles first, ags second.
    m.output("angles", onnx_writer::kFloat, {"N", angles});
    m.output("ags", onnx_writer::kFloat, {"N", 1});
    ASSERT_TRUE(m.save(dir.file("ags_angle_estimation_nrlo_cpu.plan")));
}

tolm::Image grey(int width, int height, uint8_t value = 100) {
    tolm::Image image(width, height, tolm::Format::R8G8B8);
    uint8_t* p = static_cast<uint8_t*>(image.getData());
    for (size_t i = 0; i < static_cast<size_t>(width) * height * 3; ++i) p[i] = value;
    return image;
}

// The two images differ in size and grey level, and the second face carries its own recorded size
// of 320 by 240, so the items of a batch are not alike. Fixture objects are new for each test, so
// plans_ starts empty and a test that writes no plan has none.
class BestShotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    void TearDown() override { nurlo::testing::resetFaults(); }

    // No engine is passed: on the CPU the combined plan gives both results, so the facade works
    // with a null engine. NPU_ASCEND in the later tests goes through the engine's own estimators
    // instead.
    tolm::IBestShotQualityEstimatorPtr oneNet() {
        writeConstantPlan(plans_);
        auto made = BestShotQualityEstimator::create(nullptr, plans_.path().c_str(),
                                                     nurlo::DeviceClass::CPU, {});
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    TempDir plans_;
    const std::vector<tolm::Image> images_ = {grey(640, 480), grey(320, 240, 30)};
    const std::vector<tolm::Detection> faces_ = {detection(10, 20, 100, 60),
                                                 detection(50, 40, 80, 90, 320, 240)};
};

// Only 1, 2, 3 and 0xFFFF pass, in every operation; the others are
// InvalidInput after the request message (thrown by estimateAsync).
TEST_F(BestShotTest, RequestTable) {
    const auto estimator = oneNet();
    ASSERT_TRUE(estimator);
    const struct {
        uint32_t bits;
        bool valid;
    } cases[] = {{0, false}, {1, true},      {2, true},       {3, true},
                 {4, false}, {0x100, false}, {0xFFFF, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(tolm_internal::validateRequest(request(c.bits)), c.valid);
        const TOLMError expected = c.valid ? TOLMError::Ok : TOLMError::InvalidInput;
        LogCapture log;
        EstimationResult one;
        EXPECT_EQ(estimator->estimate(images_[0], faces_[0], request(c.bits), one).getError(),
                  expected);
        std::vector<EstimationResult> out(2);
        EXPECT_EQ(estimator->estimate(images_, faces_, request(c.bits), out).getError(), expected);
        EXPECT_EQ(estimator->validate(images_, faces_, request(c.bits), {}).getError(), expected);
        // The exception may come from the call or from get, so both are inside the try. Each
        // branch checks c.valid, so an invalid request that returns records fails here, and so
        // does a valid one that throws.
        try {
            auto records = estimator->estimateAsync(images_, faces_, request(c.bits)).get();
            EXPECT_TRUE(c.valid);
            EXPECT_EQ(records.size(), 2u);
        } catch (const tolm::Exception& e) {
            EXPECT_FALSE(c.valid);
            EXPECT_EQ(e.getError(), TOLMError::InvalidInput);
        }
        // One capture covers all the calls of the row, so for a valid request none of them may log
        // the message.
        EXPECT_EQ(log.contains(kBadRequest), !c.valid);
    }
    // 3 and 0xFFFF alike.
    std::vector<EstimationResult> both(2), all(2);
    // 0xFFFF must act as 1 and 2 together, so the two batches are compared value for value.
    ASSERT_EQ(estimator->estimate(images_, faces_, request(3), both).getError(), TOLMError::Ok);
    ASSERT_EQ(estimator->estimate(images_, faces_, request(0xFFFF), all).getError(),
              TOLMError::Ok);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(both[i].ags && all[i].ags && both[i].headPose && all[i].headPose);
        EXPECT_EQ(*both[i].ags, *all[i].ags);
        EXPECT_EQ(both[i].headPose->yaw, all[i].headPose->yaw);
    }
}

// (10, 20, 30) and 0.7: pitch 20, yaw 10, roll 30, ags 0.7. estimateAsync
// fills both members whatever the request; the batch form keeps the asked.
TEST_F(BestShotTest, OneNetDecodesBothAndTheBatchFilters) {
    const auto estimator = oneNet();
    ASSERT_TRUE(estimator);
    nurlo::testing::ScopedRecording recording;
    const auto records = estimator->estimateAsync(images_, faces_, request(1)).get();
    ASSERT_EQ(records.size(), 2u);
    for (const EstimationResult& r : records) {
        ASSERT_TRUE(r.headPose && r.ags);
        EXPECT_FLOAT_EQ(r.headPose->pitch, 20.f);
        EXPECT_FLOAT_EQ(r.headPose->yaw, 10.f);
        EXPECT_FLOAT_EQ(r.headPose->roll, 30.f);
        EXPECT_FLOAT_EQ(*r.ags, 0.7f);
    }
    const auto runs = recording.take();
    // Two items, one run: the faces of both images are bound as one batch.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].kind, nurlo::testing::RunRecord::Kind::Push);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->shape()[0], 2);
    EXPECT_EQ(input->shape()[2], 48);
    EXPECT_EQ(input->shape()[3], 48);
    // Raw pixel values: the inside of the first face's crop is plain 100.
    const float* bound = static_cast<const float*>(input->buf(0));
    // Row 24, column 24 of plane 0 of the first item, the middle of the 48 by 48 input and so well
    // away from the crop's edges.
    EXPECT_FLOAT_EQ(bound[24 * 48 + 24], 100.f);

    // The batch form gives back no headPose for request 1, though the plan computes it. The single
    // form below does the same to ags for request 2.
    std::vector<EstimationResult> out(2);
    ASSERT_EQ(estimator->estimate(images_, faces_, request(1), out).getError(), TOLMError::Ok);
    for (const EstimationResult& r : out) {
        EXPECT_FALSE(r.headPose);
        ASSERT_TRUE(r.ags);
        EXPECT_FLOAT_EQ(*r.ags, 0.7f);
    }
    EstimationResult one;
    ASSERT_EQ(estimator->estimate(images_[0], faces_[0], request(2), one).getError(),
              TOLMError::Ok);
    EXPECT_FALSE(one.ags);
    ASSERT_TRUE(one.headPose);
    EXPECT_FLOAT_EQ(one.headPose->pitch, 20.f);
}

// Span sizes before the reset: unchanged slots; the validation's span code
// after it: reset slots.
TEST_F(BestShotTest, SpanChecksAndTheReset) {
    const auto estimator = oneNet();
    ASSERT_TRUE(estimator);
    // Both members are filled beforehand, which tells the two failures apart: slots left full mean
    // the call stopped before the reset, and empty slots mean it stopped after.
    EstimationResult filled;
    filled.ags = 5.f;
    filled.headPose = tolm::HeadPoseEstimation{1.f, 2.f, 3.f};
    {
        // Three slots for two images fail the first check, so the slots keep their values.
        std::vector<EstimationResult> three(3, filled);
        LogCapture log;
        EXPECT_EQ(estimator->estimate(images_, faces_, request(3), three).getError(),
                  TOLMError::InvalidSpanSize);
        EXPECT_TRUE(log.contains("[BestShotQualityEstimator] Input spans must be of the same size!"));
        for (const EstimationResult& r : three) EXPECT_TRUE(r.ags && r.headPose);
    }
    {
        // Here the slots match the images and only the detections are short. That passes the first
        // check, the slots are reset, and validation then returns the same code.
        std::vector<EstimationResult> two(2, filled);
        EXPECT_EQ(estimator
                      ->estimate(images_, tolm::Span<const tolm::Detection>(faces_.data(), 1),
                                 request(3), two)
                      .getError(),
                  TOLMError::InvalidSpanSize);
        for (const EstimationResult& r : two) EXPECT_FALSE(r.ags || r.headPose);
    }
    std::vector<EstimationResult> none;
    EXPECT_EQ(estimator->estimate({}, {}, request(3), none).getError(),
              TOLMError::InvalidSpanSize);
    const tolm::Image bgr(64, 64, tolm::Format::B8G8R8);
    EstimationResult one;
    EXPECT_NE(estimator->estimate(bgr, faces_[0], request(3), one).getError(), TOLMError::Ok);
    // No get is called: estimateAsync must throw by itself for a refused image, before it returns
    // a future.
    EXPECT_THROW(estimator->estimateAsync(tolm::Span<const tolm::Image>(&bgr, 1),
                                          tolm::Span<const tolm::Detection>(faces_.data(), 1),
                                          request(3)),
                 tolm::Exception);
}

// A plan giving two angles where the decode reads three: Internal, never an
// overread.
TEST_F(BestShotTest, OneNetChecksTheOutputs) {
    writeConstantPlan(plans_, 2);
    // Creation accepts the short plan; the missing value is noticed when the outputs of a run come
    // back.
    auto made = BestShotQualityEstimator::create(nullptr, plans_.path().c_str(),
                                                 nurlo::DeviceClass::CPU, {});
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    std::vector<EstimationResult> out(2);
    EXPECT_EQ(made.value->estimate(images_, faces_, request(3), out).getError(),
              TOLMError::Internal);
}

// A missing plan, on CPU and on GPU_MOBILE (its own plan, no fallback).
TEST_F(BestShotTest, MissingPlanIsInvalidConfig) {
    for (nurlo::DeviceClass device : {nurlo::DeviceClass::CPU, nurlo::DeviceClass::GPU_MOBILE}) {
        // Nothing was written to plans_, so both devices fail to open their plan. The cause and
        // the facade's own summary are both logged, under the same prefix.
        LogCapture log;
        auto made = BestShotQualityEstimator::create(nullptr, plans_.path().c_str(), device, {});
        EXPECT_EQ(made.getError(), TOLMError::InvalidConfig);
        EXPECT_FALSE(made.value);
        EXPECT_TRUE(log.contains("[BestShotQualityEstimator] failed to open plan"));
        EXPECT_TRUE(log.contains("[BestShotQualityEstimator] Failed to initialize strategy!"));
    }
}

// The face is clipped to the image, then a square one pixel larger than the longer side is placed
// around its centre. (600, 400, 100, 100) becomes (600, 400, 40, 80) in a 640 by 480 image, so x
// is 620 - 40 = 580 and the side 81. The square is not clipped again: 580 + 81 goes past 640. A
// face that misses the image has side 0, and the extra pixel still gives a 1 by 1 crop instead of
// an empty one.
TEST(BestShotCrop, MakeCropDescTable) {
    const struct {
        const char* name;
        tolm::Rect image;
        tolm::Detection detection;
        tolm::Rect expected;
    } cases[] = {
        {"inside", {0, 0, 640, 480}, detection(10, 20, 100, 60), {10, 0, 101, 101}},
        {"stored size larger than the image",
         {0, 0, 640, 480},
         detection(600, 400, 100, 100, 1280, 720),
         {580, 400, 81, 81}},
        {"misses the image", {0, 0, 64, 64}, detection(100, 100, 20, 20), {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tolm_internal::CropDesc d = tolm_internal::makeCropDesc(3, c.image, c.detection);
        EXPECT_EQ(d.sourceRect.x, c.expected.x);
        EXPECT_EQ(d.sourceRect.y, c.expected.y);
        EXPECT_EQ(d.sourceRect.width, c.expected.width);
        EXPECT_EQ(d.sourceRect.height, c.expected.height);
        EXPECT_EQ(d.canvasSize.x, c.expected.width);
        EXPECT_EQ(d.canvasSize.y, c.expected.height);
        // The target is 58 while the network input seen above is 48, so the resized square is
        // larger than what is bound.
        EXPECT_EQ(d.targetSize.x, 58);
        EXPECT_EQ(d.targetSize.y, 58);
        EXPECT_EQ(d.imageIndex, 3u);
    }
}

// ---- Several nets, on the build's sample data ----------------------------------

class SeveralNetsTest : public BestShotTest {
protected:
    // The runtime is already initialised here, because SetUpTestSuite is inherited and runs first.
    // Estimators made from engine_ are locals of the tests, so they are destroyed before the
    // fixture lets go of the engine.
    void SetUp() override {
        auto engine = tolm::createKorvane(KORVANE_SAMPLE_DATA_DIR, nullptr, nullptr);
        ASSERT_EQ(engine.getError(), TOLMError::Ok);
        engine_ = engine.value;
    }
    tolm::IBestShotQualityEstimatorPtr ascend() {
        auto made = BestShotQualityEstimator::create(engine_.get(), KORVANE_SAMPLE_DATA_DIR,
                                                     nurlo::DeviceClass::NPU_ASCEND, {});
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }
    // The leading slash in the searched names matters: without it, angle_estimation_nrlo_ would
    // also match a combined plan named ags_angle_estimation_nrlo_.
    static size_t runsOf(const std::vector<nurlo::testing::RunRecord>& runs, const char* plan) {
        size_t n = 0;
        for (const auto& r : runs) n += r.planPath.find(plan) != std::string::npos;
        return n;
    }

    tolm::IKorvanePtr engine_;
};

// AGS runs before the pose; only the requested networks run and only the
// requested members are filled.
TEST_F(SeveralNetsTest, RunsWhatIsRequestedAgsFirst) {
    const auto estimator = ascend();
    ASSERT_TRUE(estimator);
    {
        nurlo::testing::ScopedRecording recording;
        const auto records = estimator->estimateAsync(images_, faces_, request(3)).get();
        const auto runs = recording.take();
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_NE(runs[0].planPath.find("/ags_estimation_nrlo_"), std::string::npos);
        EXPECT_NE(runs[1].planPath.find("/angle_estimation_nrlo_"), std::string::npos);
        ASSERT_EQ(records.size(), 2u);
        for (const auto& r : records) EXPECT_TRUE(r.ags && r.headPose);
    }
    const struct {
        uint32_t bits;
        size_t agsRuns, poseRuns;
    } cases[] = {{1, 1, 0}, {2, 0, 1}, {0xFFFF, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        nurlo::testing::ScopedRecording recording;
        const auto records = estimator->estimateAsync(images_, faces_, request(c.bits)).get();
        const auto runs = recording.take();
        EXPECT_EQ(runsOf(runs, "/ags_estimation_nrlo_"), c.agsRuns);
        EXPECT_EQ(runsOf(runs, "/angle_estimation_nrlo_"), c.poseRuns);
        // Unlike the one network, estimateAsync leaves out here what was not requested, because
        // that plan does not run.
        for (const auto& r : records) {
            EXPECT_EQ(r.ags.has_value(), c.agsRuns == 1);
            EXPECT_EQ(r.headPose.has_value(), c.poseRuns == 1);
        }
    }
}

// An input the AGS estimator refuses: its code is thrown and no pose runs.
TEST_F(SeveralNetsTest, AgsFailureSkipsThePose) {
    // The strategy is called directly, without the facade, which throws on such an image from the
    // call itself. Here the call must return a future, since it stands outside the try, and the
    // error has to come out of get.
    auto strategy = tolm_internal::SeveralNetsStrategy::create(
        engine_.get(), KORVANE_SAMPLE_DATA_DIR, nurlo::DeviceClass::NPU_ASCEND, {});
    ASSERT_TRUE(strategy);
    const tolm::Image bgr(64, 64, tolm::Format::B8G8R8);
    nurlo::testing::ScopedRecording recording;
    auto future = strategy->estimateAsync(tolm::Span<const tolm::Image>(&bgr, 1),
                                          tolm::Span<const tolm::Detection>(faces_.data(), 1),
                                          request(3));
    try {
        future.get();
        ADD_FAILURE() << "no exception";
    } catch (const tolm::Exception& e) {
        EXPECT_NE(e.getError(), TOLMError::Ok);
    }
    // Not even the AGS plan runs, since its estimator refuses the image before running.
    EXPECT_TRUE(recording.take().empty());
}

// The caller's arrays may go as soon as estimateAsync returns (ASan reads).
TEST_F(SeveralNetsTest, CallerArraysMayGoAtOnce) {
    const auto estimator = ascend();
    ASSERT_TRUE(estimator);
    auto images = std::make_unique<std::vector<tolm::Image>>(images_);
    auto faces = std::make_unique<std::vector<tolm::Detection>>(faces_);
    auto future = estimator->estimateAsync(*images, *faces, request(3));
    // Frees the arrays while the chain may still be waiting to run. The pose step comes after AGS,
    // so both steps must read storage of their own, not the caller's spans.
    images.reset();
    faces.reset();
    const auto records = future.get();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[1].ags && records[1].headPose);
}

// The host task never blocks a worker: no watchdog helper is started.
TEST_F(SeveralNetsTest, NeverBlocksAWorker) {
    const auto estimator = ascend();
    ASSERT_TRUE(estimator);
    // Taken after creation, so a helper started while the estimators are built does not count.
    const uint64_t helpers = nurlo::testing::helperThreadsStarted();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(estimator->estimateAsync(images_, faces_, request(3)).get().size(), 2u);
    EXPECT_EQ(nurlo::testing::helperThreadsStarted(), helpers);
}

// A refused host task fails the future with the runtime error.
TEST_F(SeveralNetsTest, RefusedHostTaskFailsTheFuture) {
    const auto estimator = ascend();
    ASSERT_TRUE(estimator);
    // Affects one push only: the call still returns a future, the error comes out of get, and the
    // estimate at the end succeeds with the same estimator.
    nurlo::testing::refuseNextPushAsync();
    auto future = estimator->estimateAsync(images_, faces_, request(3));
    try {
        future.get();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to push async function");
    }
    std::vector<EstimationResult> out(2);
    EXPECT_EQ(estimator->estimate(images_, faces_, request(3), out).getError(), TOLMError::Ok);
}

// An engine without the head pose plan: InvalidConfig with both lines, and
// the AGS estimator is never asked for.
TEST_F(SeveralNetsTest, MissingHeadPosePlanIsInvalidConfig) {
    // The sample data without the angle plans.
    TempDir empty;
    for (const auto& entry : std::filesystem::directory_iterator(KORVANE_SAMPLE_DATA_DIR)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 tests for a prefix, so a name that merely contains the text, such
        // as ags_angle_estimation_nrlo_cpu.plan, would still be copied.
        if (name.rfind("angle_estimation_nrlo_", 0) == 0) continue;
        std::filesystem::copy(entry.path(), empty.path() + "/" + name,
                              std::filesystem::copy_options::recursive);
    }
    auto engine = tolm::createKorvane(empty.path().c_str(), nullptr, nullptr);
    // The engine itself starts without the angle plans; they are missed when the head pose
    // estimator is created.
    ASSERT_EQ(engine.getError(), TOLMError::Ok);
    LogCapture log;
    auto made = BestShotQualityEstimator::create(engine.value.get(), empty.path().c_str(),
                                                 nurlo::DeviceClass::NPU_ASCEND, {});
    EXPECT_EQ(made.getError(), TOLMError::InvalidConfig);
    EXPECT_TRUE(log.contains(
        "[BestShotQualityEstimator] SeveralNetsStrategy - Failed to create HeadPoseEstimator!"));
    EXPECT_TRUE(log.contains("[BestShotQualityEstimator] Failed to initialize strategy!"));
    // The pose estimator is created first even though AGS runs first, so a failure there ends
    // creation before this line is logged.
    EXPECT_FALSE(log.contains("[EstimatorFactory] Creating ags estimator."));
}

}  // namespace

namespace {

// The engine's head pose estimator with its image mode off: the pose step's
// ModuleNotInitialized reaches the batch form unchanged, after the AGS run.
TEST_F(SeveralNetsTest, ImageModeOffIsModuleNotInitialized) {
    tolm::ISettingsProvider* settings = engine_->getSettingsProvider();
    ASSERT_NE(settings, nullptr);
    // Set before ascend, so the strategy is built with the mode already off.
    settings->setValue("HeadPoseEstimator::Settings", "useEstimationByImage",
                       tolm::ISettingsProvider::Value(0));
    const auto estimator = ascend();
    ASSERT_TRUE(estimator);
    std::vector<EstimationResult> out(2);
    EXPECT_EQ(estimator->estimate(images_, faces_, request(3), out).getError(),
              TOLMError::ModuleNotInitialized);
    // The AGS step has finished by then, but its values are not handed out: a failed chain leaves
    // both members empty.
    for (const EstimationResult& r : out) EXPECT_FALSE(r.ags || r.headPose);
    // Request 1 has no pose step, so the mode that is still off does not matter.
    EXPECT_EQ(estimator->estimate(images_, faces_, request(1), out).getError(), TOLMError::Ok);
}

}  // namespace
