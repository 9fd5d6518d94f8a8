/*
 * Runs a liveness estimator against two small generated networks with constant outputs, so that
 * scores can be worked out by hand and inputs read back from recorded runs. The fixture writes
 * both plans to a temporary directory and builds the estimator from them, with settings that a
 * test changes beforehand. Some tests cover the running background that update() blends from
 * frames; others follow a frame and its background through crop, segmentation and score. The
 * refusals check that a failed call leaves the caller's output as it was.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>
#include <onnx_writer/OnnxWriter.h>
#include <tolm/ISettingsProvider.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Estimator/LivenessRGBMEstimator/LivenessRGBMEstimator.h"
#include "Image/ImageCv.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using korvane_test::TempDir;
using tolm::TOLMError;
using tolm_internal::LivenessRGBMEstimator;
using Value = tolm::ISettingsProvider::Value;

// A uniform image of `value` in every channel byte.
tolm::Image uniform(int width, int height, tolm::Format format, uint8_t value) {
    tolm::Image image(width, height, format);
    std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
    return image;
}

// Whether every byte of `image` is `value`.
bool allBytes(const tolm::Image& image, uint8_t value) {
    const auto* p = static_cast<const uint8_t*>(image.getData());
    for (int i = 0; i < image.getDataSize(); ++i)
        if (p[i] != value) return false;
    return true;
}

// Segmentation fixture: "data0" (N, 3, 224, 224) and "data1" (N, 8, 224,
// 224) in; `outputs` maps of `planes` x 112 x 112, map k the constant
// `logits[k]` (a 1x1 convolution with zero weights over both inputs).
onnx_writer::Model segmentationPlan(int outputs, int planes, const std::vector<float>& logits) {
    // The zero weights cancel the input, so a map depends on its bias alone; what the estimator
    // feeds in has to be checked on recorded tensors instead. `logits` needs at least `outputs`
    // entries.
    onnx_writer::Model m;
    m.input("data0", onnx_writer::kFloat, {"N", 3, 224, 224});
    m.input("data1", onnx_writer::kFloat, {"N", 8, 224, 224});
    m.node("Concat", {"data0", "data1"}, {"joined"}).attr("axis", 1);
    m.node("AveragePool", {"joined"}, {"half"})
        .attr("kernel_shape", {2, 2})
        .attr("strides", {2, 2});
    for (int k = 0; k < outputs; ++k) {
        const std::string name = "map" + std::to_string(k);
        // 11 is the 3 + 8 channels of the joined inputs; another count would not fit the
        // convolution.
        m.initializer(name + "_w", {planes, 11, 1, 1}, std::vector<float>(planes * 11, 0.0f));
        m.initializer(name + "_b", {planes}, std::vector<float>(planes, logits[k]));
        m.node("Conv", {"half", name + "_w", name + "_b"}, {name}).attr("kernel_shape", {1, 1});
        m.output(name, onnx_writer::kFloat, {"N", planes, 112, 112});
    }
    return m;
}

// Liveness fixture: "data0" (N, 3, 112, 112) and "data1" (N, 8, 112, 112)
// in; output k the constant `scores[k]`, shape (N, 1, 1, 1).
onnx_writer::Model livenessPlan(const std::vector<float>& scores) {
    onnx_writer::Model m;
    m.input("data0", onnx_writer::kFloat, {"N", 3, 112, 112});
    m.input("data1", onnx_writer::kFloat, {"N", 8, 112, 112});
    m.node("Concat", {"data0", "data1"}, {"joined"}).attr("axis", 1);
    m.node("GlobalAveragePool", {"joined"}, {"pooled"});
    for (size_t k = 0; k < scores.size(); ++k) {
        const std::string name = "score" + std::to_string(k);
        m.initializer(name + "_w", {1, 11, 1, 1}, std::vector<float>(11, 0.0f));
        m.initializer(name + "_b", {1}, {scores[k]});
        m.node("Conv", {"pooled", name + "_w", name + "_b"}, {name}).attr("kernel_shape", {1, 1});
        m.output(name, onnx_writer::kFloat, {"N", 1, 1, 1});
    }
    return m;
}

// Three different values, so that a change in the order of the maps shows: their logistics are
// about 0.269, 0.622 and 0.881.
const std::vector<float> kLogits = {-1.0f, 0.5f, 2.0f};
const std::vector<float> kScores = {0.9f, 0.5f, 0.25f};

// The defaults describe a pair of plans that the estimator accepts: three one-plane maps and three
// scores. EstimateRefusals departs from them to provoke output errors.
struct Plans {
    int segmentationOutputs = 3;
    int planes = 1;
    std::vector<float> scores = kScores;
};

// Gives each test its own directory and settings. Values must go in through set() before make() or
// create(), because creation is where they are checked.
class LivenessRGBMTest : public ::testing::Test {
protected:
    // The settings file has no entries, so a test sees the defaults unless it sets a key. A failed
    // ASSERT here keeps the test body from running with settings_ unset.
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        auto provider = tolm::createSettingsProvider(
            dir_.write("k.conf", "<?xml version=\"1.0\"?>\n<settings/>\n").c_str());
        ASSERT_TRUE(provider.isOk());
        settings_ = provider.value;
    }

    // A second call writes to the same two paths, which lets a loop swap the plans between cases.
    void writePlans(const Plans& plans = Plans()) {
        segmentationPlan(plans.segmentationOutputs, plans.planes, kLogits)
            .save(dir_.file("rgbm_liveness_pp_hand_frg_cpu.plan"));
        livenessPlan(plans.scores).save(dir_.file("rgbm_liveness_cpu.plan"));
    }

    tolm::ResultValue<TOLMError, tolm::ILivenessRGBMEstimatorPtr> create(
        nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU) {
        return LivenessRGBMEstimator::create(dir_.path().c_str(), deviceClass,
                                             nurlo::runtime::LaunchOptions(), settings_.get());
    }
    // Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. A
    // failure therefore does not stop the test, and the caller has to check the pointer before
    // using it.
    tolm::ILivenessRGBMEstimatorPtr make(const Plans& plans = Plans()) {
        writePlans(plans);
        auto made = create();
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }
    void set(const char* key, Value value) {
        settings_->setValue("LivenessRGBMEstimator::Settings", key, std::move(value));
    }

    TempDir dir_;
    tolm::ISettingsProviderPtr settings_;
};

// The weight is the larger of 1/n and 1/count, with n = 0 treated as 1. For count 100, frame 99
// still gets 1/99, while frame 250 stays at 1/100. A count of 1 puts the floor at 1, so frame 5
// has full weight.
TEST(LivenessRGBMWeight, OneOverTheFrameNumberDownToTheFloor) {
    const struct {
        uint32_t n, count;
        float weight;
    } cases[] = {
        {0, 100, 1.0f},  // the start of a sequence: the frame alone
        {1, 100, 1.0f},    {2, 100, 0.5f},    {3, 100, 1.0f / 3.0f}, {99, 100, 1.0f / 99.0f},
        {100, 100, 0.01f}, {250, 100, 0.01f}, {5, 1, 1.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolm_internal::rgbm::frameWeight(c.n, c.count), c.weight)
            << c.n << "/" << c.count;
}

// A blended result is background x (1 - w) + frame x w. Frame 2 has w = 0.5, so 10 and 20 give 15;
// frame 250 is past the count of 100 and has w = 0.01, so 100 and 200 give 101.
TEST_F(LivenessRGBMTest, UpdateTable) {
    set("backgroundCount", Value(100));
    auto estimator = make();
    ASSERT_TRUE(estimator);
    const tolm::Image none;
    const struct {
        const char* name;
        uint8_t frameValue;
        bool hasBackground;
        uint8_t backgroundValue;
        // 64 matches the frame; 32 makes the sizes differ, which update() reports as Internal.
        int backgroundWidth;
        uint32_t n;
        TOLMError code;
        int expected;  // the background's value afterwards; -1: shares the frame
        const char* message;
    } cases[] = {
        {"StartSharesTheFrame", 20, false, 0, 0, 0, TOLMError::Ok, -1, nullptr},
        {"FrameOneReplaces", 20, true, 10, 64, 1, TOLMError::Ok, 20, nullptr},
        {"FrameTwoIsTheMean", 20, true, 10, 64, 2, TOLMError::Ok, 15, nullptr},
        {"PastTheCountFixedWeight", 200, true, 100, 64, 250, TOLMError::Ok, 101, nullptr},
        {"ZeroWithBackgroundCountsAsOne", 20, true, 10, 64, 0, TOLMError::Ok, 20, nullptr},
        {"NoBackgroundLater", 20, false, 0, 0, 3, TOLMError::InvalidImage, 0,
         "[LivenessRGBMEstimator] update - background is invalid!"},
        {"OtherSize", 20, true, 10, 32, 2, TOLMError::Internal, 10, "Exception caught!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tolm::Image frame = uniform(64, 48, tolm::Format::R8G8B8, c.frameValue);
        tolm::Image background = c.hasBackground ? uniform(c.backgroundWidth, 48,
                                                           tolm::Format::R8G8B8, c.backgroundValue)
                                                 : none;
        const void* before = background.getData();
        LogCapture capture;
        EXPECT_EQ(estimator->update(frame, c.n, background).getError(), c.code);
        if (c.message) {
            EXPECT_TRUE(capture.contains(c.message));
        }
        EXPECT_TRUE(allBytes(frame, c.frameValue)) << "the frame is never written";
        if (c.code != TOLMError::Ok) {
            EXPECT_EQ(background.getData(), before) << "unchanged on failure";
            if (before) {
                EXPECT_TRUE(allBytes(background, c.backgroundValue));
            }
        } else if (c.expected < 0) {
            EXPECT_EQ(background.getData(), frame.getData());
        } else {
            EXPECT_NE(background.getData(), frame.getData());
            // A blended result lives in a buffer of its own, so another image that still holds the
            // old background keeps its pixels.
            EXPECT_NE(background.getData(), before);
            EXPECT_EQ(background.getWidth(), 64);
            EXPECT_EQ(background.getFormat(), tolm::Format::R8G8B8);
            EXPECT_TRUE(allBytes(background, static_cast<uint8_t>(c.expected)));
        }
    }
}

// After frame 0 the background and the frame share pixels, so blending in place would alter the
// caller's first image. Frame 2 has to move the background to a new buffer: 40 and 80 at weight
// 0.5 give 60 there, while the first image stays at 40.
TEST_F(LivenessRGBMTest, UpdateNeverWritesPixelsTheBackgroundShares) {
    auto estimator = make();
    ASSERT_TRUE(estimator);
    const tolm::Image first = uniform(8, 8, tolm::Format::R8, 40);
    tolm::Image background;
    ASSERT_EQ(estimator->update(first, 0, background).getError(), TOLMError::Ok);
    ASSERT_EQ(background.getData(), first.getData());
    // Any format but 0 is accepted.
    ASSERT_EQ(estimator->update(uniform(8, 8, tolm::Format::R8, 80), 2, background).getError(),
              TOLMError::Ok);
    EXPECT_TRUE(allBytes(first, 40));
    EXPECT_TRUE(allBytes(background, 60));

    tolm::Image invalid;
    LogCapture capture;
    EXPECT_EQ(estimator->update(invalid, 0, background).getError(), TOLMError::InvalidImage);
    EXPECT_TRUE(capture.contains("[LivenessRGBMEstimator] update - image is invalid!"));
}

TEST(LivenessRGBMCrop, WindowClippedCutShortScaledAndCentred) {
    // 100, 100, 60, 80 in 640 x 480: side 240, window (40, 20) to (220, 260),
    // region (40, 20, 179, 239), scaled to 167 x 223 at (28, 0).
    cv::Mat image(480, 640, CV_8UC3);
    // The fixed seed makes the image repeatable, and random bytes expose a shift of one pixel that
    // a uniform image would hide.
    cv::RNG rng(11);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat crop = tolm_internal::rgbm::makeCrop(image, cv::Rect(100, 100, 60, 80));
    ASSERT_EQ(crop.type(), CV_8UC3);
    ASSERT_EQ(crop.size(), cv::Size(224, 224));
    // The window is three times the detection each way, 180 x 240, less one column and one row.
    // The longer side sets the scale, 224 / 240, so 179 x 239 becomes 167 x 223; half of the space
    // left, rounded down, is the offset (28, 0).
    cv::Mat scaled;
    const float factor = 224.0f / 240.0f;
    // The factor is passed with an empty size on purpose. Given 167 x 223 instead, OpenCV would
    // derive the scale from it, 167 / 179 = 0.93296 rather than 0.93333, and the interpolated
    // bytes could differ.
    cv::resize(image(cv::Rect(40, 20, 179, 239)), scaled, cv::Size(), factor, factor,
               cv::INTER_LINEAR);
    ASSERT_EQ(scaled.size(), cv::Size(167, 223));
    cv::Mat expected = cv::Mat::zeros(224, 224, CV_8UC3);
    scaled.copyTo(expected(cv::Rect(28, 0, 167, 223)));
    EXPECT_EQ(cv::norm(crop, expected, cv::NORM_INF), 0.0);

    // Near the corner: the clipped window (0, 0, 130, 170) less a column and
    // a row, scaled to 120 x 158 and centred at (52, 33), not kept in place.
    const cv::Mat corner = tolm_internal::rgbm::makeCrop(image, cv::Rect(10, 10, 60, 80));
    // The scale still comes from the unclipped side, 3 x 80 = 240, so clipping does not enlarge
    // the face: 129 x 169 becomes 120.4 x 157.7, rounded to 120 x 158.
    cv::Mat cornerScaled;
    cv::resize(image(cv::Rect(0, 0, 129, 169)), cornerScaled, cv::Size(), factor, factor,
               cv::INTER_LINEAR);
    ASSERT_EQ(cornerScaled.size(), cv::Size(120, 158));
    cv::Mat centred = cv::Mat::zeros(224, 224, CV_8UC3);
    cornerScaled.copyTo(centred(cv::Rect(52, 33, 120, 158)));
    EXPECT_EQ(cv::norm(corner, centred, cv::NORM_INF), 0.0);
    // A window left of the image cannot be cut.
    EXPECT_THROW(tolm_internal::rgbm::makeCrop(image, cv::Rect(700, 10, 20, 20)), cv::Exception);
}

// The converter's value of channel byte `p` in plane k.
float normalised(double p, int k) {
    // Computed in double and narrowed once at the end, since the tests compare for equality. A
    // zero byte does not become 0: in plane 0 it gives -0.406 / 0.225, about -1.804, which tells a
    // black border from a plane left at zero.
    const double mean[] = {0.406, 0.456, 0.485}, std[] = {0.225, 0.224, 0.229};
    return static_cast<float>(p / (255.0 * std[k]) - mean[k] / std[k]);
}

float logistic(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Follows one estimate through both networks: what segmentation receives, how its maps reach the
// liveness network, and how the three scores combine.
TEST_F(LivenessRGBMTest, NetworkInputsAndScore) {
    set("coeff1", Value(0.6f));
    set("coeff2", Value(0.6f));
    auto estimator = make();
    ASSERT_TRUE(estimator);
    tolm::Image frame(640, 480, tolm::Format::R8G8B8);
    tolm::Image background(640, 480, tolm::Format::R8G8B8);
    // These must be views of the images, not copies, because setTo() fills the frame and
    // background through them. Different bytes per channel make a swap visible.
    cv::Mat f = tolm_internal::convert::toCV::image(frame),
            b = tolm_internal::convert::toCV::image(background);
    f.setTo(cv::Scalar(200, 100, 50));
    b.setTo(cv::Scalar(10, 20, 30));
    const tolm::Detection d = korvane_test::detection(100, 100, 60, 80);
    // Has to be in place before estimate(). The runs come back in the order they happened:
    // segmentation, then liveness.
    nurlo::testing::ScopedRecording recording;
    tolm::LivenessRGBMEstimation out;
    ASSERT_EQ(estimator->estimate(frame, d, background, out).getError(), TOLMError::Ok);
    const auto records = recording.take();
    ASSERT_EQ(records.size(), 2u);

    // Segmentation: background in planes 0-2, frame in 3-5, zeros after;
    // inside the region at (100, 100) of the canvas, outside at (0, 0).
    const nurlo::Tensor* data1 = records[0].input("data1");
    const nurlo::Tensor* data0 = records[0].input("data0");
    ASSERT_TRUE(data1 && data0);
    ASSERT_EQ(data1->shape(), nurlo::TensorShape({1, 8, 224, 224}));
    ASSERT_EQ(data0->shape(), nurlo::TensorShape({1, 3, 224, 224}));
    // Planes lie one after the other, so plane p, row y, column x is at p * 224 * 224 + y * 224 +
    // x.
    const float* planes = static_cast<const float*>(data1->buf(0));
    const size_t plane = 224 * 224;
    const int frameBytes[] = {200, 100, 50}, backgroundBytes[] = {10, 20, 30};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(planes[k * plane + 100 * 224 + 100], normalised(backgroundBytes[k], k));
        EXPECT_EQ(planes[(3 + k) * plane + 100 * 224 + 100], normalised(frameBytes[k], k));
        // The crop starts at column 28 of the canvas, so column 10 is border and 30 is inside. The
        // border is black before conversion and therefore holds the converted zero, not 0.0.
        EXPECT_EQ(planes[(3 + k) * plane + 100 * 224 + 10], normalised(0, k)) << "left border";
        EXPECT_EQ(planes[(3 + k) * plane + 100 * 224 + 30], normalised(frameBytes[k], k));
    }
    EXPECT_EQ(std::memcmp(data0->buf(0), planes + 3 * plane, 3 * plane * sizeof(float)), 0);
    // Planes 6 and 7 carry no image and hold a plain 0.0, unlike the border.
    for (size_t i = 6 * plane; i < 8 * plane; ++i) ASSERT_EQ(planes[i], 0.0f) << i;

    // Liveness: the logistic of map 2, then 0, then 1, then zeros.
    const nurlo::Tensor* maps = records[1].input("data1");
    ASSERT_TRUE(maps && records[1].input("data0"));
    ASSERT_EQ(maps->shape(), nurlo::TensorShape({1, 8, 112, 112}));
    const float* m = static_cast<const float*>(maps->buf(0));
    const size_t mapPlane = 112 * 112;
    // The order 2, 0, 1 gives about 0.881, 0.269 and 0.622 in the first three planes.
    const float expected[] = {logistic(kLogits[2]), logistic(kLogits[0]), logistic(kLogits[1])};
    for (size_t i = 0; i < 8 * mapPlane; ++i)
        ASSERT_EQ(m[i], i < 3 * mapPlane ? expected[i / mapPlane] : 0.0f) << i;
    EXPECT_EQ(std::memcmp(records[1].input("data0")->buf(0), m, 3 * mapPlane * sizeof(float)), 0);

    // Coefficient 3 is (1 - 0.6) - 0.6 = -0.2.
    const float c3 = (1.0f - 0.6f) - 0.6f;
    EXPECT_NEAR(c3, -0.2f, 1e-6f);
    // 0.54 + 0.30 - 0.05 = 0.79. Keep the brackets and the float type: the check below is for
    // equality, and another order of operations can round differently.
    const float score = (kScores[0] * 0.6f + kScores[1] * 0.6f) + kScores[2] * c3;
    EXPECT_EQ(out.score, score);
    EXPECT_FALSE(out.isReal) << "0.79 is not above 0.8";
}

// A one-channel background beside a three-channel frame is no error here: estimate() returns Ok
// and feeds a black background crop, so planes 0 to 2 hold the converted zero rather than the
// value for 90.
TEST_F(LivenessRGBMTest, BackgroundOfAnotherLayoutGivesAZeroCrop) {
    auto estimator = make();
    ASSERT_TRUE(estimator);
    const tolm::Image frame = uniform(640, 480, tolm::Format::R8G8B8, 90);
    const tolm::Image background = uniform(640, 480, tolm::Format::R8, 90);
    nurlo::testing::ScopedRecording recording;
    tolm::LivenessRGBMEstimation out;
    ASSERT_EQ(estimator->estimate(frame, korvane_test::detection(100, 100, 60, 80), background, out)
                  .getError(),
              TOLMError::Ok);
    const auto records = recording.take();
    ASSERT_FALSE(records.empty());
    const float* planes = static_cast<const float*>(records[0].input("data1")->buf(0));
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(planes[k * 224 * 224 + 100 * 224 + 100], normalised(0, k));
}

// Each case departs from a good call in one place, and the message tells which check or stage
// stopped it. The first six fail on the arguments, the rest on the outputs of a network or on a
// run that fails.
TEST_F(LivenessRGBMTest, EstimateRefusals) {
    const tolm::Image rgb = uniform(640, 480, tolm::Format::R8G8B8, 90);
    const tolm::Image bgr = uniform(640, 480, tolm::Format::B8G8R8, 90);
    const tolm::Image none;
    const tolm::Detection good = korvane_test::detection(100, 100, 60, 80);
    tolm::Detection noScore = good;
    noScore.score = 0.0f;
    tolm::Detection noImage = good;
    noImage.imageWidth = 0;
    const tolm::Detection outside = korvane_test::detection(700, 100, 60, 80);
    const struct {
        const char* name;
        Plans plans;
        const tolm::Image* frame;
        const tolm::Detection* detection;
        const tolm::Image* background;
        // Arms a failure for one network run; empty where none is needed. The last case lets
        // segmentation finish and fails the liveness run.
        std::function<void()> fault;
        TOLMError code;
        const char* message;
    } cases[] = {
        {"NoFrame",
         {},
         &none,
         &good,
         &rgb,
         nullptr,
         TOLMError::InvalidImage,
         "[LivenessRGBMEstimator] estimate - image is invalid!"},
        {"Bgr",
         {},
         &bgr,
         &good,
         &rgb,
         nullptr,
         TOLMError::InvalidImageFormat,
         "[LivenessRGBMEstimator] estimate - invalid image format 3, should be R8G8B8: (4)"},
        {"NoBackground",
         {},
         &rgb,
         &good,
         &none,
         nullptr,
         TOLMError::InvalidImage,
         "[LivenessRGBMEstimator] estimate - background is invalid!"},
        {"ScoreZero",
         {},
         &rgb,
         &noScore,
         &rgb,
         nullptr,
         TOLMError::InvalidDetection,
         "[LivenessRGBMEstimator] estimate - detection is invalid!"},
        {"NoImageSize",
         {},
         &rgb,
         &noImage,
         &rgb,
         nullptr,
         TOLMError::InvalidDetection,
         "[LivenessRGBMEstimator] estimate - detection is invalid!"},
        {"OutsideTheImage",
         {},
         &rgb,
         &outside,
         &rgb,
         nullptr,
         TOLMError::InvalidRect,
         "[LivenessRGBMEstimator] estimate - Invalid detection rect!"},
        {"TwoMaps",
         {2, 1, kScores},
         &rgb,
         &good,
         &rgb,
         nullptr,
         TOLMError::Internal,
         "[LivenessRGBMEstimator] estimate - nurlo Runtime segmentation: invalid outputs count!"},
        // Three maps of eight planes hold three times what the liveness input can.
        {"MapsTooLarge",
         {3, 8, kScores},
         &rgb,
         &good,
         &rgb,
         nullptr,
         TOLMError::Internal,
         "[LivenessRGBMEstimator] estimate - nurlo Runtime segmentation: outputs too large!"},
        {"TwoScores",
         {3, 1, {0.5f, 0.5f}},
         &rgb,
         &good,
         &rgb,
         nullptr,
         TOLMError::Internal,
         "[LivenessRGBMEstimator] estimate - nurlo Runtime dnm: invalid outputs!"},
        {"SegmentationFails",
         {},
         &rgb,
         &good,
         &rgb,
         [] { nurlo::testing::failNextRun(nurlo::Status::OutOfMemory); },
         TOLMError::Internal,
         "[LivenessRGBMEstimator] nurlo Runtime segmentation: Out of Memory"},
        {"LivenessFails",
         {},
         &rgb,
         &good,
         &rgb,
         [] { nurlo::testing::failNextRun(nurlo::Status::InvalidPlan, 1, 1); },
         TOLMError::Internal,
         "[LivenessRGBMEstimator] nurlo Runtime dnm: Invalid Plan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto estimator = make(c.plans);
        ASSERT_TRUE(estimator);
        // Armed after creation, right before the call, so that estimate() is what meets the fault.
        if (c.fault) c.fault();
        tolm::LivenessRGBMEstimation out;
        // Marker values: a refused call must leave the result untouched, even when it fails after
        // the first network has run.
        out.score = 42.0f;
        out.isReal = true;
        LogCapture capture;
        EXPECT_EQ(estimator->estimate(*c.frame, *c.detection, *c.background, out).getError(),
                  c.code);
        EXPECT_TRUE(capture.contains(c.message));
        EXPECT_EQ(out.score, 42.0f);
        EXPECT_TRUE(out.isReal);
        // Drops a fault that is still armed, so that it cannot reach the next case.
        nurlo::testing::resetFaults();
    }
}

TEST_F(LivenessRGBMTest, CreationSettingsAndMessages) {
    writePlans();
    const struct {
        const char* name;
        const char* key;
        float value;  // an integer for the count
        const char* message;
    } refused[] = {
        {"CountZero", "backgroundCount", 0,
         "[LivenessRGBMEstimator] Config error - backgroundCount should be >= 0!"},
        {"CountNegative", "backgroundCount", -3,
         "[LivenessRGBMEstimator] Config error - backgroundCount should be >= 0!"},
        {"ThresholdZero", "threshold", 0.0f,
         "[LivenessRGBMEstimator] Config error - threshold should be >= 0!"},
        {"Coeff1Negative", "coeff1", -0.1f,
         "[LivenessRGBMEstimator] Config error - coeff1 should be >= 0!"},
        {"Coeff2Negative", "coeff2", -1.0f,
         "[LivenessRGBMEstimator] Config error - coeff2 should be >= 0!"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Without this, the bad value set by the case before would still be there and could be the
        // one refused.
        settings_->clear();
        if (std::strcmp(c.key, "backgroundCount") == 0)
            set(c.key, Value(static_cast<int>(c.value)));
        else
            set(c.key, Value(c.value));
        LogCapture capture;
        auto made = create();
        EXPECT_EQ(made.getError(), TOLMError::InvalidConfig);
        EXPECT_FALSE(made.value);
        EXPECT_TRUE(capture.contains(c.message));
        // The liveness plan's success line waits for the settings.
        EXPECT_EQ(capture.count("[LivenessRGBMEstimator] model loaded: "), 1u);
    }

    settings_->clear();
    {
        // An unsupported device class falls back to the CPU with a log line, not an error. With
        // the settings cleared, this block also shows the defaults; two coefficients of 0.222
        // leave 0.556 for the third.
        LogCapture capture;
        auto made =
            LivenessRGBMEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::GPU_MOBILE,
                                          nurlo::runtime::LaunchOptions(), settings_.get());
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        EXPECT_TRUE(
            capture.contains("[LivenessRGBMEstimator] GPU_MOBILE is not supported. CPU is used."));
        EXPECT_TRUE(capture.contains("[LivenessRGBMEstimator] model loaded: " + dir_.path() +
                                     "/rgbm_liveness_cpu.plan"));
        // create() returns the interface type; the cast reaches settings() and coeff3() of the
        // class it built, while `made` keeps ownership.
        auto* estimator = static_cast<LivenessRGBMEstimator*>(made.value.get());
        EXPECT_EQ(estimator->settings().backgroundCount, 100u);
        EXPECT_EQ(estimator->settings().threshold, 0.8f);
        EXPECT_EQ(estimator->coeff3(), (1.0f - 0.222f) - 0.222f);
    }
    {
        LogCapture capture;
        // A null provider is an error, not a request for the defaults.
        auto made = LivenessRGBMEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU,
                                                  nurlo::runtime::LaunchOptions(), nullptr);
        EXPECT_EQ(made.getError(), TOLMError::InvalidConfig);
        EXPECT_FALSE(made.value);
    }
    // Comes last because the blocks above need this plan. The segmentation plan stays, so the
    // failure belongs to the second file alone.
    std::remove(dir_.file("rgbm_liveness_cpu.plan").c_str());
    LogCapture capture;
    auto made = create();
    EXPECT_EQ(made.getError(), TOLMError::ModelNotLoaded);
    EXPECT_TRUE(capture.contains("[LivenessRGBMEstimator] failed to open plan " + dir_.path() +
                                 "/rgbm_liveness_cpu.plan"));
}

}  // namespace
