#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Detector/HumanDetector.h"
#include "Detector/HumanDetectorNets.h"
#include "Detector/HumanKeypointNets.h"
#include "Settings/Config.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using tolm::TOLMError;
using tolm_internal::HumanDetector;
using tolm_internal::HumanMapView;
using Value = tolm::ISettingsProvider::Value;

constexpr const char* kSection = "HumanDetector::Settings";
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A black R8G8B8 image with red (R = `red`) rectangles.
struct Block {
    int x, y, width, height;
    unsigned char red = 255;
};
tolm::Image drawImage(int width, int height, const std::vector<Block>& blocks = {},
                      tolm::Format format = tolm::Format::R8G8B8) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3, 0);
    for (const Block& b : blocks)
        for (int y = b.y; y < b.y + b.height; ++y)
            for (int x = b.x; x < b.x + b.width; ++x)
                pixels[(static_cast<size_t>(y) * width + x) * 3] = b.red;
    return tolm::Image(width, height, format, static_cast<const void*>(pixels.data()));
}

// A data directory with the detector's three plans (each can be left out)
// and a settings provider the tests fill.
class HumanDetectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    void SetUp() override { settings_ = tolm_internal::Config::create(); }
    void TearDown() override { nurlo::testing::resetFaults(); }

    static void writePlansTo(const korvane_test::TempDir& dir, bool detect = true,
                             bool redetect = true, bool keypoints = true, int outputs = 10) {
        if (detect)
            dir.write("human_v4_cpu.plan", detector_test::level0BodyNet(outputs).serialize());
        if (redetect)
            dir.write("human_redetect_cpu.plan", detector_test::redetectNet().serialize());
        // Every heat map peaks in its middle cell.
        if (keypoints)
            dir.write(
                "human_keypoints_v2_cpu.plan",
                detector_test::keypointNet(17, detector_test::peakPattern(17, 24, 16)).serialize());
    }
    void writePlans() { writePlansTo(dir_); }

    tolm::ResultValue<TOLMError, tolm::IHumanDetectorPtr> create(
        nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU,
        const nurlo::runtime::LaunchOptions& options = nurlo::runtime::LaunchOptions()) {
        return HumanDetector::create(dir_.path().c_str(), settings_.get(), deviceClass, options);
    }
    // A detector over all three plans, or a failed test.
    tolm::Ref<HumanDetector> made() {
        writePlans();
        auto created = create();
        EXPECT_EQ(created.getError(), TOLMError::Ok);
        return tolm::Ref<HumanDetector>(static_cast<HumanDetector*>(created.value.get()));
    }

    korvane_test::TempDir dir_;
    tolm::ISettingsProviderPtr settings_;
};

// --- Creation --------------------------------------------------------------------

// One setting value of a table row (settings values cannot be copied).
struct Setting {
    enum Kind { Real, Integer, Text } kind;
    float f;
    int i;
    const char* s;

    static Setting real(float v) { return {Real, v, 0, nullptr}; }
    static Setting integer(int v) { return {Integer, 0.0f, v, nullptr}; }
    static Setting text(const char* v) { return {Text, 0.0f, 0, v}; }
    Value make() const { return kind == Real ? Value(f) : kind == Integer ? Value(i) : Value(s); }
};

