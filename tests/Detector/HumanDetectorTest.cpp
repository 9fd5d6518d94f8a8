/*
 * Tests the human detector from creation to finished boxes, for full detection and for redetection
 * around given boxes. The fixtures write small plans into a temporary directory, create a detector
 * from them and the settings, and feed it black images with red blocks whose boxes can be computed
 * by hand. Decoding, rounding, candidate choice and merging are also called directly on hand-made
 * maps, which pins a wrong number to one step. Log texts are checked beside the error codes, and
 * fault hooks make a chosen run or push fail; they are reset after each test.
 */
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
// Comparisons with NaN are false, so a NaN score or distance shows whether a check is written to
// keep or to drop on false.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A black R8G8B8 image with red (R = `red`) rectangles.
struct Block {
    // Pixels of the full image. The rectangle must lie inside it, because drawImage does not clip.
    int x, y, width, height;
    unsigned char red = 255;
};
// Writes just the first byte of a pixel, which is red in R8G8B8. The format argument only labels
// the same bytes, which is enough for the tests that want an image refused for its format.
tolm::Image drawImage(int width, int height, const std::vector<Block>& blocks = {},
                      tolm::Format format = tolm::Format::R8G8B8) {
    // The cast comes first so that the product is computed in size_t and not in int.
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
    // GoogleTest calls this once per suite. HumanRedetectTest inherits it, so one process can call
    // init twice, and the second call must succeed as well.
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // A new provider per test keeps the settings of one test out of the next.
    void SetUp() override { settings_ = tolm_internal::Config::create(); }
    // Runs even after a failed ASSERT has left the test body early, so an armed fault can't hit
    // the next test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // The flags leave plans out to provoke load failures. The outputs count applies to the
    // detection network alone; the redetection network is written here with its defaults, two maps
    // of six planes.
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

    // Reads the plans in dir_ and the current settings_, so a test must write both before calling
    // it.
    tolm::ResultValue<TOLMError, tolm::IHumanDetectorPtr> create(
        nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU,
        const nurlo::runtime::LaunchOptions& options = nurlo::runtime::LaunchOptions()) {
        return HumanDetector::create(dir_.path().c_str(), settings_.get(), deviceClass, options);
    }
    // A detector over all three plans, or a failed test.
    tolm::Ref<HumanDetector> made() {
        // ASSERT macros return void and can't be used in a function with a result. This one
        // therefore uses EXPECT and may return an empty handle, which callers test with
        // ASSERT_TRUE before use.
        writePlans();
        auto created = create();
        EXPECT_EQ(created.getError(), TOLMError::Ok);
        return tolm::Ref<HumanDetector>(static_cast<HumanDetector*>(created.value.get()));
    }

    // Holds the plan files of one test. Tests that need a different set of plans for each table
    // row use a directory of their own, since files written earlier would remain here.
    korvane_test::TempDir dir_;
    tolm::ISettingsProviderPtr settings_;
};

// --- Creation --------------------------------------------------------------------

// One setting value of a table row (settings values cannot be copied).
struct Setting {
    // Selects which one of f, i and s is meaningful; the factory functions set the other two to
    // zero or null.
    enum Kind { Real, Integer, Text } kind;
    float f;
    int i;
    const char* s;

    static Setting real(float v) { return {Real, v, 0, nullptr}; }
    static Setting integer(int v) { return {Integer, 0.0f, v, nullptr}; }
    static Setting text(const char* v) { return {Text, 0.0f, 0, v}; }
    // Builds a new Value on each call, which lets a constant table row supply one although Value
    // can't be copied.
    Value make() const { return kind == Real ? Value(f) : kind == Integer ? Value(i) : Value(s); }
};

// Both ends of the 0 to 1 range are accepted and a step of 0.01 outside is refused. The NMS names
// are case sensitive: "best" passes and "Best" does not.
TEST_F(HumanDetectorTest, SettingsAreCheckedAtTheirBounds) {
    writePlans();
    struct Row {
        const char* key;
        Setting value;
        const char* message;  // null: accepted
    };
    const char* nmsMessage = "[HumanDetector] nms parameter should be either 'best' or 'mean'!";
    // The message doubles as the expected outcome: null means creation succeeds, any text means
    // InvalidConfig. The texts are matched as spelled here, so rewording a log message means
    // changing its row too.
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
        // Without this the value of an earlier row would stay set, and a refused one would make
        // the later rows fail for the wrong reason.
        settings_->clear();
        settings_->setValue(kSection, r.key, r.value.make());
        LogCapture capture;
        auto created = create();
        if (r.message) {
            EXPECT_EQ(created.getError(), TOLMError::InvalidConfig);
            EXPECT_FALSE(created.value);
            // Exactly one match: the refusal must be logged, and not repeated on the way out.
            EXPECT_EQ(capture.count(r.message), 1u);
        } else {
            EXPECT_EQ(created.getError(), TOLMError::Ok);
            EXPECT_TRUE(created.value);
        }
    }
}

// Checks the values given here and the defaults of the keys left alone, once through the accessors
// and once through the log.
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
    // An imageSize of 0 turns resizing off, yet the stored size is the default 640 and not 0, as
    // the log line below also shows.
    EXPECT_FALSE(d.doResize());
    EXPECT_EQ(d.imageSize(), 640u);
    EXPECT_EQ(d.scoreThreshold(), 0.3f);
    EXPECT_EQ(d.nmsThreshold(), 0.5f);
    EXPECT_EQ(d.detectNMSType(), tolm_internal::NMSType::Best);
    EXPECT_EQ(d.redetectNMSType(), tolm_internal::NMSType::Mean);
    EXPECT_EQ(d.redetectTensorSize(), 110);
    // 110 / 170 - 0.5 = 0.147059, the share of a box's longer side that is added on each side of a
    // redetection crop.
    EXPECT_EQ(d.redetectExpandCoeff(), 110.0f / (85.0f + 85.0f) - 0.5f);
    // Detection has a minimum count of 2, while redetection and the merge have 1. The blocks drawn
    // for detection are two cells wide and so give two overlapping candidates.
    EXPECT_EQ(d.detectNMS().minCount, 2u);
    EXPECT_EQ(d.redetectNMS().minCount, 1u);
    EXPECT_EQ(d.mergeNMS().minCount, 1u);
    // The whole block is compared as one string, which fixes the order of the lines and the six
    // decimals as well as the values.
    EXPECT_EQ(capture.count(
                  "Initialising Human detector\n    ScoreThreshold = 0.300000\n    NMSThreshold = "
                  "0.500000\n    RedetectScoreThreshold = 0.100000\n    RedetectNMSThreshold = "
                  "0.400000\n    imageSize = 640\n    redetectTensorSize = 110\n    "
                  "redetectHumanTargetSize = 85\n    redetectExpandCoeff = 0.147059\n    do resize "
                  "= 0\n    NMSType = Best\n    RedetectNMSType = Mean\n"),
              1u);
    EXPECT_TRUE(capture.contains("[HumanDetector] LaunchOptions are :"));
}

