/*
 * Checks an estimator that judges from three networks whether a face is real. The plain tests call
 * its helpers alone: cropping, the replay window, score combining, output size checks and a byte
 * archive. The fixture tests run the whole path: a picture, a detection and five points become
 * crops and a warp, then normalised tensors, then three network runs in a fixed order, then one
 * score compared with a threshold. Small generated plans with constant outputs stand in for the
 * networks, so scores are known beforehand while the recorded inputs show the preprocessing. The
 * fixture starts the runtime before an estimator is created.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>
#include <onnx_writer/OnnxWriter.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Estimator/LivenessFPREstimator/LivenessFPREstimator.h"
#include "Image/ImageCv.h"
#include "Warper/Warper.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using korvane_test::TempDir;
using tolm::TOLMError;
using tolm_internal::LivenessFPREstimator;
namespace fpr = tolm_internal::fpr;

// The box keeps the face's centre and is the factor times its size: a 40 x 50 face at (100, 80)
// has its centre at (120, 105), so factor 5 gives 200 x 250 from (20, -20). The expected crop is
// rebuilt with plain OpenCV calls and must match in every pixel.
TEST(FPRCrop, BoxOfTheFactorClippedScaledAndCentred) {
    cv::Mat image(480, 640, CV_8UC3);
    cv::RNG rng(3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    const struct {
        const char* name;
        cv::Rect rect;
        int factor, size;
        cv::Rect region;     // the clipped box
        int box;             // its longer side before clipping
        // Half of what is left over, rounded down. For LeftEdge the region is 119 wide in a 224
        // crop, so the corner is at (224 - 119) / 2 = 52.
        cv::Point corner;    // where the scaled region lands
        cv::Size scaled;
    } cases[] = {
        // Box (20, -20, 200, 250): clipped at the top, 179 x 206 at (22, 9).
        {"Phone5", {100, 80, 40, 50}, 5, 224, {20, 0, 200, 230}, 250, {22, 9}, {179, 206}},
        {"Phone3", {100, 80, 40, 50}, 3, 224, {60, 30, 120, 150}, 150, {22, 0}, {179, 224}},
        {"Flying3", {100, 80, 40, 50}, 3, 280, {60, 30, 120, 150}, 150, {28, 0}, {224, 280}},
        // At the left edge the clipped region is centred, not kept in place.
        {"LeftEdge", {0, 100, 40, 50}, 3, 224, {0, 50, 80, 150}, 150, {52, 0}, {119, 224}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat crop = fpr::makeCrop(image, c.rect, c.factor, c.size);
        ASSERT_EQ(crop.type(), CV_8UC3);
        ASSERT_EQ(crop.size(), cv::Size(c.size, c.size));
        // The scale comes from the box before clipping, so a face near the image edge is shown as
        // large as one in the middle. Phone5 has 224 / 250 = 0.896, which turns the clipped 200 x
        // 230 region into 179 x 206. Scaling by the clipped side instead would enlarge the face.
        const double s = static_cast<double>(c.size) / c.box;
        cv::Mat scaled;
        cv::resize(image(c.region), scaled, cv::Size(), s, s, cv::INTER_LINEAR);
        ASSERT_EQ(scaled.size(), c.scaled);
        // Whatever the scaled region does not cover stays black, be it the narrower side of the
        // box or a part cut off by the image edge.
        cv::Mat expected = cv::Mat::zeros(c.size, c.size, CV_8UC3);
        scaled.copyTo(expected(cv::Rect(c.corner, c.scaled)));
        EXPECT_EQ(cv::norm(crop, expected, cv::NORM_INF), 0.0);
    }
}

// The window is the middle 160 x 160 of the 250 x 250 warp, from (250 - 160) / 2 = 45, with 32
// zero pixels on each side: 32 + 160 + 32 = 224.
TEST(FPRCrop, ReplayWindowWithItsBorder) {
    cv::Mat warp(250, 250, CV_8UC3);
    // The noise starts at 1, so no warp pixel is zero and a border filled from the warp could not
    // pass for the black one.
    cv::RNG(4).fill(warp, cv::RNG::UNIFORM, 1, 256);
    const cv::Mat window = fpr::replayWindow(warp);
    ASSERT_EQ(window.size(), cv::Size(224, 224));
    cv::Mat expected = cv::Mat::zeros(224, 224, CV_8UC3);
    warp(cv::Rect(45, 45, 160, 160)).copyTo(expected(cv::Rect(32, 32, 160, 160)));
    EXPECT_EQ(cv::norm(window, expected, cv::NORM_INF), 0.0);
    // The cut would reach column 45 + 160 = 205 of a warp only 100 wide, so OpenCV throws. The
    // estimator turns this into an error code, as CompressedWarpLifecycle shows.
    EXPECT_THROW(fpr::replayWindow(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(1))), cv::Exception);
}

TEST(FPRScores, MeansOfTheThreeNetworks) {
    const float phone[] = {0.8f, 0.6f}, replay[] = {0.1f, 0.9f}, flying[] = {0.5f};
    const auto out = fpr::combine(phone, replay, flying, 0.6f);
    EXPECT_FLOAT_EQ(out.phoneScore, 0.7f);
    EXPECT_EQ(out.replayScore, 0.9f);
    EXPECT_EQ(out.flyingFacesScore, 0.5f);
    EXPECT_FLOAT_EQ(out.score, 0.7f);
    EXPECT_TRUE(out.isReal);
    const float zeros[] = {0.0f, 0.0f};
    const auto none = fpr::combine(zeros, zeros, zeros, 0.6f);
    EXPECT_EQ(none.score, 0.0f);
    EXPECT_FALSE(none.isReal);
    const float at[] = {0.6f, 0.6f};
    EXPECT_FALSE(fpr::combine(at, at, at, 0.6f).isReal) << "equal is not above";
}

// Only the number of values in the first output counts, not how the shape spreads them: (2, 1) and
// (1, 2) both hold two. Too many values are refused as well as too few, and a result with no
// output at all is refused without a throw.
TEST(FPRScores, OutputSizesExactly) {
    const auto result = [](nurlo::TensorShape shape) {
        std::vector<nurlo::Tensor> outputs;
        outputs.emplace_back(nurlo::DataType::Float32, shape);
        return nurlo::runtime::Result(std::move(outputs));
    };
    EXPECT_TRUE(fpr::exactOutput(result({2, 1}), 2));
    EXPECT_TRUE(fpr::exactOutput(result({1, 2}), 2));
    EXPECT_FALSE(fpr::exactOutput(result({1, 3}), 2));
    EXPECT_FALSE(fpr::exactOutput(result({1, 1}), 2));
    EXPECT_TRUE(fpr::exactOutput(result({1, 1}), 1));
    // A rank-0 tensor holds no values.
    EXPECT_FALSE(fpr::exactOutput(nurlo::runtime::Result({nurlo::Tensor()}), 1));
    EXPECT_FALSE(fpr::exactOutput(nurlo::runtime::Result(), 1));
}

// Reads move a cursor through the bytes, and a read that asks for more than is left fails as a
// whole. After 4 of 6 bytes, a read of 3 copies nothing and leaves the cursor in place, so the
// following read of 2 still gets "ef". A read of 0 succeeds even at the end.
TEST(FPRArchive, ReadsWhatWasWrittenAndNoMore) {
    std::vector<uint8_t> bytes;
    fpr::VectorArchive archive(bytes);
    // The hint must not change the length: after six bytes are written the vector holds 6, not 16.
    archive.setSizeHint(16);
    EXPECT_TRUE(archive.write("abcdef", 6));
    EXPECT_EQ(bytes.size(), 6u);
    char out[8] = {};
    EXPECT_TRUE(archive.read(out, 4));
    EXPECT_EQ(std::string(out, 4), "abcd");
    // Overwrites the earlier "abcd", so that a partial copy by the failing read would show in the
    // first byte.
    std::memset(out, 'x', sizeof(out));
    EXPECT_FALSE(archive.read(out, 3)) << "two bytes remain";
    EXPECT_EQ(out[0], 'x') << "nothing copied";
    EXPECT_TRUE(archive.read(out, 2));
    EXPECT_EQ(std::string(out, 2), "ef");
    EXPECT_FALSE(archive.read(out, 1));
    EXPECT_TRUE(archive.read(out, 0));
}

// A plan over "data" (N, 3, side, side) whose output 0 is (N, `values`), each
// row `constants` (a Gemm with zero weights); with `oneRow`, (1, values)
// whatever the batch.
onnx_writer::Model constantPlan(int side, const std::vector<float>& constants,
                                bool oneRow = false) {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 3, side, side});
    // Pooling and flattening reduce any picture to (N, 3). This keeps the weights tiny while the
    // plan still takes the full input size and a free batch N, which the phone network needs for
    // its two rows.
    m.node("GlobalAveragePool", {"data"}, {"gap"});
    m.node("Flatten", {"gap"}, {"flat"}).attr("axis", 1);
    const int values = static_cast<int>(constants.size());
    // Stored as (values, 3) and transposed by transB. With zero weights the product vanishes and
    // Gemm adds `b` to each row, so the output does not depend on the picture.
    m.initializer("w", {values, 3}, std::vector<float>(values * 3, 0.0f));
    m.initializer("b", {values}, constants);
    m.node("Gemm", {"flat", "w", "b"}, {oneRow ? "rows" : "out"}).attr("transB", 1);
    if (oneRow) {
        // Averaging equal rows over the batch axis gives the constants again, but in a single row.
        // A batch of two then yields one row, which the estimator has to refuse.
        m.node("ReduceMean", {"rows"}, {"out"}).attr("axes", {0}).attr("keepdims", 1);
        m.output("out", onnx_writer::kFloat, {1, values});
    } else {
        m.output("out", onnx_writer::kFloat, {"N", values});
    }
    return m;
}

// Values for the three constant plans. With these defaults the scores are 0.8, 0.9 and 0.5, so the
// total is about 0.733 and the face counts as real at the fixture's threshold of 0.6.
struct Outputs {
    std::vector<float> phone = {0.8f};
    std::vector<float> replay = {0.1f, 0.9f};
    std::vector<float> flying = {0.5f};
    bool phoneOneRow = false;
};

// A face in the middle of a 640 x 480 image with five plausible points
// (relative to the box).
tolm::Detection face() { return korvane_test::detection(260, 160, 120, 150); }
tolm::Landmarks5 points(const tolm::Detection& d, float dx = 0.0f) {
    const float x[] = {0.31f, 0.69f, 0.5f, 0.35f, 0.65f}, y[] = {0.38f, 0.38f, 0.56f, 0.76f, 0.76f};
    tolm::Landmarks5 l;
    for (int i = 0; i < 5; ++i)
        l.landmarks[i] = {x[i] * d.rect.width + dx, y[i] * d.rect.height};
    return l;
}
tolm::Image colour(uint8_t r, uint8_t g, uint8_t b) {
    tolm::Image image(640, 480, tolm::Format::R8G8B8);
    // The OpenCV matrix is a view on the image's own pixels, so setting it fills the image.
    // Channel 0 is red because the format is R8G8B8, not OpenCV's usual blue-first order.
    tolm_internal::convert::toCV::image(image).setTo(cv::Scalar(r, g, b));
    return image;
}
// Seeded noise, which a JPEG round trip does not keep exactly.
tolm::Image noise(uint32_t seed) {
    tolm::Image image(640, 480, tolm::Format::R8G8B8);
    cv::Mat view = tolm_internal::convert::toCV::image(image);
    cv::RNG(seed).fill(view, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// Gives each test a started runtime, a warper and a directory for the plans. A failed ASSERT in
// SetUp keeps the test body from running with a missing warper.
class FPRTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        auto warper = tolm_internal::Warper::create();
        ASSERT_TRUE(warper.isOk());
        warper_ = warper.value;
    }
    void writePlans(const Outputs& o = Outputs()) {
        // The file names and input sides (224, 224, 280) must agree with what the estimator opens
        // and feeds. Writing again replaces the earlier plans, which lets Refusals use other
        // outputs for each case.
        constantPlan(224, o.phone, o.phoneOneRow).save(dir_.file("phone_liveness_cpu.plan"));
        constantPlan(224, o.replay).save(dir_.file("replay_liveness_cpu.plan"));
        constantPlan(280, o.flying).save(dir_.file("flying_faces_liveness_v2_cpu.plan"));
    }
    tolm::ILivenessFPREstimatorPtr make(const Outputs& o = Outputs()) {
        writePlans(o);
        auto made = LivenessFPREstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU,
                                                 nurlo::runtime::LaunchOptions(), warper_, 0.6f);
        // An ASSERT cannot be used in a function that returns a value, so a failure is only noted
        // here. Callers must check the pointer before they use it.
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    TempDir dir_;
    tolm::IWarperPtr warper_;
};

// (x / 255 - mean) / std for channel byte `p`.
float normal(double p, double mean, double std) {
    return static_cast<float>((p / 255.0 - mean) / std);
}

TEST_F(FPRTest, NetworkInputsInOrderAndTheScore) {
    auto estimator = make();
    ASSERT_TRUE(estimator);
    const tolm::Image image = colour(200, 100, 50);
    const tolm::Detection d = face();
    nurlo::testing::ScopedRecording recording;
    tolm::LivenessFPREstimation out;
    ASSERT_EQ(estimator->estimate(image, d, points(d), false, out).getError(), TOLMError::Ok);
    const auto records = recording.take();
    // Three runs, not four: both phone crops go through the network as one batch of two.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[0].planPath.find("phone_liveness_cpu.plan"), std::string::npos);
    EXPECT_NE(records[1].planPath.find("replay_liveness_cpu.plan"), std::string::npos);
    EXPECT_NE(records[2].planPath.find("flying_faces_liveness_v2_cpu.plan"), std::string::npos);
    const nurlo::Tensor* phone = records[0].input("data");
    const nurlo::Tensor* replay = records[1].input("data");
    const nurlo::Tensor* flying = records[2].input("data");
    ASSERT_TRUE(phone && replay && flying);
    ASSERT_EQ(phone->shape(), nurlo::TensorShape({2, 3, 224, 224}));
    ASSERT_EQ(replay->shape(), nurlo::TensorShape({1, 3, 224, 224}));
    ASSERT_EQ(flying->shape(), nurlo::TensorShape({1, 3, 280, 280}));

    const double mean[] = {0.485, 0.456, 0.406}, std[] = {0.229, 0.224, 0.225};
    const int bytes[] = {200, 100, 50};
    // Reads a value from a tensor laid out as batch, channel, row, column. Row 1, channel 2 at
    // (112, 112) with side 224 is element ((1 * 3 + 2) * 224 + 112) * 224 + 112 = 276080. Note
    // that y comes before x.
    const auto at = [](const nurlo::Tensor* t, int n, int c, int y, int x) {
        const int side = t->shape()[2];
        return static_cast<const float*>(t->buf(0))[((n * 3 + c) * side + y) * side + x];
    };
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        // Phone row 0 (factor 5: box 600 x 750 clipped) and row 1 (factor 3,
        // the whole 360 x 450 box inside the image): the centre is the face,
        // the factor-5 row has zero borders beside it.
        EXPECT_NEAR(at(phone, 0, c, 112, 112), normal(bytes[c], mean[c], std[c]), 1e-5);
        // The 600 x 750 box is clipped to 600 x 480 and scaled by 224 / 750 to 179 x 143. That
        // leaves 22 black columns at the left, and column 5 is one of them.
        EXPECT_NEAR(at(phone, 0, c, 112, 5), normal(0, mean[c], std[c]), 1e-5);
        EXPECT_NEAR(at(phone, 1, c, 112, 112), normal(bytes[c], mean[c], std[c]), 1e-5);
        // Flying faces: the reversed mean and deviation.
        EXPECT_NEAR(at(flying, 0, c, 140, 140), normal(bytes[c], mean[2 - c], std[2 - c]), 1e-5);
        // Replay: the warp's centre inside the 32-pixel zero border.
        EXPECT_NEAR(at(replay, 0, c, 112, 112), normal(bytes[c], mean[c], std[c]), 1e-5);
        EXPECT_NEAR(at(replay, 0, c, 10, 112), normal(0, mean[c], std[c]), 1e-5);
        // Column 31 is the last one of the left border; the warp's pixels begin at 32.
        EXPECT_NEAR(at(replay, 0, c, 112, 31), normal(0, mean[c], std[c]), 1e-5);
    }
    EXPECT_FLOAT_EQ(out.phoneScore, 0.8f);
    EXPECT_FLOAT_EQ(out.replayScore, 0.9f);
    EXPECT_FLOAT_EQ(out.flyingFacesScore, 0.5f);
    EXPECT_FLOAT_EQ(out.score, (0.9f + 0.8f + 0.5f) / 3.0f);
    EXPECT_TRUE(out.isReal);
}

// Each case breaks one thing and checks the error code, the log message, how many networks ran and
// that the result is untouched. Bad input is refused before any network runs. A failing run is
// counted but stops the ones after it, while output sizes are looked at only once all three have
// run.
TEST_F(FPRTest, Refusals) {
    const tolm::Image rgb = colour(90, 90, 90);
    tolm::Image bgr(640, 480, tolm::Format::B8G8R8);
    const tolm::Image none;
    const tolm::Detection good = face();
    tolm::Detection noScore = good;
    noScore.score = 0.0f;
    // All five points are the same, so no scale or rotation can be derived from them and the warp
    // fails.
    const tolm::Landmarks5 coincide{};
    const struct {
        const char* name;
        Outputs outputs;
        const tolm::Image* image;
        const tolm::Detection* detection;
        const tolm::Landmarks5* landmarks;
        std::function<void()> fault;
        TOLMError code;
        const char* message;
        size_t runs;  // how many networks ran
    } cases[] = {
        {"NoImage", {}, &none, &good, nullptr, nullptr, TOLMError::InvalidImage,
         "[LivenessFPREstimator] estimate - image is invalid!", 0},
        {"Bgr", {}, &bgr, &good, nullptr, nullptr, TOLMError::InvalidImageFormat,
         "[LivenessFPREstimator] Invalid input image format 3; should be R8G8B8: (4).", 0},
        {"ScoreZero", {}, &rgb, &noScore, nullptr, nullptr, TOLMError::InvalidDetection,
         "[LivenessFPREstimator] estimate - detection is invalid!", 0},
        {"NoTransformation", {}, &rgb, &good, &coincide, nullptr, TOLMError::InvalidInput,
         "[LivenessFPREstimator] estimate - warping process error ", 0},
        {"PhoneFails", {}, &rgb, &good, nullptr,
         [] { nurlo::testing::failNextRun(nurlo::Status::Error); }, TOLMError::Internal,
         "[LivenessFPREstimator] nurlo Runtime: Error", 1},
        // A later success does not hide an earlier failure.
        {"ReplayFails", {}, &rgb, &good, nullptr,
         [] { nurlo::testing::failNextRun(nurlo::Status::OutOfMemory, 1, 1); },
         TOLMError::Internal, "[LivenessFPREstimator] nurlo Runtime: Out of Memory", 2},
        {"FlyingFails", {}, &rgb, &good, nullptr,
         [] { nurlo::testing::failNextRun(nurlo::Status::InvalidPlan, 1, 2); },
         TOLMError::Internal, "[LivenessFPREstimator] nurlo Runtime: Invalid Plan", 3},
        {"PhoneOneValue", {{0.8f}, {0.1f, 0.9f}, {0.5f}, true}, &rgb, &good, nullptr, nullptr,
         TOLMError::Internal, "[LivenessFPREstimator] invalid size of output phone tensor!", 3},
        {"PhoneTwoValuesPerRow", {{0.8f, 0.1f}, {0.1f, 0.9f}, {0.5f}}, &rgb, &good, nullptr,
         nullptr, TOLMError::Internal,
         "[LivenessFPREstimator] invalid size of output phone tensor!", 3},
        {"ReplayOneValue", {{0.8f}, {0.9f}, {0.5f}}, &rgb, &good, nullptr, nullptr,
         TOLMError::Internal, "[LivenessFPREstimator] invalid size of output replay tensor!", 3},
        {"ReplayThreeValues", {{0.8f}, {0.1f, 0.9f, 0.3f}, {0.5f}}, &rgb, &good, nullptr,
         nullptr, TOLMError::Internal,
         "[LivenessFPREstimator] invalid size of output replay tensor!", 3},
        {"FlyingTwoValues", {{0.8f}, {0.1f, 0.9f}, {0.5f, 0.5f}}, &rgb, &good, nullptr, nullptr,
         TOLMError::Internal,
         "[LivenessFPREstimator] invalid size of output flying faces tensor!", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto estimator = make(c.outputs);
        ASSERT_TRUE(estimator);
        // A null entry in the table means the usual points for the detection.
        const tolm::Landmarks5 landmarks = c.landmarks ? *c.landmarks : points(*c.detection);
        tolm::LivenessFPREstimation out;
        // A marker no successful call would leave behind, since it lies far outside the scores of
        // these plans. Finding it again proves that a failed call did not write to the result.
        out.score = 42.0f;
        // The fault is armed only after the estimator exists and is cleared straight after the
        // call, so that it cannot strike while plans load or carry over into the next case.
        if (c.fault) c.fault();
        nurlo::testing::ScopedRecording recording;
        LogCapture capture;
        EXPECT_EQ(estimator->estimate(*c.image, *c.detection, landmarks, false, out).getError(),
                  c.code);
        nurlo::testing::resetFaults();
        EXPECT_EQ(recording.take().size(), c.runs);
        if (c.message) {
            EXPECT_TRUE(capture.contains(c.message));
            EXPECT_EQ(out.score, 42.0f);
        }
    }
}

// Follows the stored warp through its states: empty, made by the first call with the flag, reused
// by later ones, cleared, and replaced from outside. Calls without the flag neither fill the store
// nor read it.
TEST_F(FPRTest, CompressedWarpLifecycle) {
    auto estimator = make();
    ASSERT_TRUE(estimator);
    const tolm::Image image = noise(1);
    const tolm::Image other = noise(2);
    const tolm::Detection d = face();
    tolm::LivenessFPREstimation out;
    // Runs one estimate and returns a copy of what the replay network was fed, the second record.
    // It returns an empty vector if that run is missing, so a failure shows up as a mismatch
    // instead of a crash.
    const auto replayInput = [&](const tolm::Image& picture, bool compressed) {
        nurlo::testing::ScopedRecording recording;
        EXPECT_EQ(estimator->estimate(picture, d, points(d), compressed, out).getError(),
                  TOLMError::Ok);
        const auto records = recording.take();
        EXPECT_EQ(records.size(), 3u);
        const nurlo::Tensor* t = records.size() > 1 ? records[1].input("data") : nullptr;
        const float* v = t ? static_cast<const float*>(t->buf(0)) : nullptr;
        return v ? std::vector<float>(v, v + t->elementCount()) : std::vector<float>();
    };

    EXPECT_FALSE(estimator->getCompressedWarp().isValid()) << "empty when new";
    const std::vector<float> plain = replayInput(image, false);
    EXPECT_FALSE(estimator->getCompressedWarp().isValid()) << "still empty without the flag";

    const std::vector<float> first = replayInput(image, true);
    const tolm::Image stored = estimator->getCompressedWarp();
    ASSERT_TRUE(stored.isValid());
    EXPECT_EQ(stored.getWidth(), 250);
    EXPECT_NE(first, plain) << "a JPEG round trip differs from the warp";
    EXPECT_EQ(estimator->getCompressedWarp().getData(), stored.getData()) << "shares its pixels";

    // Another face reuses the stored warp: the replay network sees the first.
    EXPECT_EQ(replayInput(other, true), first);
    EXPECT_EQ(estimator->getCompressedWarp().getData(), stored.getData());
    EXPECT_NE(replayInput(other, false), first);

    estimator->clearCompessedWarp();
    EXPECT_FALSE(estimator->getCompressedWarp().isValid());
    EXPECT_NE(replayInput(other, true), first) << "a new one from this face";

    tolm::Image mine(250, 250, tolm::Format::R8G8B8);
    std::memset(mine.getData(), 7, static_cast<size_t>(mine.getDataSize()));
    estimator->setCompressedWarp(mine);
    EXPECT_EQ(estimator->getCompressedWarp().getData(), mine.getData()) << "set shares pixels";

    // Unchecked: a warp too small for the replay window fails the call.
    estimator->setCompressedWarp(tolm::Image(100, 100, tolm::Format::R8G8B8));
    out.score = 42.0f;
    LogCapture capture;
    // The stored 100 x 100 warp is used as it is, and cutting the replay window from it throws.
    // The exception is caught inside the call and reported as Internal, with the result left
    // alone.
    EXPECT_EQ(estimator->estimate(image, d, points(d), true, out).getError(), TOLMError::Internal);
    EXPECT_TRUE(capture.contains("Exception caught!"));
    EXPECT_EQ(out.score, 42.0f);
    EXPECT_EQ(estimator->getCompressedWarp().getWidth(), 100) << "kept after the error";
}

// Eight threads share one estimator and mix estimating, setting, clearing and getting. For each
// `i` the eight values of `t` hit every operation twice, which makes 12 of each in all, and
// starting at different operations makes them overlap.
TEST_F(FPRTest, CompressedWarpOperationsFromManyThreads) {
    auto estimator = make();
    ASSERT_TRUE(estimator);
    const tolm::Image image = colour(200, 100, 50);
    const tolm::Detection d = face();
    tolm::Image mine(250, 250, tolm::Format::R8G8B8);
    std::memset(mine.getData(), 7, static_cast<size_t>(mine.getDataSize()));
    // Atomic because all the threads add to it; the checks themselves wait until they have joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                switch ((t + i) % 4) {
                    case 0: {
                        tolm::LivenessFPREstimation out;
                        if (estimator->estimate(image, d, points(d), true, out).getError() !=
                            TOLMError::Ok)
                            ++failures;
                        break;
                    }
                    case 1:
                        estimator->setCompressedWarp(mine);
                        break;
                    case 2:
                        estimator->clearCompessedWarp();
                        break;
                    default: {
                        const tolm::Image got = estimator->getCompressedWarp();
                        // An empty store is fine, as another thread may just have cleared it.
                        // Otherwise the width must be 250, whether the image is `mine` or a warp
                        // made by an estimate.
                        if (got.isValid() && got.getWidth() != 250) ++failures;
                    }
                }
            }
        });
    }
    // Must come before the counts are checked: after it no thread still holds a copy from
    // getCompressedWarp that would raise the reference count.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // No reference is lost or leaked: `mine` and, when it is stored, the store.
    const bool stored = estimator->getCompressedWarp().getData() == mine.getData();
    // Which operation came last is up to the scheduler, so both ends are allowed: 2 when the store
    // still shares `mine`, otherwise 1. The temporary image used for the comparison above is
    // already gone and does not count.
    EXPECT_EQ(mine.getRefCount(), stored ? 2 : 1);
}

// Uses `create` directly, as the device, warper and threshold vary. An unsupported device falls
// back to the CPU plans and still succeeds, whereas a missing warper or plan gives ModelNotLoaded.
TEST_F(FPRTest, Creation) {
    writePlans();
    {
        LogCapture capture;
        auto made = LivenessFPREstimator::create(dir_.path().c_str(), nurlo::DeviceClass::GPU_MOBILE,
                                                 nurlo::runtime::LaunchOptions(), warper_, 0.25f);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        EXPECT_EQ(static_cast<LivenessFPREstimator*>(made.value.get())->realThreshold(), 0.25f);
        EXPECT_TRUE(
            capture.contains("[LivenessFPREstimator] GPU_MOBILE is not supported. CPU is used."));
        EXPECT_EQ(capture.count("[LivenessFPREstimator] models are loaded"), 1u);
        EXPECT_FALSE(capture.contains("LaunchOptions are")) << "no dump";
    }
    {
        LogCapture capture;
        // All the plans are in place here, so the null warper is the only cause of the failure.
        auto made = LivenessFPREstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU,
                                                 nurlo::runtime::LaunchOptions(), nullptr, 0.6f);
        EXPECT_EQ(made.getError(), TOLMError::ModelNotLoaded);
        EXPECT_FALSE(made.value);
        EXPECT_TRUE(capture.contains("[LivenessFPREstimator] Failed to create IWarperPtr"));
        EXPECT_FALSE(capture.contains("models are loaded"));
    }
    // Only the middle of the three plans is removed, and the message must name exactly that path.
    std::remove(dir_.file("replay_liveness_cpu.plan").c_str());
    LogCapture capture;
    auto made = LivenessFPREstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU,
                                             nurlo::runtime::LaunchOptions(), warper_, 0.6f);
    EXPECT_EQ(made.getError(), TOLMError::ModelNotLoaded);
    EXPECT_TRUE(capture.contains("[LivenessFPREstimator] failed to open plan " + dir_.path() +
                                 "/replay_liveness_cpu.plan"));
}

}  // namespace