TEST_F(HumanDetectorTest, SettingsAreCheckedAtTheirBounds) {
    writePlans();
    struct Row {
        const char* key;
        Setting value;
        const char* message;  // null: accepted
    };
    const char* nmsMessage = "[HumanDetector] nms parameter should be either 'best' or 'mean'!";
    const Row rows[] = {
        {"ScoreThreshold", Setting::real(0.0f), nullptr},
        {"ScoreThreshold", Setting::real(1.0f), nullptr},
        {"ScoreThreshold", Setting::real(-0.01f),
         "[HumanDetector] ScoreThreshold should be between 0 and 1!"},
        {"ScoreThreshold", Setting::real(1.01f),
         "[HumanDetector] ScoreThreshold should be between 0 and 1!"},
        {"NMSThreshold", Setting::real(0.0f), nullptr},
        {"NMSThreshold", Setting::real(1.0f), nullptr},
        {"NMSThreshold", Setting::real(-0.01f),
         "[HumanDetector] NMSThreshold should be between 0 and 1!"},
        {"NMSThreshold", Setting::real(1.01f),
         "[HumanDetector] NMSThreshold should be between 0 and 1!"},
        {"RedetectScoreThreshold", Setting::real(0.0f), nullptr},
        {"RedetectScoreThreshold", Setting::real(1.0f), nullptr},
        {"RedetectScoreThreshold", Setting::real(-0.01f),
         "[HumanDetector] RedetectScoreThreshold should be between 0 and 1!"},
        {"RedetectScoreThreshold", Setting::real(1.01f),
         "[HumanDetector] RedetectScoreThreshold should be between 0 and 1!"},
        {"RedetectNMSThreshold", Setting::real(0.0f), nullptr},
        {"RedetectNMSThreshold", Setting::real(1.0f), nullptr},
        {"RedetectNMSThreshold", Setting::real(-0.01f),
         "[HumanDetector] RedetectNMSThreshold should be between 0 and 1!"},
        {"RedetectNMSThreshold", Setting::real(1.01f),
         "[HumanDetector] RedetectNMSThreshold should be between 0 and 1!"},
        {"imageSize", Setting::integer(-1), "[HumanDetector] imageSize should not be nagative!"},
        {"RedetectTensorSize", Setting::integer(-1),
         "[HumanDetector] redetectTensorSize should not be nagative!"},
        {"RedetectHumanTargetSize", Setting::integer(0), nullptr},
        {"RedetectHumanTargetSize", Setting::integer(-1),
         "[HumanDetector] redetectHumanTargetSize should not be nagative!"},
        {"nms", Setting::text("best"), nullptr},
        {"nms", Setting::text("Best"), nmsMessage},
        {"nms", Setting::text("MEAN"), nmsMessage},
        {"nms", Setting::text("median"), nmsMessage},
        {"RedetectNMS", Setting::text("mean"), nullptr},
        {"RedetectNMS", Setting::text("Mean"),
         "[HumanDetector] RedetectNMS parameter should be either 'best' or 'mean'!"},
        // A value of another type is the default.
        {"ScoreThreshold", Setting::integer(7), nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + (r.message ? " refused" : " accepted"));
        settings_->clear();
        settings_->setValue(kSection, r.key, r.value.make());
        LogCapture capture;
        auto created = create();
        if (r.message) {
            EXPECT_EQ(created.getError(), TOLMError::InvalidConfig);
            EXPECT_FALSE(created.value);
            EXPECT_EQ(capture.count(r.message), 1u);
        } else {
            EXPECT_EQ(created.getError(), TOLMError::Ok);
            EXPECT_TRUE(created.value);
        }
    }
}