// The order of the checks is found by breaking two things at once and seeing which error comes
// back. Bad settings with a missing detection or redetection plan report the plan; bad settings
// with a missing keypoint plan report the settings.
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
        // A new directory per row, because a plan written for one row would otherwise still be
        // there in a row that wants it missing.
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
        // For a plan that can't be opened the row holds a bare file name, and the log is expected
        // to give the full path inside this row's directory.
        const std::string message =
            r.expected == TOLMError::ModelNotLoaded
                ? "[HumanDetector] Failed to open plan from " + dir.file(r.message)
                : std::string(r.message);
        EXPECT_EQ(capture.count(message), 1u) << message;
        // A missing keypoint plan surfaces as Internal, not ModelNotLoaded; the log line of the
        // landmarks detector is what names the real cause.
        if (r.expected == TOLMError::Internal) {
            EXPECT_TRUE(capture.contains("[HumanLandmarksDetector]  Failed to open plan from"));
        }
    }
}

// The fallback is visible to callers: creation succeeds and the detector reports CPU as its device
// class. A GPU device id of 16, on the other hand, is refused with InvalidInput and not replaced.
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
    // Large enough that 2000 x 100 lies inside it. That region can then fail for its resized
    // height alone: 100 * 640 / 2000 = 32, below the minimum of 40.
    const tolm::Image big = drawImage(2000, 1000);
    const tolm::Image bgr = drawImage(64, 64, {}, tolm::Format::B8G8R8);
    struct Row {
        const char* name;
        std::vector<tolm::Rect> rois;
        uint32_t count;
        TOLMError expected;
        const char* message;
    };
    // A region that is too small when resized gives InvalidRect if it is alone, but
    // ValidationFailed if it stands beside another. A region out of bounds gives ValidationFailed
    // even when alone. The last row's count has the top bit set and is logged as a signed number.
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
        // Validation pairs images and regions by index, so the image is repeated once per region.
        const std::vector<tolm::Image> images(r.rois.size(), big);
        LogCapture capture;
        EXPECT_EQ(detector->validate(images, r.rois, r.count, {}).getError(), r.expected);
        if (r.message) {
            EXPECT_TRUE(capture.contains(r.message));
        }
    }

    // With an errors span every region gets its code.
    const std::vector<tolm::Image> images(3, big);
    // The first region shrinks to 640 x 32 and fails. The third shrinks to 64 x 640 and passes,
    // since its shorter side stays at or above 40. The overall code is ValidationFailed although
    // two of the three are Ok.
    const std::vector<tolm::Rect> rois = {{0, 0, 2000, 100}, {0, 0, 1000, 600}, {0, 0, 100, 1000}};
    std::vector<tolm::Result<TOLMError>> errors(3);
    EXPECT_EQ(detector->validate(images, rois, 1, errors).getError(), TOLMError::ValidationFailed);
    EXPECT_EQ(errors[0].getError(), TOLMError::InvalidRect);
    EXPECT_EQ(errors[1].getError(), TOLMError::Ok);
    EXPECT_EQ(errors[2].getError(), TOLMError::Ok) << "100x1000 resizes to 64x640";

    // One region of a good size, so the pixel format is what gets refused. The second call shows
    // that detect applies the same validation itself and returns the same code.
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
    // Follows regions up to the network input. Sides are rounded up to multiples of 32, then the
    // canvas is scaled down if its longer side exceeds imageSize, and regions with equal target
    // sizes share a run.
    struct Row {
        const char* name;
        int imageSize;  // the setting
        std::vector<tolm::Rect> rois;
        std::vector<nurlo::TensorShape> runs;  // inputs of the network runs, any order
    };
    // Shapes are batch, channels, height, width. 100 x 300 becomes 128 x 320. 1920 x 1080 becomes
    // 1920 x 1088 and, divided by 3, 640 x 363, as 1088 / 3 = 362.67. Scaling before aligning
    // would give another height. Seventeen equal regions split into 16 and 1, so a run takes at
    // most 16 here.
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
        // One pixel of value 200 at (10, 20), the corner of the first row's region, marks where
        // that crop begins.
        const std::vector<tolm::Image> images(r.rois.size(),
                                              drawImage(1920, 1080, {{10, 20, 1, 1, 200}}));
        // Recording starts after creation, so it holds the runs of this detect call.
        nurlo::testing::ScopedRecording recording;
        ASSERT_EQ(
            created.value->detect(images, r.rois, 1, tolm::HumanDetectionType::BoxOnly).getError(),
            TOLMError::Ok);
        const auto records = recording.take();
        ASSERT_EQ(records.size(), r.runs.size());
        // Runs of different target sizes have no promised order, hence the count is compared first
        // and each expected shape is then searched for.
        std::vector<nurlo::TensorShape> shapes;
        for (const auto& record : records) {
            EXPECT_EQ(record.kind, nurlo::testing::RunRecord::Kind::Run);
            shapes.push_back(record.input("data")->shape());
        }
        for (const nurlo::TensorShape& expected : r.runs)
            EXPECT_NE(std::find(shapes.begin(), shapes.end(), expected), shapes.end());
        // True for the first row alone. Its crop isn't scaled, so input values can be compared
        // with pixels one to one.
        if (r.rois[0].x == 10) {
            // The region's corner pixel first, zero past its right edge.
            const float* data = static_cast<const float*>(records[0].input("data")->buf(0));
            // 200 arrives as 200.0, so pixel values reach the network without normalisation. Index
            // 110 is column 110 of the first row, beyond the region's 100 columns and inside the
            // 128 of the canvas.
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
    // Entries 0 to 4 are the score maps and 5 to 9 the box maps of the same levels, the order of
    // the network's outputs.
    std::vector<std::vector<float>> data;
    // The views point into data, so data must not be resized after construction. A copy of a Maps
    // object would still view the buffers of the one it was copied from.
    std::vector<HumanMapView> views;

    // The five levels share one grid size here, unlike those of a real pyramid. The decoder is
    // given the grid by the view, so small equal maps are enough.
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
            // With a single item the stride from one item to the next is the whole map.
            v.itemStride = data[j].size();
            v.height = h;
            v.width = w;
            views.push_back(v);
        }
    }
    float& score(int level, int y, int x) { return data[level][y * views[level].width + x]; }
    // Box values are stored plane by plane. In a 2 x 3 grid box(2, 0, 1, 2) is element (0 * 2 + 1)
    // * 3 + 2 = 5 of data[7].
    float& box(int level, int plane, int y, int x) {
        const auto& v = views[level];
        return data[5 + level][(plane * v.height + y) * v.width + x];
    }
};

// Decodes item 0 and expects success, so the tests that want a refusal call the decoder directly.
std::vector<tolm::Human> decode(const Maps& maps, float threshold = 0.45f) {
    std::vector<tolm::Human> humans;
    EXPECT_EQ(HumanDetector::postprocessingDetect(maps.views, threshold, humans, 0).getError(),
              TOLMError::Ok);
    return humans;
}

// One cell per level passes the threshold, with scores 0.5 to 0.9 that identify the level. At
// level 0 the centre is (20, 12) and the box runs 48 to each side, so it starts at (-28, -36) and
// is 96 wide; boxes aren't clipped to the image.
TEST(HumanDetectorDecode, OneCellPerLevelGivesItsBox) {
    Maps maps;
    // Level l, cell (1, 2): centre ((2.5) s, (1.5) s); t = 0 gives +-A.
    for (int l = 0; l < 5; ++l) maps.score(l, 1, 2) = 0.5f + 0.1f * static_cast<float>(l);
    // Edge distances are the anchor times e^t, so log(0.5) halves one. At level 2 the left edge is
    // 80 - 96 = -16 and the right edge stays at 80 + 192 = 272, giving a width of 288.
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
        // The decoder knows neither image nor region, so it leaves the image size at 0 for a later
        // step to fill in.
        EXPECT_EQ(d.imageWidth, 0);
        EXPECT_FALSE(humans[l].hasLandmarks17);
    }
}

