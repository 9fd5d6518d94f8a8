/*
 * Checks how person boxes become network input and how heat maps become landmarks in image
 * coordinates. The box clipping is tested alone, without the runtime. The fixture tests write a
 * network with known heat maps to a temporary directory, load a detector from it, fill a batch
 * with detections and run the pass over a list of boxes. They wait on the returned future before
 * reading the batch, and recordings or injected faults show what reached the runtime. The last
 * test runs the sample plans, where only ranges can be checked.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Detector/HumanKeypointNets.h"
#include "Detector/HumanKeypointPass.h"
#include "Settings/Config.h"
#include "support/ComputeThreads.h"
#include "support/TempDir.h"

namespace {

using detector_test::keypointNet;
using detector_test::peakPattern;
using tolm::Detection;
using tolm_internal::HumanDetectionBatch;
using tolm_internal::HumanKeypointBox;
using tolm_internal::HumanLandmarksDetector;

// NaN compares false with everything, so range checks have to be written so that it ends up
// rejected; these cases pin that down.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The recorded size travels with the detection and defaults to 640 x 480, matching the large test
// image. Detections on another image must pass their own size, as the 64 x 64 one does.
Detection detection(float x, float y, float w, float h, int imageWidth = 640,
                    int imageHeight = 480) {
    Detection d;
    d.rect = {x, y, w, h};
    d.imageWidth = imageWidth;
    d.imageHeight = imageHeight;
    d.score = 0.9f;
    return d;
}

// R, G, B = 200, 100, 50 everywhere.
tolm::Image uniformImage(int width, int height) {
    // With one flat colour, resizing leaves the inside of a crop unchanged, so expected tensor
    // values don't depend on where the box lies. The three distinct channel values expose a
    // swapped channel order.
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = 200;
        pixels[i + 1] = 100;
        pixels[i + 2] = 50;
    }
    return tolm::Image(width, height, tolm::Format::R8G8B8,
                       static_cast<const void*>(pixels.data()));
}

// All zero is the result expected for a slot without a usable crop: the slot exists, but its
// landmarks have score 0, sit at the origin and are not visible.
void expectAllZero(const tolm::HumanLandmarks17& set) {
    for (const tolm::HumanLandmark& k : set.landmarks) {
        EXPECT_EQ(k.score, 0.0f);
        EXPECT_EQ(k.point, tolm::Point2f());
        EXPECT_FALSE(k.visible);
    }
}

TEST(HumanKeypointBox, ClipsToTheRecordedImageSize) {
    struct Case {
        const char* name;
        Detection detection;
        tolm::Rect expected;
    };
    // Edges are clipped before truncation: a left edge at -5.5 with width 20 ends at 14.5, giving
    // x 0 and width 14. Position and size are truncated separately, so 10.7 and 30.9 give 10 and
    // 30. Boxes that are empty or can't be represented all come back as the same zero rectangle.
    // An infinite width is still usable, because the image edge bounds it: 640 - 10 = 630.
    const Case cases[] = {
        {"inside, truncated", detection(10.7f, 20.2f, 30.9f, 40.5f), {10, 20, 30, 40}},
        {"left and top cut", detection(-5.5f, -3.0f, 20.0f, 30.0f), {0, 0, 14, 27}},
        // The recorded size bounds the box, not the real image.
        {"right and bottom cut",
         detection(600.0f, 400.0f, 100.0f, 100.0f, 620, 450),
         {600, 400, 20, 50}},
        {"wholly outside", detection(700.0f, 100.0f, 40.0f, 60.0f), {0, 0, 0, 0}},
        {"zero width", detection(10.0f, 10.0f, 0.0f, 60.0f), {0, 0, 0, 0}},
        {"zero recorded size", detection(10.0f, 10.0f, 40.0f, 60.0f, 0, 0), {0, 0, 0, 0}},
        {"NaN corner", detection(kNaN, 10.0f, 40.0f, 60.0f), {0, 0, 0, 0}},
        {"NaN width", detection(10.0f, 10.0f, kNaN, 60.0f), {0, 0, 0, 0}},
        {"infinite corner", detection(kInf, 10.0f, 40.0f, 60.0f), {0, 0, 0, 0}},
        {"infinite width, recorded size bounds it",
         detection(10.0f, 10.0f, kInf, 60.0f),
         {10, 10, 630, 60}},
        // 2^31 as a float does not fit an int.
        {"past the int range", detection(0.0f, 0.0f, 3e9f, 10.0f, 2147483647, 480), {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Names the table row in a failure message, since all rows share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tolm_internal::keypointBoxOf(c.detection), c.expected);
    }
}

class HumanKeypointPassTest : public ::testing::Test {
protected:
    // Runs once before the first test of this suite; the runtime must be up before a detector is
    // created.
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // Runs even when an assertion ends the test early, so a fault that was armed but not consumed
    // can't hit the next test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // Every heat map peaks at (10, 20) with 0.5.
    std::shared_ptr<const HumanLandmarksDetector> peakDetector() {
        // The plan has to be on disk before create is given the directory. The gain stays 0, so
        // the heat maps don't depend on the image and the expected points can be exact.
        dir_.write("human_keypoints_v2_cpu.plan",
                   keypointNet(17, peakPattern(17, 10, 20, 0.0f, 0.5f)).serialize());
        auto settings = tolm_internal::Config::create();
        return HumanLandmarksDetector::create(dir_.path().c_str(), settings.get(),
                                              nurlo::DeviceClass::CPU,
                                              nurlo::runtime::LaunchOptions(), "cpu");
    }

    // As a fixture member, the directory outlives the detector held by the test body.
    korvane_test::TempDir dir_;
};

TEST_F(HumanKeypointPassTest, ABoxWithoutCropGetsZerosAndTheOthersAreDecoded) {
    auto detector = peakDetector();
    ASSERT_TRUE(detector);
    const std::vector<tolm::Image> images = {uniformImage(640, 480), uniformImage(64, 64)};
    tolm::Ref<HumanDetectionBatch> batch =
        HumanDetectionBatch::create(2, tolm::HumanDetectionType::WithLandmarks17);
    // Box 1 starts at x = 700, beyond the width of 640, so it has no crop; it sits between two
    // valid boxes to show that results still go to the right slots. Box 2 touches the left image
    // edge.
    batch->detections(0) = {detection(100.0f, 100.0f, 40.0f, 60.0f),
                            detection(700.0f, 100.0f, 40.0f, 60.0f),
                            detection(0.0f, 50.0f, 40.0f, 60.0f)};
    // Image 1 has a slot that is not listed: it stays all zero.
    batch->detections(1) = {detection(1.0f, 1.0f, 20.0f, 30.0f, 64, 64)};
    std::vector<HumanKeypointBox> boxes;
    // Each entry carries the detection, the image index and the slot within that image.
    for (uint32_t j = 0; j < 3; ++j) boxes.push_back({batch->detections(0)[j], 0, j});

    nurlo::testing::ScopedRecording recording;
    // Waiting here is required before taking the recording or reading the batch.
    tolm_internal::addHumanKeypointsAsync(detector, images, boxes, batch).get();
    const std::vector<nurlo::testing::RunRecord> records = recording.take();

    // One push with the two crops that exist, normalised, in box order.
    ASSERT_EQ(records.size(), 1u);
    const nurlo::Tensor* data = records[0].input("data");
    ASSERT_NE(data, nullptr);
    // Three boxes were listed but the batch dimension is 2: the box without a crop takes up no
    // network input.
    ASSERT_EQ(data->shape(), (nurlo::TensorShape{2, 3, 192, 128}));
    const float* values = static_cast<const float*>(data->buf(0));
    const float red = (200.0f - 123.675f) / 58.395f;
    const float blue = (50.0f - 103.53f) / 57.375f;
    const size_t plane = 192 * 128;
    EXPECT_NEAR(values[0], red, 1e-4f);
    // Channel 2 at row 96, column 64, the middle of the canvas. Planes follow one another, each
    // 192 * 128 values long.
    EXPECT_NEAR(values[2 * plane + 96 * 128 + 64], blue, 1e-4f);
    // Box 2's canvas starts with its two-column border: zero, normalised.
    const float* second = values + data->stride(0);
    // Row 96, column 0 lies in the border and gives about -2.118, while column 64 of the same row
    // is image content at about 1.307.
    EXPECT_NEAR(second[96 * 128], -123.675f / 58.395f, 1e-4f);
    EXPECT_NEAR(second[96 * 128 + 64], red, 1e-4f);

    ASSERT_EQ(batch->getLandmarks17(0).size(), 3u);
    ASSERT_EQ(batch->getLandmarks17(1).size(), 1u);
    for (const tolm::HumanLandmark& k : batch->getLandmarks17(0)[0].landmarks) {
        EXPECT_EQ(k.score, 0.5f);
        // Exact comparison works because the expected coordinates are binary fractions. Boxes 0
        // and 2 have the same size and both points lie 11.09375 below the box top, but x is
        // 25.84375 from the left of box 0 and 27.109375 from that of box 2, whose canvas has the
        // border.
        EXPECT_EQ(k.point, tolm::Point2f(125.84375f, 111.09375f));
        EXPECT_TRUE(k.visible);
    }
    expectAllZero(batch->getLandmarks17(0)[1]);
    for (const tolm::HumanLandmark& k : batch->getLandmarks17(0)[2].landmarks)
        EXPECT_EQ(k.point, tolm::Point2f(27.109375f, 61.09375f));
    expectAllZero(batch->getLandmarks17(1)[0]);
}

TEST_F(HumanKeypointPassTest, WithoutAnyCropNothingRuns) {
    auto detector = peakDetector();
    ASSERT_TRUE(detector);
    tolm::Ref<HumanDetectionBatch> batch =
        HumanDetectionBatch::create(1, tolm::HumanDetectionType::WithLandmarks17);
    // One box lies outside the image and the other has a NaN corner, so both lose their crop for
    // different reasons.
    batch->detections(0) = {detection(700.0f, 100.0f, 40.0f, 60.0f),
                            detection(kNaN, 0.0f, 40.0f, 60.0f)};
    const std::vector<HumanKeypointBox> boxes = {{batch->detections(0)[0], 0, 0},
                                                 {batch->detections(0)[1], 0, 1}};
    nurlo::testing::ScopedRecording recording;
    tolm_internal::addHumanKeypointsAsync(detector, {uniformImage(640, 480)}, boxes, batch).get();
    EXPECT_TRUE(recording.take().empty());
    // Skipping the network must still leave one zeroed set per detection, so callers can index
    // landmarks by detection.
    ASSERT_EQ(batch->getLandmarks17(0).size(), 2u);
    for (const tolm::HumanLandmarks17& set : batch->getLandmarks17(0)) expectAllZero(set);
}

TEST_F(HumanKeypointPassTest, FailuresReachTheFuture) {
    auto detector = peakDetector();
    ASSERT_TRUE(detector);
    tolm::Ref<HumanDetectionBatch> batch =
        HumanDetectionBatch::create(1, tolm::HumanDetectionType::WithLandmarks17);
    batch->detections(0) = {detection(100.0f, 100.0f, 40.0f, 60.0f)};
    // Armed only after the detector exists, right before the call whose push should fail; get()
    // then rethrows the error.
    nurlo::testing::failNextPush(nurlo::Status::Error);
    EXPECT_THROW(tolm_internal::addHumanKeypointsAsync(detector, {uniformImage(640, 480)},
                                                       {{batch->detections(0)[0], 0, 0}}, batch)
                     .get(),
                 nurlo::runtime::RunError);
}

// The plans of the build's data directory, random weights: shapes and the
// road only.
TEST(HumanKeypointSamplePlans, EveryDeviceSuffixRunsThePass) {
    // This test doesn't use the fixture, so it starts the runtime itself.
    ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    auto settings = tolm_internal::Config::create();
    for (const char* suffix : {"cpu", "cpu-avx2"}) {
        SCOPED_TRACE(suffix);
        std::shared_ptr<const HumanLandmarksDetector> detector = HumanLandmarksDetector::create(
            KORVANE_SAMPLE_DATA_DIR, settings.get(), nurlo::DeviceClass::CPU,
            nurlo::runtime::LaunchOptions(), suffix);
        ASSERT_TRUE(detector);
        tolm::Ref<HumanDetectionBatch> batch =
            HumanDetectionBatch::create(1, tolm::HumanDetectionType::WithLandmarks17);
        // The second box reaches 660 x 490 and is cut to 40 x 80 by the image size, so both boxes
        // keep a crop.
        batch->detections(0) = {detection(100.0f, 100.0f, 40.0f, 60.0f),
                                detection(600.0f, 400.0f, 60.0f, 90.0f)};
        tolm_internal::addHumanKeypointsAsync(
            detector, {uniformImage(640, 480)},
            {{batch->detections(0)[0], 0, 0}, {batch->detections(0)[1], 0, 1}}, batch)
            .get();
        for (const tolm::HumanLandmarks17& set : batch->getLandmarks17(0)) {
            for (const tolm::HumanLandmark& k : set.landmarks) {
                // The strict lower bound also tells a decoded landmark from the zero left in a
                // slot without a crop.
                EXPECT_TRUE(k.score > 0.0f && k.score < 1.0f) << k.score;
                EXPECT_TRUE(std::isfinite(k.point.x) && k.point.x >= 0.0f);
                EXPECT_TRUE(std::isfinite(k.point.y) && k.point.y >= 0.0f);
            }
        }
    }
}

}  // namespace