TEST_F(HumanDetectorTest, MembersAndTheLogFollowTheSettings) {
    writePlans();
    settings_->setValue(kSection, "imageSize", Value(0));
    settings_->setValue(kSection, "nms", Value("best"));
    settings_->setValue(kSection, "RedetectNMS", Value("mean"));
    settings_->setValue(kSection, "ScoreThreshold", Value(0.3f));
    LogCapture capture;
    auto created = create();
    ASSERT_EQ(created.getError(), TOLMError::Ok);
    const auto& d = static_cast<const HumanDetector&>(*created.value);
    EXPECT_FALSE(d.doResize());
    EXPECT_EQ(d.imageSize(), 640u);
    EXPECT_EQ(d.scoreThreshold(), 0.3f);
    EXPECT_EQ(d.nmsThreshold(), 0.5f);
    EXPECT_EQ(d.detectNMSType(), tolm_internal::NMSType::Best);
    EXPECT_EQ(d.redetectNMSType(), tolm_internal::NMSType::Mean);
    EXPECT_EQ(d.redetectTensorSize(), 110);
    EXPECT_EQ(d.redetectExpandCoeff(), 110.0f / (85.0f + 85.0f) - 0.5f);
    EXPECT_EQ(d.detectNMS().minCount, 2u);
    EXPECT_EQ(d.redetectNMS().minCount, 1u);
    EXPECT_EQ(d.mergeNMS().minCount, 1u);
    EXPECT_EQ(capture.count(
                  "Initialising Human detector\n    ScoreThreshold = 0.300000\n    NMSThreshold = "
                  "0.500000\n    RedetectScoreThreshold = 0.100000\n    RedetectNMSThreshold = "
                  "0.400000\n    imageSize = 640\n    redetectTensorSize = 110\n    "
                  "redetectHumanTargetSize = 85\n    redetectExpandCoeff = 0.147059\n    do resize "
                  "= 0\n    NMSType = Best\n    RedetectNMSType = Mean\n"),
              1u);
    EXPECT_TRUE(capture.contains("[HumanDetector] LaunchOptions are :"));
}