// Of the six cells set here two survive: the one exactly on the threshold and the one scoring 2. A
// NaN score and boxes with an infinite or NaN edge must be dropped here, before they can reach the
// NMS arithmetic.
TEST(HumanDetectorDecode, ThresholdNaNAndNonFiniteBoxes) {
    Maps maps;
    maps.score(0, 0, 0) = 0.45f;  // equal to the threshold: kept
    maps.score(0, 0, 1) = 0.4499f;
    maps.score(0, 0, 2) = kNaN;
    maps.score(0, 1, 0) = 0.9f;  // e^100 is infinite: dropped
    // e^100 is about 2.7e43, above the largest float of about 3.4e38.
    maps.box(0, 2, 1, 0) = 100.0f;
    maps.score(0, 1, 1) = 0.9f;  // a NaN box value: dropped
    maps.box(0, 1, 1, 1) = kNaN;
    maps.score(1, 0, 0) = 2.0f;  // raw score, not squashed
    const std::vector<tolm::Human> humans = decode(maps);
    ASSERT_EQ(humans.size(), 2u);
    EXPECT_EQ(humans[0].detection.score, 0.45f);
    EXPECT_EQ(humans[1].detection.score, 2.0f);
    // Cell (0, 0) of level 1 has its centre at half the stride of 16, so the left edge is 8 - 96 =
    // -88.
    EXPECT_FLOAT_EQ(humans[1].detection.rect.x, 8.0f - 96.0f);
    // Candidates come level by level, then row by row, then column by column.
    Maps order;
    // Set in the reverse of the expected order and with rising scores, so neither insertion order
    // nor the grid order alone would pass by accident across levels.
    order.score(1, 0, 0) = 0.5f;
    order.score(0, 1, 0) = 0.6f;
    order.score(0, 0, 2) = 0.7f;
    const std::vector<tolm::Human> ordered = decode(order);
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0].detection.score, 0.7f);
    EXPECT_EQ(ordered[1].detection.score, 0.6f);
    EXPECT_EQ(ordered[2].detection.score, 0.5f);
}

// Each row spoils one property of one view: width, plane count, length, pointer or item count. A
// captureless lambda converts to the plain function pointer in Row.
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
        // Scores of 0.9 everywhere are above the threshold, so a decoder that read before checking
        // would leave candidates in humans.
        Maps maps(2, 3, 0.9f);
        r.spoil(maps);
        std::vector<tolm::Human> humans;
        LogCapture capture;
        // A mismatch is thrown and not returned. The pipeline tests below see the same kind of
        // failure as the code Internal.
        EXPECT_THROW((void)HumanDetector::postprocessingDetect(maps.views, 0.45f, humans, 0),
                     std::runtime_error);
        EXPECT_TRUE(humans.empty());
        EXPECT_TRUE(capture.contains("[HumanDetector] Inference output size mismatch!"));
    }
}

TEST(HumanDetectorDecode, MapBackRoundsHalvesUp) {
    // Halves go towards positive infinity: -3.5 becomes -3 and 10.5 becomes 11. std::round moves
    // halves away from zero and would give -4 for the first, so it can't replace this function.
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
    // Runs the whole chain and checks the way back to image coordinates. For the first body the
    // crop position is (64 - 32, 96 - 32) = (32, 64), cells 4 and 5 of row 8. Their boxes start at
    // x = 20 and 28 and y = 52; the mean (24, 52) plus the region's corner is (56, 84).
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

    // In image 1 the crop boxes start at x = 308 and 316 and y = 148. Their mean (312, 148), 32
    // pixels a side, is doubled by the scale of 1/2 to (624, 296) and 64.
    const struct {
        uint32_t image;
        tolm::FloatRect rect;
        float score;
    } expected[] = {
        {0, {56, 84, 32, 32}, 1.0f},
        {0, {152, 188, 32, 32}, 200.0f / 255.0f},
        {1, {624, 296, 64, 64}, 1.0f},
    };
    // Counts the slots already checked per image, so the expected rows of one image must be listed
    // by falling score.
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
        // The size stored is that of the full source image, not of the region or the crop.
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

// Black images score 0 at level 0 and -1 at the others, so nothing is found. The keypoint network
// is started by a push, so a record of another kind than Run would show that it was started for
// nothing.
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
    // An image without bodies keeps its entry in the batch, with empty lists, so results still
    // match the inputs by index.
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(found.value->getSize(i), 0u);
        EXPECT_EQ(found.value->getLandmarks17(i).size(), 0u);
    }

    // detectOne without a body: Ok, the image, an all-zero detection.
    auto one = detector->detectOne(images[0], rois[0], tolm::HumanDetectionType::WithLandmarks17);
    // Finding nothing is not an error. A caller has to look at the score or the box to tell an
    // empty result from a body.
    ASSERT_EQ(one.getError(), TOLMError::Ok);
    EXPECT_EQ(one.value.image.getWidth(), 128);
    EXPECT_EQ(one.value.detection.rect, tolm::FloatRect());
    EXPECT_EQ(one.value.detection.imageWidth, 0);
    EXPECT_EQ(one.value.detection.score, 0.0f);
    EXPECT_FALSE(one.value.hasLandmarks17);
}