TEST_F(HumanDetectorTest, PlansBeforeSettingsBeforeTheKeypointNetwork) {
    struct Row {
        const char* name;
        bool detect, redetect, keypoints, badSettings;
        TOLMError expected;
        const char* message;  // a plan file name is followed by the failure message
    };
    const Row rows[] = {
        {"no detection plan", false, true, true, true, TOLMError::ModelNotLoaded,
         "human_v4_cpu.plan"},
        {"no redetection plan", true, false, true, true, TOLMError::ModelNotLoaded,
         "human_redetect_cpu.plan"},
        {"bad settings, no keypoint plan", true, true, false, true, TOLMError::InvalidConfig,
         "[HumanDetector] ScoreThreshold should be between 0 and 1!"},
        {"no keypoint plan", true, true, false, false, TOLMError::Internal,
         "[HumanDetector] Inference failed!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::TempDir dir;
        writePlansTo(dir, r.detect, r.redetect, r.keypoints);
        settings_->clear();
        if (r.badSettings) settings_->setValue(kSection, "ScoreThreshold", Value(2.0f));
        LogCapture capture;
        auto created =
            HumanDetector::create(dir.path().c_str(), settings_.get(), nurlo::DeviceClass::CPU,
                                  nurlo::runtime::LaunchOptions());
        EXPECT_EQ(created.getError(), r.expected);
        EXPECT_FALSE(created.value);
        const std::string message =
            r.expected == TOLMError::ModelNotLoaded
                ? "[HumanDetector] Failed to open plan from " + dir.file(r.message)
                : std::string(r.message);
        EXPECT_EQ(capture.count(message), 1u) << message;
        if (r.expected == TOLMError::Internal) {
            EXPECT_TRUE(capture.contains("[HumanLandmarksDetector]  Failed to open plan from"));
        }
    }
}

TEST_F(HumanDetectorTest, MobileGpuUsesTheCpuPlansWithOneWarning) {
    writePlans();
    LogCapture capture;
    auto created = create(nurlo::DeviceClass::GPU_MOBILE);
    ASSERT_EQ(created.getError(), TOLMError::Ok);
    EXPECT_EQ(static_cast<const HumanDetector&>(*created.value).deviceClass(),
              nurlo::DeviceClass::CPU);
    EXPECT_EQ(capture.count("[HumanDetector] GPU_MOBILE is not supported. CPU is used."), 1u);

    nurlo::runtime::LaunchOptions badGpu;
    badGpu.deviceId = 16;
    EXPECT_EQ(create(nurlo::DeviceClass::GPU, badGpu).getError(), TOLMError::InvalidInput);
}

// --- Validation ------------------------------------------------------------------

TEST_F(HumanDetectorTest, ValidateChecksRegionsAndTheirResizedSize) {
    auto detector = made();
    ASSERT_TRUE(detector);
    const tolm::Image big = drawImage(2000, 1000);
    const tolm::Image bgr = drawImage(64, 64, {}, tolm::Format::B8G8R8);
    struct Row {
        const char* name;
        std::vector<tolm::Rect> rois;
        uint32_t count;
        TOLMError expected;
        const char* message;
    };
    const Row rows[] = {
        {"1000x600 resizes to 640x384", {{0, 0, 1000, 600}}, 1, TOLMError::Ok, nullptr},
        {"2000x100 alone",
         {{0, 0, 2000, 100}},
         1,
         TOLMError::InvalidRect,
         "[HumanDetector - validate] Input image after resize will be less than 40. Size = 640 32"},
        {"2000x100 beside another",
         {{0, 0, 1000, 600}, {0, 0, 2000, 100}},
         1,
         TOLMError::ValidationFailed,
         "Size = 640 32"},
        {"one pixel past the right edge",
         {{1, 0, 2000, 600}},
         1,
         TOLMError::ValidationFailed,
         "[HumanDetector] Rect 0 is out of bounds."},
        {"no detections",
         {{0, 0, 1000, 600}},
         0,
         TOLMError::InvalidInput,
         "[HumanDetector] Invalid detection per image count 0!"},
        {"count past the signed range",
         {{0, 0, 1000, 600}},
         0x80000000u,
         TOLMError::InvalidInput,
         "[HumanDetector] Invalid detection per image count -2147483648!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<tolm::Image> images(r.rois.size(), big);
        LogCapture capture;
        EXPECT_EQ(detector->validate(images, r.rois, r.count, {}).getError(), r.expected);
        if (r.message) {
            EXPECT_TRUE(capture.contains(r.message));
        }
    }

    // With an errors span every region gets its code.
    const std::vector<tolm::Image> images(3, big);
    const std::vector<tolm::Rect> rois = {{0, 0, 2000, 100}, {0, 0, 1000, 600}, {0, 0, 100, 1000}};
    std::vector<tolm::Result<TOLMError>> errors(3);
    EXPECT_EQ(detector->validate(images, rois, 1, errors).getError(), TOLMError::ValidationFailed);
    EXPECT_EQ(errors[0].getError(), TOLMError::InvalidRect);
    EXPECT_EQ(errors[1].getError(), TOLMError::Ok);
    EXPECT_EQ(errors[2].getError(), TOLMError::Ok) << "100x1000 resizes to 64x640";

    const tolm::Rect small(0, 0, 64, 64);
    EXPECT_EQ(detector
                  ->validate(tolm::Span<const tolm::Image>(&bgr, 1),
                             tolm::Span<const tolm::Rect>(&small, 1), 1, {})
                  .getError(),
              TOLMError::ValidationFailed);
    EXPECT_EQ(
        detector
            ->detect(tolm::Span<const tolm::Image>(&bgr, 1),
                     tolm::Span<const tolm::Rect>(&small, 1), 1, tolm::HumanDetectionType::BoxOnly)
            .getError(),
        TOLMError::ValidationFailed);
}

// --- Crop plan -------------------------------------------------------------------

TEST_F(HumanDetectorTest, RegionsAreCutIntoAlignedCanvasesAndBatchedByTargetSize) {
    struct Row {
        const char* name;
        int imageSize;  // the setting
        std::vector<tolm::Rect> rois;
        std::vector<nurlo::TensorShape> runs;  // inputs of the network runs, any order
    };
    const Row rows[] = {
        {"100x300 keeps scale 1", 640, {{10, 20, 100, 300}}, {{1, 3, 320, 128}}},
        {"1920x1080 is downscaled", 640, {{0, 0, 1920, 1080}}, {{1, 3, 363, 640}}},
        {"imageSize 0 keeps the canvas", 0, {{0, 0, 1920, 1080}}, {{1, 3, 1088, 1920}}},
        {"17 equal regions",
         640,
         std::vector<tolm::Rect>(17, {0, 0, 64, 64}),
         {{16, 3, 64, 64}, {1, 3, 64, 64}}},
        {"two target sizes",
         640,
         {{0, 0, 64, 64}, {0, 0, 128, 64}, {0, 0, 64, 64}},
         {{2, 3, 64, 64}, {1, 3, 64, 128}}},
    };
    writePlans();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        settings_->setValue(kSection, "imageSize", Value(r.imageSize));
        auto created = create();
        ASSERT_EQ(created.getError(), TOLMError::Ok);
        const std::vector<tolm::Image> images(r.rois.size(),
                                              drawImage(1920, 1080, {{10, 20, 1, 1, 200}}));
        nurlo::testing::ScopedRecording recording;
        ASSERT_EQ(
            created.value->detect(images, r.rois, 1, tolm::HumanDetectionType::BoxOnly).getError(),
            TOLMError::Ok);
        const auto records = recording.take();
        ASSERT_EQ(records.size(), r.runs.size());
        std::vector<nurlo::TensorShape> shapes;
        for (const auto& record : records) {
            EXPECT_EQ(record.kind, nurlo::testing::RunRecord::Kind::Run);
            shapes.push_back(record.input("data")->shape());
        }
        for (const nurlo::TensorShape& expected : r.runs)
            EXPECT_NE(std::find(shapes.begin(), shapes.end(), expected), shapes.end());
        if (r.rois[0].x == 10) {
            // The region's corner pixel first, zero past its right edge.
            const float* data = static_cast<const float*>(records[0].input("data")->buf(0));
            EXPECT_EQ(data[0], 200.0f);
            EXPECT_EQ(data[1], 0.0f);
            EXPECT_EQ(data[110], 0.0f);
        }
    }
}

// --- Decoding --------------------------------------------------------------------

// Hand-made maps of one batch item: level l is h[l] x w[l]; scores and box
// values start at `fill`.
struct Maps {
    std::vector<std::vector<float>> data;
    std::vector<HumanMapView> views;

    Maps(int h = 2, int w = 3, float scoreFill = 0.0f, float boxFill = 0.0f) {
        data.resize(10);
        for (int l = 0; l < 5; ++l) {
            data[l].assign(static_cast<size_t>(h) * w, scoreFill);
            data[5 + l].assign(static_cast<size_t>(4) * h * w, boxFill);
        }
        for (int j = 0; j < 10; ++j) {
            HumanMapView v;
            v.data = data[j].data();
            v.size = data[j].size();
            v.items = 1;
            v.itemStride = data[j].size();
            v.height = h;
            v.width = w;
            views.push_back(v);
        }
    }
    float& score(int level, int y, int x) { return data[level][y * views[level].width + x]; }
    float& box(int level, int plane, int y, int x) {
        const auto& v = views[level];
        return data[5 + level][(plane * v.height + y) * v.width + x];
    }
};

std::vector<tolm::Human> decode(const Maps& maps, float threshold = 0.45f) {
    std::vector<tolm::Human> humans;
    EXPECT_EQ(HumanDetector::postprocessingDetect(maps.views, threshold, humans, 0).getError(),
              TOLMError::Ok);
    return humans;
}

TEST(HumanDetectorDecode, OneCellPerLevelGivesItsBox) {
    Maps maps;
    // Level l, cell (1, 2): centre ((2.5) s, (1.5) s); t = 0 gives +-A.
    for (int l = 0; l < 5; ++l) maps.score(l, 1, 2) = 0.5f + 0.1f * static_cast<float>(l);
    maps.box(2, 0, 1, 2) = std::log(0.5f);  // left edge half an anchor away
    const std::vector<tolm::Human> humans = decode(maps);
    ASSERT_EQ(humans.size(), 5u);
    const float strides[5] = {8, 16, 32, 64, 128};
    const float anchors[5] = {48, 96, 192, 384, 768};
    for (int l = 0; l < 5; ++l) {
        SCOPED_TRACE(l);
        const float cx = 2.5f * strides[l], cy = 1.5f * strides[l];
        const float left = l == 2 ? cx - 0.5f * anchors[l] : cx - anchors[l];
        const tolm::Detection& d = humans[l].detection;
        EXPECT_FLOAT_EQ(d.rect.x, left);
        EXPECT_FLOAT_EQ(d.rect.y, cy - anchors[l]);
        EXPECT_FLOAT_EQ(d.rect.width, cx + anchors[l] - left);
        EXPECT_FLOAT_EQ(d.rect.height, 2 * anchors[l]);
        EXPECT_EQ(d.score, 0.5f + 0.1f * static_cast<float>(l));
        EXPECT_EQ(d.imageWidth, 0);
        EXPECT_FALSE(humans[l].hasLandmarks17);
    }
}

TEST(HumanDetectorDecode, ThresholdNaNAndNonFiniteBoxes) {
    Maps maps;
    maps.score(0, 0, 0) = 0.45f;  // equal to the threshold: kept
    maps.score(0, 0, 1) = 0.4499f;
    maps.score(0, 0, 2) = kNaN;
    maps.score(0, 1, 0) = 0.9f;  // e^100 is infinite: dropped
    maps.box(0, 2, 1, 0) = 100.0f;
    maps.score(0, 1, 1) = 0.9f;  // a NaN box value: dropped
    maps.box(0, 1, 1, 1) = kNaN;
    maps.score(1, 0, 0) = 2.0f;  // raw score, not squashed
    const std::vector<tolm::Human> humans = decode(maps);
    ASSERT_EQ(humans.size(), 2u);
    EXPECT_EQ(humans[0].detection.score, 0.45f);
    EXPECT_EQ(humans[1].detection.score, 2.0f);
    EXPECT_FLOAT_EQ(humans[1].detection.rect.x, 8.0f - 96.0f);
    // Candidates come level by level, then row by row, then column by column.
    Maps order;
    order.score(1, 0, 0) = 0.5f;
    order.score(0, 1, 0) = 0.6f;
    order.score(0, 0, 2) = 0.7f;
    const std::vector<tolm::Human> ordered = decode(order);
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0].detection.score, 0.7f);
    EXPECT_EQ(ordered[1].detection.score, 0.6f);
    EXPECT_EQ(ordered[2].detection.score, 0.5f);
}

TEST(HumanDetectorDecode, MapsThatDoNotFitAreRefusedBeforeAnyRead) {
    struct Row {
        const char* name;
        void (*spoil)(Maps&);
    };
    const Row rows[] = {
        {"box map of another width", [](Maps& m) { m.views[7].width = 2; }},
        {"box map with three planes",
         [](Maps& m) { m.views[8].itemStride = m.views[8].size = 3 * 2 * 3; }},
        {"score map shorter than its grid", [](Maps& m) { m.views[1].size = 5; }},
        {"no data", [](Maps& m) { m.views[4].data = nullptr; }},
        {"item past the batch", [](Maps& m) { m.views[0].items = 0; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Maps maps(2, 3, 0.9f);
        r.spoil(maps);
        std::vector<tolm::Human> humans;
        LogCapture capture;
        EXPECT_THROW((void)HumanDetector::postprocessingDetect(maps.views, 0.45f, humans, 0),
                     std::runtime_error);
        EXPECT_TRUE(humans.empty());
        EXPECT_TRUE(capture.contains("[HumanDetector] Inference output size mismatch!"));
    }
}

TEST(HumanDetectorDecode, MapBackRoundsHalvesUp) {
    const struct {
        float v, expected;
    } rows[] = {{-3.7f, -4.0f}, {-3.5f, -3.0f}, {10.5f, 11.0f}, {10.49f, 10.0f},
                {2.5f, 3.0f},   {-2.5f, -2.0f}, {-2.3f, -2.0f}, {7.0f, 7.0f}};
    for (const auto& r : rows) EXPECT_EQ(HumanDetector::roundHalfUp(r.v), r.expected) << r.v;
}

// --- The pipeline ----------------------------------------------------------------

// The level-0 fixture network scores 1 in each stride-8 cell of full red and
// gives 32 x 32 boxes about the cell centre; two neighbouring cells make one
// body, the mean of their boxes, 8 pixels apart.
TEST_F(HumanDetectorTest, BodiesAtKnownPlacesWithKeypointsInSlotOrder) {
    auto detector = made();
    ASSERT_TRUE(detector);
    // Image 0: a region at (32, 32); two bodies, the brighter one first.
    // Image 1: downscaled by 2, a body whose cells are at (320, 160) in the crop.
    const std::vector<tolm::Image> images = {
        drawImage(256, 256, {{64, 96, 16, 8, 255}, {160, 200, 16, 8, 200}}),
        drawImage(1280, 720, {{640, 320, 32, 16, 255}})};
    const std::vector<tolm::Rect> rois = {{32, 32, 192, 192}, {0, 0, 1280, 720}};
    auto found = detector->detect(images, rois, 5, tolm::HumanDetectionType::WithLandmarks17);
    ASSERT_EQ(found.getError(), TOLMError::Ok);
    ASSERT_EQ(found.value->getSize(), 2u);

    const struct {
        uint32_t image;
        tolm::FloatRect rect;
        float score;
    } expected[] = {
        {0, {56, 84, 32, 32}, 1.0f},
        {0, {152, 188, 32, 32}, 200.0f / 255.0f},
        {1, {624, 296, 64, 64}, 1.0f},
    };
    uint32_t slot[2] = {0, 0};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.image);
        const auto detections = found.value->getDetections(e.image);
        const auto keypoints = found.value->getLandmarks17(e.image);
        const uint32_t j = slot[e.image]++;
        ASSERT_LT(j, detections.size());
        ASSERT_EQ(keypoints.size(), detections.size());
        const tolm::Detection& d = detections[j];
        EXPECT_EQ(d.rect, e.rect);
        EXPECT_NEAR(d.score, e.score, 1e-5f);
        EXPECT_EQ(d.imageWidth, images[e.image].getWidth());
        EXPECT_EQ(d.imageHeight, images[e.image].getHeight());
        // The heat maps peak in their middle: each set lies inside its own box.
        for (const tolm::HumanLandmark& k : keypoints[j].landmarks) {
            EXPECT_GT(k.point.x, d.rect.x);
            EXPECT_LT(k.point.x, d.rect.x + d.rect.width);
            EXPECT_GT(k.point.y, d.rect.y);
            EXPECT_LT(k.point.y, d.rect.y + d.rect.height);
            EXPECT_TRUE(k.visible);
        }
    }
    EXPECT_EQ(found.value->getSize(0), 2u);
    EXPECT_EQ(found.value->getSize(1), 1u);

    // A cap of 1 keeps the best head.
    auto capped = detector->detect(images, rois, 1, tolm::HumanDetectionType::BoxOnly);
    ASSERT_EQ(capped.getError(), TOLMError::Ok);
    ASSERT_EQ(capped.value->getSize(0), 1u);
    EXPECT_EQ(capped.value->getDetections(0)[0].rect, expected[0].rect);
    EXPECT_EQ(capped.value->getLandmarks17(0).size(), 0u);

    const tolm::Human one =
        detector->detectOne(images[1], rois[1], tolm::HumanDetectionType::BoxOnly).value;
    EXPECT_EQ(one.detection.rect, expected[2].rect);
    EXPECT_FALSE(one.hasLandmarks17);
}