// One detector is taken through a refused task and a failed run and must then still work. A plan
// with a wrong number of outputs is a third way to reach Internal.
TEST_F(HumanDetectorTest, PipelineFailuresAreInternal) {
    const tolm::Image image = drawImage(64, 64, {{8, 8, 16, 8}});
    const tolm::Rect roi(0, 0, 64, 64);
    // The spans view the two locals above, which therefore have to stay alive for the whole test.
    const tolm::Span<const tolm::Image> images(&image, 1);
    const tolm::Span<const tolm::Rect> rois(&roi, 1);

    auto detector = made();
    ASSERT_TRUE(detector);
    // Armed after creation, so that the refusal falls on a task of detect.
    nurlo::testing::refuseNextPushAsync();
    {
        LogCapture capture;
        auto refused = detector->detect(images, rois, 1, tolm::HumanDetectionType::BoxOnly);
        EXPECT_EQ(refused.getError(), TOLMError::Internal);
        EXPECT_FALSE(refused.value);
        EXPECT_TRUE(capture.contains("Failed to push async function"));
    }
    // Clears the first fault before the second is armed, so that each failure has one possible
    // cause.
    nurlo::testing::resetFaults();
    nurlo::testing::failNextRun(nurlo::Status::Error);
    {
        LogCapture capture;
        EXPECT_EQ(detector->detect(images, rois, 1, tolm::HumanDetectionType::BoxOnly).getError(),
                  TOLMError::Internal);
        EXPECT_TRUE(capture.contains("Inference failed!"));
    }
    nurlo::testing::resetFaults();
    // Uses the same detector after both failures; an unfinished task or a buffer left behind by
    // them would show here.
    auto one = detector->detectOne(image, roi, tolm::HumanDetectionType::BoxOnly);
    EXPECT_EQ(one.getError(), TOLMError::Ok) << "the detector is unharmed";

    korvane_test::TempDir twelve;
    // Twelve outputs are accepted at creation, and the mismatch is reported by the first detect
    // call.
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

// --- Redetection: crops -----------------------------------------------------------

TEST_F(HumanDetectorTest, RedetectionCropsAreGrownSquaresOfTheClippedBox) {
    // Checks how a box becomes a square crop. In the first row the margin is 0.147059 * 80 =
    // 11.76, so the source starts at (88, 38). It is 62 x 102, the square canvas takes the longer
    // side 102, and the offset (102 - 62) / 2 = 20 centres the shorter one.
    writePlans();
    struct Row {
        const char* name;
        int tensorSize, targetSize;  // the settings (defaults 110, 85)
        tolm::FloatRect box;
        TOLMError expected;
        tolm::Rect source;
        tolm::Vector2<int> offset;
        int canvas;
        float scale;
        const char* message;  // of a refused box
    };
    const float kHuge = 1e30f;
    // In the second row the image ends at 640, so the source is 640 - 588 = 52 wide while the
    // canvas stays 102 and the offset is 25. With k = 0 a box 20 wide gives a source of 19. Huge,
    // distant and NaN boxes must be refused before they are converted to int.
    const Row rows[] = {
        {"inside", 110, 85, {100, 50, 40, 80}, TOLMError::Ok, {88, 38, 62, 102}, {20, 0}, 102,
         110.0f / 102.0f, nullptr},
        {"cut by the right border", 110, 85, {600, 100, 80, 80}, TOLMError::Ok,
         {588, 88, 52, 102}, {25, 0}, 102, 110.0f / 102.0f, nullptr},
        {"one pixel", 110, 85, {10, 10, 1, 1}, TOLMError::Ok, {9, 9, 1, 1}, {0, 0}, 1, 110.0f,
         nullptr},
        {"k = 0 takes the last pixel", 85, 85, {10, 10, 20, 20}, TOLMError::Ok,
         {10, 10, 19, 19}, {0, 0}, 19, 85.0f / 19.0f, nullptr},
        {"outside the image", 110, 85, {-50, -50, 30, 30}, TOLMError::InvalidDetection, {}, {}, 0,
         0.0f,
         "[HumanDetector] redetectOne failed! Reason: Input detection Rect is too small. "
         "Size:30.0,30.0."},
        {"half a pixel", 110, 85, {10, 10, 0.5f, 0.5f}, TOLMError::InvalidDetection, {}, {}, 0,
         0.0f, "Size: 0.5, 0.5."},
        {"target size 0", 110, 0, {100, 50, 40, 80}, TOLMError::InvalidDetection, {}, {}, 0, 0.0f,
         "Size:40.0,80.0."},
        {"tensor size 0", 0, 85, {100, 50, 40, 80}, TOLMError::InvalidDetection, {}, {}, 0, 0.0f,
         "Size:40.0,80.0."},
        {"huge", 110, 85, {10, 10, kHuge, kHuge}, TOLMError::InvalidDetection, {}, {}, 0, 0.0f,
         "too small"},
        {"far away", 110, 85, {-kHuge, 10, 20, 20}, TOLMError::InvalidDetection, {}, {}, 0, 0.0f,
         "too small"},
        {"NaN", 110, 85, {kNaN, 10, 20, 20}, TOLMError::InvalidDetection, {}, {}, 0, 0.0f,
         "too small"},
        {"NaN size", 110, 85, {10, 10, kNaN, 20}, TOLMError::InvalidDetection, {}, {}, 0, 0.0f,
         "too small"},
    };
    const tolm::Image image = drawImage(640, 480);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both settings are written for each row, so the zeros of one row don't carry over to the
        // next.
        settings_->setValue(kSection, "RedetectTensorSize", Value(r.tensorSize));
        settings_->setValue(kSection, "RedetectHumanTargetSize", Value(r.targetSize));
        auto created = create();
        // Zero sizes pass creation, so it is the crop step that has to refuse them.
        ASSERT_EQ(created.getError(), TOLMError::Ok);
        const auto& detector = static_cast<const HumanDetector&>(*created.value);
        LogCapture capture;
        const auto made = detector.makeCropDescForRedetect(image, r.box, 3);
        ASSERT_EQ(made.getError(), r.expected);
        if (r.message) {
            EXPECT_TRUE(capture.contains(r.message));
            // A refused box has no crop to compare; the zeros in its row are placeholders.
            continue;
        }
        EXPECT_EQ(made.value.sourceRect, r.source);
        EXPECT_EQ(made.value.canvasOffset, r.offset);
        EXPECT_EQ(made.value.canvasSize, tolm::Vector2<int>(r.canvas, r.canvas));
        EXPECT_EQ(made.value.targetSize, tolm::Vector2<int>(r.tensorSize, r.tensorSize));
        EXPECT_FLOAT_EQ(made.value.scale, r.scale);
        // The index passed in, 3, has to come back unchanged, since it ties the crop to its image.
        EXPECT_EQ(made.value.imageIndex, 3u);
        EXPECT_EQ(made.value.interpolation, 1);
        EXPECT_FALSE(made.value.nhwc);
    }
}

// --- Redetection: decoding ---------------------------------------------------------

// Hand-made outputs of the redetection network: `items` items of the two
// levels, 6 planes of h x w (level 0) and h1 x w1 (level 1), all `fill`.
struct RedetectMaps {
    std::vector<std::vector<float>> data;
    // As in Maps, these are raw views into data.
    std::vector<HumanMapView> views;

    // A logit of -20 gives a score near zero, so cells that a test doesn't touch are never
    // candidates. The default grids are those of the 110 x 110 network input: 13 x 13 and 6 x 6.
    explicit RedetectMaps(uint32_t items = 1, float fill = -20.0f, int h = 13, int w = 13,
                          int h1 = 6, int w1 = 6) {
        const int sizes[2][2] = {{h, w}, {h1, w1}};
        for (const auto& size : sizes) {
            const uint64_t perItem = 6ull * size[0] * size[1];
            data.emplace_back(perItem * items, fill);
            HumanMapView v;
            // The next pass may reallocate the outer vector, but that moves the inner vectors and
            // keeps their buffers, so this pointer stays valid.
            v.data = data.back().data();
            v.size = data.back().size();
            v.items = items;
            v.itemStride = perItem;
            v.height = size[0];
            v.width = size[1];
            views.push_back(v);
        }
    }
    // The item comes first in the layout, then plane, row and column. With the default level 0,
    // at(0, 1, 0, 6, 6) is 1 * 1014 + 6 * 13 + 6 = 1098.
    float& at(int level, uint32_t item, int plane, int r, int q) {
        const HumanMapView& v = views[level];
        return data[level][item * v.itemStride + (plane * v.height + r) * v.width + q];
    }
    // A cell with both logits `logit` and the four box terms.
    void cell(int level, uint32_t item, int r, int q, float logit, float dx = 0, float dy = 0,
              float dw = 0, float dh = 0) {
        // Planes 0 and 1 are the logits whose sigmoids are multiplied to the score, 2 and 3 the
        // centre offsets, 4 and 5 the size terms.
        const float values[6] = {logit, logit, dx, dy, dw, dh};
        for (int p = 0; p < 6; ++p) at(level, item, p, r, q) = values[p];
    }
};