TEST_F(HumanDetectorTest, NoBodiesRunNoKeypointNetwork) {
    auto detector = made();
    ASSERT_TRUE(detector);
    const std::vector<tolm::Image> images = {drawImage(128, 128), drawImage(64, 64)};
    const std::vector<tolm::Rect> rois = {{0, 0, 128, 128}, {0, 0, 64, 64}};
    nurlo::testing::ScopedRecording recording;
    auto found = detector->detect(images, rois, 3, tolm::HumanDetectionType::WithLandmarks17);
    ASSERT_EQ(found.getError(), TOLMError::Ok);
    for (const auto& record : recording.take())
        EXPECT_EQ(record.kind, nurlo::testing::RunRecord::Kind::Run) << "no keypoint push";
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(found.value->getSize(i), 0u);
        EXPECT_EQ(found.value->getLandmarks17(i).size(), 0u);
    }

    // detectOne without a body: Ok, the image, an all-zero detection.
    auto one = detector->detectOne(images[0], rois[0], tolm::HumanDetectionType::WithLandmarks17);
    ASSERT_EQ(one.getError(), TOLMError::Ok);
    EXPECT_EQ(one.value.image.getWidth(), 128);
    EXPECT_EQ(one.value.detection.rect, tolm::FloatRect());
    EXPECT_EQ(one.value.detection.imageWidth, 0);
    EXPECT_EQ(one.value.detection.score, 0.0f);
    EXPECT_FALSE(one.value.hasLandmarks17);
}

TEST_F(HumanDetectorTest, PipelineFailuresAreInternal) {
    const tolm::Image image = drawImage(64, 64, {{8, 8, 16, 8}});
    const tolm::Rect roi(0, 0, 64, 64);
    const tolm::Span<const tolm::Image> images(&image, 1);
    const tolm::Span<const tolm::Rect> rois(&roi, 1);

    auto detector = made();
    ASSERT_TRUE(detector);
    nurlo::testing::refuseNextPushAsync();
    {
        LogCapture capture;
        auto refused = detector->detect(images, rois, 1, tolm::HumanDetectionType::BoxOnly);
        EXPECT_EQ(refused.getError(), TOLMError::Internal);
        EXPECT_FALSE(refused.value);
        EXPECT_TRUE(capture.contains("Failed to push async function"));
    }
    nurlo::testing::resetFaults();
    nurlo::testing::failNextRun(nurlo::Status::Error);
    {
        LogCapture capture;
        EXPECT_EQ(detector->detect(images, rois, 1, tolm::HumanDetectionType::BoxOnly).getError(),
                  TOLMError::Internal);
        EXPECT_TRUE(capture.contains("Inference failed!"));
    }
    nurlo::testing::resetFaults();
    auto one = detector->detectOne(image, roi, tolm::HumanDetectionType::BoxOnly);
    EXPECT_EQ(one.getError(), TOLMError::Ok) << "the detector is unharmed";

    korvane_test::TempDir twelve;
    writePlansTo(twelve, true, true, true, 12);
    auto created = HumanDetector::create(twelve.path().c_str(), settings_.get(),
                                         nurlo::DeviceClass::CPU, nurlo::runtime::LaunchOptions());
    ASSERT_EQ(created.getError(), TOLMError::Ok);
    LogCapture capture;
    EXPECT_EQ(created.value->detect(images, rois, 1, tolm::HumanDetectionType::BoxOnly).getError(),
              TOLMError::Internal);
    EXPECT_TRUE(capture.contains(
        "[HumanDetector] Inference output num mismatch! Got 12 but should be 10!"));
}

TEST_F(HumanDetectorTest, RedetectionIsNotBuiltYet) {
    auto detector = made();
    ASSERT_TRUE(detector);
    const tolm::Image image = drawImage(64, 64);
    tolm::Detection box;
    EXPECT_EQ(detector->redetectOne(image, box, tolm::HumanDetectionType::BoxOnly).getError(),
              TOLMError::NotImplemented);
    EXPECT_EQ(detector
                  ->redetect(tolm::Span<const tolm::Image>(&image, 1), nullptr,
                             tolm::HumanDetectionType::BoxOnly)
                  .getError(),
              TOLMError::NotImplemented);
}

}  // namespace