// Returns the candidates before NMS for one item, 0 unless given, and expects the maps to be
// accepted.
std::vector<tolm::Human> redecode(const RedetectMaps& maps, float threshold = 0.1f,
                                  uint32_t item = 0) {
    std::vector<tolm::Human> humans;
    EXPECT_EQ(HumanDetector::postprocessingRedetect(maps.views, humans, threshold, item).getError(),
              TOLMError::Ok);
    return humans;
}

TEST(HumanRedetectDecode, CandidatesScoreAndPlaceByTheTwoLevels) {
    RedetectMaps maps(2);
    maps.cell(0, 1, 6, 6, 2.0f);                         // level 0, row 6, column 6
    maps.cell(1, 1, 0, 1, 2.0f, 1.0f, -1.0f, 5.0f, 0.0f);  // level 1, row 0, column 1
    // Item 0 would score higher, so reading the wrong item changes both the count and the scores.
    maps.cell(0, 0, 6, 6, 9.0f);                         // another item
    const std::vector<tolm::Human> humans = redecode(maps, 0.1f, 1);
    ASSERT_EQ(humans.size(), 2u);
    EXPECT_FLOAT_EQ(humans[0].detection.score, 0.7758034f);
    EXPECT_EQ(humans[0].detection.rect, tolm::FloatRect(36, 36, 32, 32));
    EXPECT_EQ(humans[0].detection.imageWidth, 0);
    // Centre (0.1 * 64 + 1.5 * 16, -0.1 * 64 + 0.5 * 16), size (e * 64, 64).
    const float w = std::exp(1.0f) * 64.0f;
    const tolm::FloatRect& r = humans[1].detection.rect;
    EXPECT_FLOAT_EQ(r.x, 6.4f + 24.0f - 0.5f * w);
    EXPECT_FLOAT_EQ(r.y, -6.4f + 8.0f - 32.0f);
    EXPECT_FLOAT_EQ(r.width, w);
    EXPECT_FLOAT_EQ(r.height, 64.0f);
}

// Scores below 0.05 are dropped even for a threshold of 0. The first cell sits on that floor, and
// the second, at about 0.0495, falls under it in all four rows.
TEST(HumanRedetectDecode, ThresholdsBelowTheFloorActAsIt) {
    // Logits with a score just at and just below 0.05 (b is very large).
    const float at = -std::log(1.0f / 0.05f - 1.0f);
    struct Row {
        float threshold;
        size_t kept;
    };
    const Row rows[] = {{0.0f, 1}, {0.01f, 1}, {0.05f, 1}, {0.0501f, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.threshold);
        RedetectMaps maps;
        maps.at(0, 0, 0, 0, 0) = at;
        // Sigmoid(40) is 1 in float precision, which leaves the score to the first logit.
        maps.at(0, 0, 1, 0, 0) = 40.0f;
        maps.at(0, 0, 0, 0, 1) = at - 0.01f;
        maps.at(0, 0, 1, 0, 1) = 40.0f;
        // Repeats the score in float to make sure rounding hasn't pushed it under the floor, in
        // which case the table would test nothing.
        const float score = 1.0f / ((1.0f + std::exp(-at)) * (1.0f + std::exp(-40.0f)));
        ASSERT_GE(score, 0.05f) << "the row's logit scores the floor";
        const auto humans = redecode(maps, r.threshold);
        EXPECT_EQ(humans.size(), r.kept);
    }
    RedetectMaps odd;
    odd.cell(0, 0, 0, 0, kNaN);             // NaN score: dropped
    // 0.2 * 500 = 100, and e^100 overflows a float.
    odd.cell(0, 0, 0, 1, 5.0f, 0, 0, 500);  // infinite width: dropped
    odd.cell(0, 0, 0, 2, 5.0f, kNaN);       // NaN centre: dropped
    // Row 1 is written before row 0, column 3, and has the higher score, so the order checked
    // below can come only from the grid.
    odd.cell(0, 0, 1, 0, 5.0f);
    odd.cell(0, 0, 0, 3, 4.0f);
    const auto humans = redecode(odd);
    ASSERT_EQ(humans.size(), 2u) << "row 0 before row 1";
    EXPECT_EQ(humans[0].detection.rect.x, 3.5f * 8.0f - 16.0f);
    EXPECT_EQ(humans[1].detection.rect.y, 1.5f * 8.0f - 16.0f);
}

// Each row breaks the output count or one field of a view. "Five planes" shortens the 6 x 6 level
// to 5 * 36 values, where six planes need 216.
TEST(HumanRedetectDecode, OutputsThatDoNotFitAreRefusedBeforeAnyRead) {
    struct Row {
        const char* name;
        void (*spoil)(RedetectMaps&);
    };
    const Row rows[] = {
        {"one output", [](RedetectMaps& m) { m.views.pop_back(); }},
        {"three outputs", [](RedetectMaps& m) { m.views.push_back(m.views[0]); }},
        {"five planes", [](RedetectMaps& m) { m.views[1].itemStride = m.views[1].size = 5 * 36; }},
        {"short level", [](RedetectMaps& m) { m.views[0].size -= 1; }},
        {"item past the batch", [](RedetectMaps& m) { m.views[1].items = 0; }},
        {"no data", [](RedetectMaps& m) { m.views[0].data = nullptr; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Logits of 5 make every cell a candidate, so an empty result shows that nothing was
        // decoded before the check.
        RedetectMaps maps(1, 5.0f);
        r.spoil(maps);
        std::vector<tolm::Human> humans;
        LogCapture capture;
        EXPECT_THROW((void)HumanDetector::postprocessingRedetect(maps.views, humans, 0.1f, 0),
                     std::runtime_error);
        EXPECT_TRUE(humans.empty());
        EXPECT_TRUE(capture.contains("[HumanDetector] Redetection output mismatch!"));
    }
    // The call's check: the item count must be the box count.
    RedetectMaps two(2);
    EXPECT_NO_THROW(HumanDetector::checkRedetectOutputs(two.views, 2));
    LogCapture capture;
    EXPECT_THROW(HumanDetector::checkRedetectOutputs(two.views, 3), std::runtime_error);
    EXPECT_THROW(HumanDetector::checkRedetectOutputs(two.views, 1), std::runtime_error);
}

// A body with a box and a score and nothing else, as the decoder would hand it on.
tolm::Human candidate(float x, float y, float w, float h, float score = 0.9f) {
    tolm::Human human;
    human.detection.rect = tolm::FloatRect(x, y, w, h);
    human.detection.score = score;
    return human;
}

// Distance is measured from a box's centre to (55, 55), the middle of the 110 x 110 crop. In the
// second row the centres (50, 60), (60, 50) and (60, 60) are equally far, 25 + 25 = 50 squared,
// and the first one stays.
TEST(HumanRedetectDecode, TheCandidateNearestTheCentreWins) {
    struct Row {
        const char* name;
        std::vector<tolm::Human> kept;
        uint32_t expected;
    };
    // In the last row one distance is NaN and the other too large for a float, so neither beats
    // the starting value and index 0 is the fallback. A result of 0 therefore doesn't prove that
    // candidate 0 has a usable box.
    const Row rows[] = {
        {"nearer later", {candidate(0, 0, 10, 10), candidate(50, 50, 10, 10)}, 1},
        {"equal distances keep the earlier",
         {candidate(45, 55, 10, 10), candidate(55, 45, 10, 10), candidate(50, 50, 20, 20)},
         0},
        {"NaN never wins", {candidate(0, 0, 10, 10), candidate(kNaN, 50, 10, 10)}, 0},
        {"nothing below the largest float",
         {candidate(kNaN, 0, 1, 1), candidate(3e38f, 3e38f, 1, 1)},
         0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(HumanDetector::nearestToCentre(r.kept, 55.0f), r.expected);
    }
}

TEST(HumanRedetectDecode, MapBackUndoesTheCropAndRoundsHalfUp) {
    // canvasOffset is left unset, as the padding follows from the other fields. The source is 62 *
    // 110 / 102 = 66.86 wide in the crop, which leaves 21.57 on the left. Then (36 - 21.57) * 102
    // / 110 + 88 = 101.38 gives 101, and 32 * 102 / 110 = 29.67 gives 30.
    tolm_internal::CropDesc crop;
    crop.sourceRect = tolm::Rect(88, 38, 62, 102);
    crop.targetSize = tolm::Vector2<int>(110, 110);
    crop.scale = 110.0f / 102.0f;
    EXPECT_EQ(HumanDetector::mapBackRedetect(tolm::FloatRect(36, 36, 32, 32), crop),
              tolm::FloatRect(101, 71, 30, 30));
    // Scale 1 without padding: a shift by the source corner; halves go up.
    crop.sourceRect = tolm::Rect(100, 100, 110, 110);
    crop.scale = 1.0f;
    // -2.5 + 100 = 97.5 rounds to 98 and 102.5 to 103. Width and height are rounded by themselves,
    // 32.4 to 32 and 32.6 to 33.
    EXPECT_EQ(HumanDetector::mapBackRedetect(tolm::FloatRect(-2.5f, 2.5f, 32.4f, 32.6f), crop),
              tolm::FloatRect(98, 103, 32, 33));
}

// The output has one slot per input box. A body that loses to another leaves its slot empty, and
// the others don't move up, so callers can still match results to their boxes.
TEST(HumanRedetectDecode, TheMergeKeepsEachClusterHeadInItsOwnSlot) {
    tolm_internal::NMS<tolm::Human> nms;
    // Taking the first of a cluster keeps the head's own box. A mean would shift it towards the
    // boxes it absorbed.
    nms.aggregations.push_back(tolm_internal::FirstAggregation<tolm::Human>());
    nms.minCount = 1;
    struct Row {
        const char* name;
        std::vector<tolm::Human> humans;  // one per slot
        std::vector<tolm::Detection> expected;
    };
    // B overlaps both neighbours by 2/3, above the threshold of 0.5, but A scores highest and
    // takes it. A and C overlap by 60 / 140 = 3/7, so C survives as a head of its own.
    const tolm::Human a = candidate(0, 0, 100, 100, 0.9f);
    const tolm::Human b = candidate(20, 0, 100, 100, 0.8f);  // IoU 2/3 with A and with C
    const tolm::Human c = candidate(40, 0, 100, 100, 0.7f);  // IoU 3/7 with A
    const tolm::Detection none;
    // Inputs are not sorted by score, which separates slot order from score order. Expected image
    // sizes are the right and bottom edges of the box: 40 + 100 = 140 for C. An edge such as 3e9 +
    // 30 doesn't fit an int, so those slots come back empty.
    const Row rows[] = {
        {"A and C keep their slots, B joins A",
         {b, tolm::Human(), c, a},
         {none, none, {c.detection.rect, 140, 100, 0.7f}, {a.detection.rect, 100, 100, 0.9f}}},
        {"equal scores keep the lower slot",
         {candidate(101, 71, 30, 30, 0.5f), candidate(101, 71, 30, 30, 0.5f)},
         {{{101, 71, 30, 30}, 131, 101, 0.5f}, none}},
        {"nothing found anywhere", {tolm::Human(), tolm::Human()}, {none, none}},
        {"edges past the int range",
         {candidate(3e9f, 10, 30, 30), candidate(10, 10, 30, 3e38f), a},
         {none, none, {a.detection.rect, 100, 100, 0.9f}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Must have the length of the input, as results are written by index.
        std::vector<tolm::Detection> slots(r.humans.size());
        HumanDetector::mergeRedetected(nms, 0.5f, r.humans, slots);
        ASSERT_EQ(slots.size(), r.expected.size());
        for (size_t j = 0; j < slots.size(); ++j) {
            SCOPED_TRACE(j);
            EXPECT_EQ(slots[j].rect, r.expected[j].rect);
            EXPECT_EQ(slots[j].imageWidth, r.expected[j].imageWidth);
            EXPECT_EQ(slots[j].imageHeight, r.expected[j].imageHeight);
            EXPECT_EQ(slots[j].score, r.expected[j].score);
        }
    }
}

// --- Redetection: validation and the chain -----------------------------------------

// Boxes whose crop is the image's square (100, 100, 110, 110) at scale 1, so
// crop cells are image cells: the fixture network's level 0 sees a red 16 x
// 16 block at (148, 148) as the four cells of rows and columns 6 and 7.
const tolm::Detection kSquareBox = {{112.65f, 112.65f, 86, 86}, 640, 480, 0.9f};
// What the network finds for such a block at (100 + 8 n, 100 + 8 n): the
// cell (n, n) 32 x 32 box nearest the crop centre, back in the image.
tolm::FloatRect foundFor(int n) {
    // Cell n has its centre at 8 n + 4, so its box starts at 8 n - 12 in the crop. The diagonal
    // cells overlap by 576 / 1472 = 0.39, under the default redetection threshold of 0.4, so the
    // distance to the centre decides: for n = 6 the centres are 52 and 60, and 52 is nearer to 55.
    return tolm::FloatRect(100.0f + 8.0f * n - 12.0f, 100.0f + 8.0f * n - 12.0f, 32, 32);
}
// The two logits of a full red cell are 200 - 100 = 100 and 10. The first factor is 1 in float
// precision, so the score is sigmoid(10), about 0.99995.
const float kFoundScore = 1.0f / ((1.0f + std::exp(-100.0f)) * (1.0f + std::exp(-10.0f)));

// Inherits the directory, the settings and the cleanup of faults, and swaps in a redetection plan
// of a chosen shape.
class HumanRedetectTest : public HumanDetectorTest {
protected:
    // The detector with the fixture redetection network of `outputs` maps of
    // `planes` planes.
    tolm::Ref<HumanDetector> madeWith(int outputs = 2, int planes = 6) {
        // The redetection plan is left out here because the next statement writes it with the
        // wanted counts.
        writePlansTo(dir_, true, false, true);
        dir_.write("human_redetect_cpu.plan",
                   detector_test::redetectNet(outputs, planes).serialize());
        auto created = create();
        EXPECT_EQ(created.getError(), TOLMError::Ok);
        return tolm::Ref<HumanDetector>(static_cast<HumanDetector*>(created.value.get()));
    }
    static tolm::IHumanDetectionBatchPtr batchOf(
        const std::vector<std::vector<tolm::Detection>>& boxes) {
        // These spans view the caller's lists, which may be temporaries. Tests go on using the
        // batch after those are gone, so the batch can't depend on them.
        std::vector<tolm::Span<const tolm::Detection>> lists(boxes.begin(), boxes.end());
        return tolm::IHumanDetectionBatchPtr(tolm_internal::HumanDetectionBatch::create(lists));
    }
};

// The two forms differ in what they check: the batch form ignores the image size fields of a box,
// while the spans form refuses zeros there with InvalidRect.
TEST_F(HumanRedetectTest, ValidationOfBothForms) {
    auto detector = madeWith();
    ASSERT_TRUE(detector);
    const tolm::Image image = drawImage(640, 480);
    const tolm::Image bgr = drawImage(640, 480, {}, tolm::Format::B8G8R8);
    const std::vector<tolm::Image> two = {image, image};
    const auto box = kSquareBox;

    struct Row {
        const char* name;
        std::vector<tolm::Image> images;
        tolm::IHumanDetectionBatchPtr batch;
        TOLMError expected;
        const char* message;
    };
    // List counts are compared per image. An image without boxes is an error here, unlike in
    // detect, where an image without bodies is a normal result.
    const Row rows[] = {
        {"null batch", two, nullptr, TOLMError::InvalidBatch,
         "[HumanDetector] Input detectionBatch is nullptr!"},
        {"three lists for two images", two, batchOf({{box}, {box}, {box}}),
         TOLMError::InvalidSpanSize,
         "[HumanDetector] Wrong size of input detectionBatch (3) - must be the same with images "
         "span size (2)"},
        {"no box at image 1", two, batchOf({{box}, {}}), TOLMError::InvalidSpanSize,
         "[HumanDetector] Nothing to redetect! Input detections span at image 1 was empty!"},
        {"a BGR image", {bgr}, batchOf({{box}}), TOLMError::ValidationFailed,
         "[HumanBatchDetector] Image 0 format is invalid: "},
        {"zero image size fields are not read", {image},
         batchOf({{{{100, 50, 40, 80}, 0, 0, 0.9f}}}), TOLMError::Ok, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LogCapture capture;
        EXPECT_EQ(detector->validate(r.images, r.batch, {}).getError(), r.expected);
        if (r.message) {
            EXPECT_TRUE(capture.contains(r.message));
        }
        // redetect has to fail with the same code as validate and return no batch in that case.
        auto redetected = detector->redetect(r.images, r.batch, tolm::HumanDetectionType::BoxOnly);
        EXPECT_EQ(redetected.getError(), r.expected);
        EXPECT_EQ(static_cast<bool>(redetected.value), r.expected == TOLMError::Ok);
    }

    // The spans form: one image with one box gives the item's own code.
    struct SpanRow {
        const char* name;
        tolm::Image image;
        tolm::Detection box;
        TOLMError expected;
    };
    const SpanRow spanRows[] = {
        {"zero width", image, {{100, 50, 0, 80}, 640, 480, 0.9f}, TOLMError::InvalidRect},
        {"zero image size fields", image, {{100, 50, 40, 80}, 0, 0, 0.9f}, TOLMError::InvalidRect},
        {"a BGR image", bgr, box, TOLMError::InvalidImageFormat},
    };
    for (const SpanRow& r : spanRows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(detector->redetectOne(r.image, r.box, tolm::HumanDetectionType::BoxOnly)
                      .getError(),
                  r.expected);
    }
    // With error lists every box gets its code.
    const std::vector<tolm::Detection> boxes = {box, {{100, 50, 0, 80}, 640, 480, 0.9f}};
    std::vector<tolm::Span<const tolm::Detection>> lists = {boxes, boxes};
    std::vector<tolm::Result<TOLMError>> first(2), second(2);
    std::vector<tolm::Span<tolm::Result<TOLMError>>> errors = {first, second};
    EXPECT_EQ(detector->validate(two, lists, errors).getError(), TOLMError::ValidationFailed);
    // The zero width that gave InvalidRect for a single box is reported as ValidationFailed once
    // there are several.
    EXPECT_EQ(detector->redetect(two, lists, tolm::HumanDetectionType::BoxOnly).getError(),
              TOLMError::ValidationFailed);
    std::vector<tolm::Span<const tolm::Detection>> withEmpty = {
        tolm::Span<const tolm::Detection>(&box, 1), {}};
    LogCapture capture;
    EXPECT_EQ(detector->redetect(two, withEmpty, tolm::HumanDetectionType::BoxOnly).getError(),
              TOLMError::InvalidSpanSize);
    EXPECT_TRUE(capture.contains(
        "[HumanDetector] Nothing to redetect! Input detections span at image 1 was empty!"));
}

// Follows three boxes on two images through one push and back to their slots. The second box of
// image 0 lies over black pixels, so its slot must stay empty without disturbing the others.
TEST_F(HumanRedetectTest, OneSlotPerBoxFromOnePushWithKeypointsOnFoundSlots) {
    auto detector = madeWith();
    ASSERT_TRUE(detector);
    // Image 0: a body for box 0, nothing for box 1; image 1: a body two cells
    // further on.
    const std::vector<tolm::Image> images = {
        drawImage(640, 480, {{148, 148, 16, 16}}), drawImage(640, 480, {{164, 164, 16, 16}})};
    const tolm::Detection empty = {{400, 300, 86, 86}, 640, 480, 0.9f};
    const auto batch = batchOf({{kSquareBox, empty}, {kSquareBox}});

    nurlo::testing::ScopedRecording recording;
    auto found = detector->redetect(images, batch, tolm::HumanDetectionType::WithLandmarks17);
    ASSERT_EQ(found.getError(), TOLMError::Ok);
    size_t pushes = 0;
    for (const auto& record : recording.take()) {
        // Keypoint runs are recorded too, so records are picked by plan name.
        if (record.planPath.find("human_redetect_cpu.plan") == std::string::npos) continue;
        ++pushes;
        EXPECT_EQ(record.kind, nurlo::testing::RunRecord::Kind::Push);
        // The leading 3 is the number of boxes over both images; the other 3 is the channels.
        EXPECT_EQ(record.input("data")->shape(), nurlo::TensorShape({3, 3, 110, 110}));
    }
    EXPECT_EQ(pushes, 1u) << "every box in one push";

    ASSERT_EQ(found.value->getSize(), 2u);
    ASSERT_EQ(found.value->getSize(0), 2u);
    ASSERT_EQ(found.value->getSize(1), 1u);
    const struct {
        uint32_t image, slot;
        tolm::FloatRect rect;
    } expected[] = {{0, 0, foundFor(6)}, {1, 0, foundFor(8)}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.image);
        const tolm::Detection& d = found.value->getDetections(e.image)[e.slot];
        EXPECT_EQ(d.rect, e.rect);
        // For a redetected body these fields hold the right and bottom edges of the box, for
        // example 136 + 32 = 168, and not the image's 640 x 480.
        EXPECT_EQ(d.imageWidth, static_cast<int>(e.rect.x + e.rect.width));
        EXPECT_EQ(d.imageHeight, static_cast<int>(e.rect.y + e.rect.height));
        EXPECT_FLOAT_EQ(d.score, kFoundScore);
        const tolm::HumanLandmarks17& keypoints = found.value->getLandmarks17(e.image)[e.slot];
        for (const tolm::HumanLandmark& k : keypoints.landmarks) {
            EXPECT_GT(k.point.x, d.rect.x);
            EXPECT_LT(k.point.x, d.rect.x + d.rect.width);
            EXPECT_TRUE(k.visible);
        }
    }
    const tolm::Detection& lost = found.value->getDetections(0)[1];
    EXPECT_EQ(lost.rect, tolm::FloatRect());
    EXPECT_EQ(lost.imageWidth, 0);
    EXPECT_EQ(lost.score, 0.0f);
    // The keypoint list keeps a slot for the lost box as well, filled with zeros, so that it lines
    // up with the detections.
    for (const tolm::HumanLandmark& k : found.value->getLandmarks17(0)[1].landmarks) {
        EXPECT_EQ(k.score, 0.0f);
        EXPECT_FALSE(k.visible);
    }

    // Without keypoints asked for: no keypoint lists; the spans form and
    // redetectOne give the same boxes.
    const std::vector<tolm::Detection> boxes0 = {kSquareBox, empty};
    const std::vector<tolm::Detection> boxes1 = {kSquareBox};
    std::vector<tolm::Span<const tolm::Detection>> lists = {boxes0, boxes1};
    auto plain = detector->redetect(images, lists, tolm::HumanDetectionType::BoxOnly);
    ASSERT_EQ(plain.getError(), TOLMError::Ok);
    EXPECT_EQ(plain.value->getLandmarks17(0).size(), 0u);
    EXPECT_EQ(plain.value->getDetections(1)[0].rect, foundFor(8));
    auto one = detector->redetectOne(images[0], kSquareBox, tolm::HumanDetectionType::BoxOnly);
    ASSERT_EQ(one.getError(), TOLMError::Ok);
    EXPECT_EQ(one.value.detection.rect, foundFor(6));
    EXPECT_FALSE(one.value.hasLandmarks17);
    EXPECT_EQ(one.value.image.getWidth(), 640);
    // As with detectOne, a body that isn't found again is Ok with a zero box and score.
    auto nothing = detector->redetectOne(images[0], empty, tolm::HumanDetectionType::BoxOnly);
    ASSERT_EQ(nothing.getError(), TOLMError::Ok);
    EXPECT_EQ(nothing.value.detection.rect, tolm::FloatRect());
    EXPECT_EQ(nothing.value.detection.score, 0.0f);
}

// Both crops give the same box and the same score. The merge drops one as a duplicate, and on a
// tie the lower slot wins; the other keeps its place with a zero box and zero keypoints.
TEST_F(HumanRedetectTest, TwoBoxesOnOneBodyKeepTheLowerSlot) {
    auto detector = madeWith();
    ASSERT_TRUE(detector);
    const std::vector<tolm::Image> images = {drawImage(640, 480, {{148, 148, 16, 16}})};
    auto found = detector->redetect(images, batchOf({{kSquareBox, kSquareBox}}),
                                    tolm::HumanDetectionType::WithLandmarks17);
    ASSERT_EQ(found.getError(), TOLMError::Ok);
    ASSERT_EQ(found.value->getSize(0), 2u);
    EXPECT_EQ(found.value->getDetections(0)[0].rect, foundFor(6));
    EXPECT_EQ(found.value->getDetections(0)[1].rect, tolm::FloatRect());
    EXPECT_EQ(found.value->getLandmarks17(0)[1].landmarks[0].score, 0.0f);
}

// The failures differ in what the caller gets: a box that can't be cropped returns
// InvalidDetection together with a batch, while a refused task returns Internal and no batch.
TEST_F(HumanRedetectTest, FailuresOnTheWay) {
    const std::vector<tolm::Image> images = {drawImage(640, 480, {{148, 148, 16, 16}})};
    {
        SCOPED_TRACE("a box without a crop");
        auto detector = madeWith();
        nurlo::testing::ScopedRecording recording;
        LogCapture capture;
        // Ends at (-20, -20), so it has no pixel in common with the image.
        const tolm::Detection outside = {{-50, -50, 30, 30}, 640, 480, 0.9f};
        auto refused = detector->redetect(images, batchOf({{kSquareBox, outside}}),
                                          tolm::HumanDetectionType::BoxOnly);
        EXPECT_EQ(refused.getError(), TOLMError::InvalidDetection);
        ASSERT_TRUE(refused.value) << "the new batch comes back";
        EXPECT_EQ(refused.value->getSize(), 1u);
        // The good first box is given up too: image 0 has no detections in the returned batch.
        EXPECT_EQ(refused.value->getSize(0), 0u);
        // Crops for all boxes are worked out before the network is started, so one bad box stops
        // the call without a push.
        EXPECT_TRUE(recording.take().empty()) << "nothing pushed";
        EXPECT_TRUE(capture.contains("Size:30.0,30.0."));
    }
    {
        SCOPED_TRACE("a refused decoding task");
        auto detector = madeWith();
        nurlo::testing::refuseNextPushAsync(1, 1);  // after the crop's task
        LogCapture capture;
        auto refused = detector->redetect(images, batchOf({{kSquareBox}}),
                                          tolm::HumanDetectionType::BoxOnly);
        EXPECT_EQ(refused.getError(), TOLMError::Internal);
        EXPECT_FALSE(refused.value);
        EXPECT_TRUE(capture.contains("Failed to push async function"));
        // Reset here and not left to TearDown, since the plans below run in the same test.
        nurlo::testing::resetFaults();
    }
    const struct {
        const char* name;
        int outputs, planes;
    } plans[] = {{"one output", 1, 6}, {"three outputs", 3, 6}, {"five planes", 2, 5}};
    // These plans load without complaint; their shape is checked once redetect has outputs to look
    // at.
    for (const auto& p : plans) {
        SCOPED_TRACE(p.name);
        korvane_test::TempDir dir;
        writePlansTo(dir, true, false, true);
        dir.write("human_redetect_cpu.plan",
                  detector_test::redetectNet(p.outputs, p.planes).serialize());
        auto created = HumanDetector::create(dir.path().c_str(), settings_.get(),
                                             nurlo::DeviceClass::CPU,
                                             nurlo::runtime::LaunchOptions());
        ASSERT_EQ(created.getError(), TOLMError::Ok);
        LogCapture capture;
        auto refused = created.value->redetect(images, batchOf({{kSquareBox, kSquareBox}}),
                                               tolm::HumanDetectionType::BoxOnly);
        EXPECT_EQ(refused.getError(), TOLMError::Internal);
        EXPECT_TRUE(capture.contains("[HumanDetector] Redetection output mismatch!"));
    }
}

// Zero is an accepted setting, so the detector is created and the error comes back per call as
// InvalidDetection.
TEST_F(HumanRedetectTest, ZeroCropSettingsFailEveryBox) {
    for (const char* key : {"RedetectHumanTargetSize", "RedetectTensorSize"}) {
        SCOPED_TRACE(key);
        // Clears the zero of the previous key, so each setting is tested alone.
        settings_->clear();
        settings_->setValue(kSection, key, Value(0));
        // Created after the setting is written, because creation is when the settings are read.
        auto detector = madeWith();
        ASSERT_TRUE(detector);
        const tolm::Image image = drawImage(640, 480, {{148, 148, 16, 16}});
        EXPECT_EQ(detector->redetectOne(image, kSquareBox, tolm::HumanDetectionType::BoxOnly)
                      .getError(),
                  TOLMError::InvalidDetection);
    }
}


}  // namespace
