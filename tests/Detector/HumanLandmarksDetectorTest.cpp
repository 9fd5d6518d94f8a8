/*
 * Tests a 17-point keypoint detector at three levels: loading plans and settings, the arithmetic
 * before and after the network, and whole runs. The fixture writes small generated models into a
 * temporary directory as plan files, so the expected points can be worked out by hand. The
 * arithmetic tests call static functions directly: one turns a box into a crop description and a
 * HumanLmRoiInfo, the other uses such a HumanLmRoiInfo to map heat map peaks back to image
 * coordinates. The whole runs join both ends, and inject runtime faults to check that errors come
 * out of the returned future.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Detector/HumanKeypointNets.h"
#include "Detector/HumanLandmarksDetector.h"
#include "Settings/Config.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using detector_test::keypointNet;
using detector_test::peakPattern;
using tolm::TOLMError;
using tolm_internal::HumanLandmarksDetector;
using tolm_internal::HumanLmRoiInfo;

constexpr const char* kSection = "HumanDetector::Settings";
// One heat map has 48 rows of 32 columns, stored row by row, so a cell is at row * 32 + col. With
// a network input of 192 x 128 a cell covers 4 x 4 pixels, which is the factor 4 in the decoding
// formula below.
constexpr int kMapSize = 48 * 32;
// No ordered comparison with NaN is true. A peak search that started from the value of cell 0
// would therefore stay on a NaN there, which is why one decoding case puts NaN in the very first
// cell.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A null key leaves the configuration empty, so the detector has to fall back on its defaults; the
// value is then ignored.
tolm::ISettingsProviderPtr settingsWith(const char* key, tolm::ISettingsProvider::Value value) {
    auto settings = tolm_internal::Config::create();
    if (key) settings->setValue(kSection, key, std::move(value));
    return settings;
}

// Only a raw pointer to the settings reaches create, and the callers pass a temporary handle that
// ends with their statement. What the detector needs from the settings has to be read during
// creation.
std::unique_ptr<HumanLandmarksDetector> make(
    const std::string& dataPath, const tolm::ISettingsProviderPtr& settings,
    const char* suffix = "cpu", nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU) {
    return HumanLandmarksDetector::create(dataPath.c_str(), settings.get(), deviceClass,
                                          nurlo::runtime::LaunchOptions(), suffix);
}

nurlo::Tensor zeros(int batch, int channels = 3, int height = 192, int width = 128) {
    return nurlo::Tensor(nurlo::DataType::Float32,
                         nurlo::TensorShape{batch, channels, height, width});
}

class HumanLandmarksDetectorTest : public ::testing::Test {
protected:
    // Runs once, before the first test of this fixture. The parameterised suites below do not
    // derive from it, because the static functions they call need no running runtime.
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // Fault hooks are state outside the fixture, so a fault that a failing test armed but did not
    // use up could otherwise hit the next test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // The file name has to match the default suffix "cpu" of make, or the detector would not find
    // the model.
    std::unique_ptr<HumanLandmarksDetector> withNet(const onnx_writer::Model& model) {
        dir_.write("human_keypoints_v2_cpu.plan", model.serialize());
        return make(dir_.path(), settingsWith(nullptr, {}));
    }

    // googletest builds a new fixture object for each test, so plans written by one test are not
    // seen by another.
    korvane_test::TempDir dir_;
};

TEST_F(HumanLandmarksDetectorTest, CreateLoadsThePlanOfTheGivenSuffixAsItIs) {
    // No device check and no substitution: mobile GPU loads "gpu-mobile".
    dir_.write("human_keypoints_v2_gpu-mobile.plan",
               keypointNet(17, peakPattern(17, 0, 0)).serialize());
    // Capturing starts before make, because the messages checked below are written while the
    // detector is being created.
    korvane_test::LogCapture log;
    auto detector =
        make(dir_.path(), settingsWith(nullptr, {}), "gpu-mobile", nurlo::DeviceClass::GPU_MOBILE);
    ASSERT_TRUE(detector);
    EXPECT_TRUE(log.contains("[HumanLandmarksDetector] model loaded: " +
                             dir_.file("human_keypoints_v2_gpu-mobile.plan")));
    EXPECT_TRUE(
        log.contains("[HumanLandmarksDetector] LaunchOptions are :\n\tdeviceClass=GPU_MOBILE"));
    EXPECT_EQ(log.countAtLevel(1), 0u);
}

TEST_F(HumanLandmarksDetectorTest, CreateFailsWithTheTwoBlankLineForMissingOrBrokenPlans) {
    // Only the "cpu-avx2" plan exists, with unreadable content, while "cpu" has no file at all.
    // Both must end in a null detector and the same message.
    dir_.write("human_keypoints_v2_cpu-avx2.plan", "not a plan");
    for (const char* suffix : {"cpu", "cpu-avx2"}) {
        SCOPED_TRACE(suffix);
        korvane_test::LogCapture log;
        EXPECT_FALSE(make(dir_.path(), settingsWith(nullptr, {}), suffix));
        const std::vector<std::string> lines = log.messages();
        const std::string expected =
            "[HumanLandmarksDetector]  Failed to open plan from " +
            dir_.file(std::string("human_keypoints_v2_") + suffix + ".plan");
        // Looks for a whole message equal to the expected one, so the two blanks after the bracket
        // and the end of the path count as well.
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
    }
}

// The default is 0.2 and applies when the key is absent or holds another type: the int 1 is not
// converted to 1.0 and the string "0.9" is not parsed. A float is taken as it is, even -3.5, with
// no clamping.
TEST_F(HumanLandmarksDetectorTest, ThresholdIsReadAsAFloatWithoutRange) {
    dir_.write("human_keypoints_v2_cpu.plan", keypointNet(17, peakPattern(17, 0, 0)).serialize());
    using Value = tolm::ISettingsProvider::Value;
    struct Case {
        const char* name;
        const char* key;  // null: no key
        std::function<Value()> value;
        float expected;
    };
    const Case cases[] = {
        {"missing key", nullptr, [] { return Value(); }, 0.2f},
        {"float", "landmarks17Threshold", [] { return Value(0.7f); }, 0.7f},
        {"out of any range", "landmarks17Threshold", [] { return Value(-3.5f); }, -3.5f},
        {"int", "landmarks17Threshold", [] { return Value(1); }, 0.2f},
        {"string", "landmarks17Threshold", [] { return Value("0.9"); }, 0.2f},
        {"another key", "landmarksThreshold", [] { return Value(0.9f); }, 0.2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto detector = make(dir_.path(), settingsWith(c.key, c.value()));
        ASSERT_TRUE(detector);
        EXPECT_EQ(detector->landmarks17Threshold(), c.expected);
    }
}

// ---- Crop descriptions ----

struct CropCase {
    const char* name;
    tolm::Rect box;
    // The part of the image that is read: the enlarged box cut to the image. For {600, 400, 60,
    // 90} the enlarged box starts at column 597, so only 640 - 597 = 43 of its 66 columns are
    // left, and 480 - 395 = 85 of its 99 rows.
    tolm::Rect source;
    // Where the source lands on the canvas. It is above zero only when the enlarged box starts
    // left of or above the image; the right and bottom borders show up in the canvas size alone.
    tolm::Vector2<int> offset;
    tolm::Vector2<int> canvas;
    // The way back from network input to image: scaleW is canvas width / 128 and scaleH is canvas
    // height / 192, such as 46 / 128 = 0.359375 with the left border. The border is kept apart so
    // that decoding can subtract it.
    HumanLmRoiInfo roi;
};

// googletest finds this overload by argument lookup and prints the case name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }

// The box is first brought to a 2:3 shape, then enlarged by a tenth about its centre. {100, 100,
// 40, 60} already has the shape, so it becomes 44 x 66 around (120, 130), starting at (98, 97).
// The square of 60 grows to 60 x 90 and then 66 x 99 around (130, 130); its top of 80.5 becomes
// 80. In the case wholly outside, the canvas width of 102 is the 44 columns plus the 58 between
// the image edge at 640 and column 698.
const CropCase kCropCases[] = {
    {"AlreadyTwoToThree",
     {100, 100, 40, 60},
     {98, 97, 44, 66},
     {0, 0},
     {44, 66},
     {98, 97, 44, 66, 0.34375f, 0.34375f, 0.0f, 0.0f}},
    {"SquareMadeTallerByHeight",
     {100, 100, 60, 60},
     {97, 80, 66, 99},
     {0, 0},
     {66, 99},
     {97, 80, 66, 99, 0.515625f, 0.515625f, 0.0f, 0.0f}},
    // The canvas takes 44 columns from column 0 plus the border of 2.
    {"LeftBorderWidensTheCanvas",
     {0, 50, 40, 60},
     {0, 47, 44, 66},
     {2, 0},
     {46, 66},
     {0, 47, 44, 66, 0.359375f, 0.34375f, 2.0f, 0.0f}},
    {"RightAndBottomBorders",
     {600, 400, 60, 90},
     {597, 395, 43, 85},
     {0, 0},
     {66, 99},
     {597, 395, 66, 99, 0.515625f, 0.515625f, 0.0f, 0.0f}},
    // Past the right edge: no pixel, a canvas of borders only.
    {"WhollyOutside",
     {700, 100, 40, 60},
     {0, 0, 0, 0},
     {0, 0},
     {102, 0},
     {698, 97, 44, 66, 0.796875f, 0.0f, 0.0f, 0.0f}},
    {"EmptyBox", {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0}, {0, 0}, {0, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f}},
    // Sizes past the int range convert nowhere: no crop at all.
    {"PastTheIntRange",
     {2000000000, 0, 2000000000, 10},
     {0, 0, 0, 0},
     {0, 0},
     {0, 0},
     {0, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f}},
};

class HumanLmCropTable : public testing::TestWithParam<CropCase> {};

TEST_P(HumanLmCropTable, DescribesTheCropAndItsMapping) {
    const CropCase& c = GetParam();
    const tolm::Image image(640, 480, tolm::Format::R8G8B8);
    const auto [d, r] = HumanLandmarksDetector::makeCropDescAndRoiInfo(image, c.box, 3);
    EXPECT_EQ(d.sourceRect, c.source);
    EXPECT_EQ(d.canvasOffset, c.offset);
    EXPECT_EQ(d.canvasSize, c.canvas);
    EXPECT_EQ(d.targetSize, tolm::Vector2<int>(128, 192));
    EXPECT_EQ(d.imageIndex, 3u);
    EXPECT_EQ(d.scale, 1.0f);
    EXPECT_EQ(d.interpolation, 1);
    EXPECT_FALSE(d.nhwc);
    // Whether there is a crop follows the source, not the canvas: the box past the right edge has
    // a canvas width of 102 and still counts as no crop.
    EXPECT_EQ(HumanLandmarksDetector::hasCrop(d), c.source.width > 0);
    EXPECT_EQ(r.x, c.roi.x);
    EXPECT_EQ(r.y, c.roi.y);
    EXPECT_EQ(r.w, c.roi.w);
    EXPECT_EQ(r.h, c.roi.h);
    EXPECT_EQ(r.scaleW, c.roi.scaleW);
    EXPECT_EQ(r.scaleH, c.roi.scaleH);
    EXPECT_EQ(r.borderX, c.roi.borderX);
    EXPECT_EQ(r.borderY, c.roi.borderY);
}

// Test names may hold only letters, digits and underscores and must be unique within the suite, so
// the case names have to keep to that.
INSTANTIATE_TEST_SUITE_P(Table, HumanLmCropTable, testing::ValuesIn(kCropCases),
                         [](const testing::TestParamInfo<CropCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(HumanLmCropDesc, LogsTheDescriptionAndTheRoiAtDebugLevel) {
    korvane_test::LogCapture log;
    const tolm::Image image(640, 480, tolm::Format::R8G8B8);
    (void)HumanLandmarksDetector::makeCropDescAndRoiInfo(image, {0, 50, 40, 60}, 2);
    const std::vector<korvane_test::LogCapture::Line> lines = log.snapshot();
    // Exactly two messages are expected, the description before the ROI, so an extra log line in
    // the function breaks this test.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "[makeCropDescAndRoiInfo] cropDesc: roi x = 0 y = 47 w = 44 h = 66\n"
                  "dest.x = 2 dest.y = 0 destsize x = 46 y = 66 index = 2",
                  "[makeCropDescAndRoiInfo] roiinfo: Roi x = 0 y = 47 w = 44 h = 66\n"
                  "scaleW = 0.359375 scaleH = 0.343750 borderX = 2.000000 borderY = 0.000000"}));
}

// ---- Decoding ----

struct Cell {
    // Cells give the row first, so y comes before x, the reverse of the points they decode to.
    int row;
    int col;
    float value;
};

struct DecodeCase {
    const char* name;
    std::vector<Cell> cells;  // written into heat map 0, the rest zero
    HumanLmRoiInfo roi;
    // The score must be greater than this for a visible point; 0.5 against 0.5 is hidden, though
    // score and position are still filled in.
    float threshold;
    tolm::HumanLandmark expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// x = 10 + ((col + dx) * 4) * 0.5, y = 20 + ((row + dy) * 4) * 0.25.
const HumanLmRoiInfo kRoi = {10, 20, 64, 96, 0.5f, 0.25f, 0.0f, 0.0f};

// A peak off the border moves a quarter cell towards the larger neighbour on each axis, and in the
// positive direction when both are equal. The peak at (10, 20) gives x = 10 + 20.25 * 4 * 0.5 =
// 50.5 and y = 20 + 10.25 * 4 * 0.25 = 30.25; with the left neighbour larger, x uses 19.75 and
// gives 49.5. Borders are subtracted last and the result is held at zero or above: 50.5 - 100
// becomes 0, 30.25 - 30 stays 0.25. Among equal maxima, the first in row order wins, here row 5.
const DecodeCase kDecodeCases[] = {
    {"EqualNeighboursMoveAQuarterUp", {{10, 20, 1.0f}}, kRoi, 0.5f, {1.0f, {50.5f, 30.25f}, true}},
    {"RightBelowLeftMovesLeft",
     {{10, 20, 1.0f}, {10, 19, 0.5f}, {10, 21, 0.2f}, {9, 20, 0.1f}, {11, 20, 0.3f}},
     kRoi,
     0.5f,
     {1.0f, {49.5f, 30.25f}, true}},
    {"BelowLessThanAboveMovesUp",
     {{10, 20, 1.0f}, {9, 20, 0.5f}, {11, 20, 0.2f}, {10, 21, 0.3f}},
     kRoi,
     0.5f,
     {1.0f, {50.5f, 29.75f}, true}},
    // On the border no axis is refined, even with strong neighbours.
    {"FirstColumn",
     {{10, 0, 1.0f}, {10, 1, 0.9f}, {11, 0, 0.9f}},
     kRoi,
     0.5f,
     {1.0f, {10.0f, 30.0f}, true}},
    {"LastColumn",
     {{10, 31, 1.0f}, {10, 30, 0.9f}, {9, 31, 0.9f}},
     kRoi,
     0.5f,
     {1.0f, {72.0f, 30.0f}, true}},
    {"FirstRow",
     {{0, 20, 1.0f}, {1, 20, 0.9f}, {0, 19, 0.9f}},
     kRoi,
     0.5f,
     {1.0f, {50.0f, 20.0f}, true}},
    {"LastRow",
     {{47, 20, 1.0f}, {46, 20, 0.9f}, {47, 21, 0.9f}},
     kRoi,
     0.5f,
     {1.0f, {50.0f, 67.0f}, true}},
    {"EqualMaximaTakeTheFirst",
     {{10, 20, 1.0f}, {5, 3, 1.0f}},
     kRoi,
     0.5f,
     {1.0f, {16.5f, 25.25f}, true}},
    {"NaNNeverWins",
     {{0, 0, kNaN}, {3, 3, kNaN}, {10, 20, 0.7f}},
     kRoi,
     0.5f,
     {0.7f, {50.5f, 30.25f}, true}},
    {"ScoreEqualToThresholdIsHidden", {{10, 20, 0.5f}}, kRoi, 0.5f, {0.5f, {50.5f, 30.25f}, false}},
    {"BorderPushesBelowZero",
     {{10, 20, 1.0f}},
     {10, 20, 64, 96, 0.5f, 0.25f, 100.0f, 30.0f},
     0.5f,
     {1.0f, {0.0f, 0.25f}, true}},
    // 0 * inf is NaN.
    {"NaNCoordinateIsZero",
     {{10, 0, 1.0f}},
     {10, 20, 64, 96, kInf, 0.25f, 0.0f, 0.0f},
     0.5f,
     {1.0f, {0.0f, 30.0f}, true}},
    {"NoUpperBound",
     {{10, 20, 1.0f}},
     {100000, 20, 64, 96, 0.5f, 0.25f, 0.0f, 0.0f},
     0.5f,
     {1.0f, {100040.5f, 30.25f}, true}},
};

class HumanHeatMapTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(HumanHeatMapTable, DecodesTheFirstMap) {
    const DecodeCase& c = GetParam();
    // All 17 maps have to be there although only the first is checked, because one call decodes
    // every keypoint.
    std::vector<float> maps(17 * kMapSize, 0.0f);
    for (const Cell& cell : c.cells) maps[cell.row * 32 + cell.col] = cell.value;
    const tolm::HumanLandmarks17 decoded =
        HumanLandmarksDetector::decodeHeatMaps(maps.data(), c.roi, c.threshold);
    const tolm::HumanLandmark& k = decoded.landmarks[0];
    EXPECT_EQ(k.score, c.expected.score);
    // Exact comparison works because the positions are sums of quarters, which a float holds
    // without rounding.
    EXPECT_EQ(k.point, c.expected.point);
    EXPECT_EQ(k.visible, c.expected.visible);
}

INSTANTIATE_TEST_SUITE_P(Table, HumanHeatMapTable, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(HumanHeatMaps, MapKGivesKeypointK) {
    std::vector<float> maps(17 * kMapSize, 0.0f);
    // Each map has its peak in a different cell, so swapped maps would show. The offset of 1 keeps
    // the peaks off the border, and all of them get the quarter cell of refinement.
    for (int k = 0; k < 17; ++k) maps[k * kMapSize + (k + 1) * 32 + (k + 1)] = 0.1f * k;
    const tolm::HumanLandmarks17 decoded =
        HumanLandmarksDetector::decodeHeatMaps(maps.data(), kRoi, 0.35f);
    // Map 0 is all zero: its maximum is the first cell.
    EXPECT_EQ(decoded.landmarks[0].point, tolm::Point2f(10.0f, 20.0f));
    EXPECT_FALSE(decoded.landmarks[0].visible);
    for (int k = 1; k < 17; ++k) {
        SCOPED_TRACE(k);
        const tolm::HumanLandmark& keypoint = decoded.landmarks[k];
        EXPECT_EQ(keypoint.score, 0.1f * k);
        EXPECT_EQ(keypoint.point, tolm::Point2f(10.0f + (k + 1.25f) * 2.0f, 20.0f + (k + 1.25f)));
        // With steps of 0.1 and a threshold of 0.35, keypoints 1 to 3 are hidden and 4 to 16
        // visible.
        EXPECT_EQ(keypoint.visible, 0.1f * k > 0.35f);
    }
}

// ---- Runs ----

TEST_F(HumanLandmarksDetectorTest, EveryRoiIsDecodedFromItsOwnRow) {
    // Pattern peak 0.5 at (10, 20); item 1 holds a cell of ones at (30, 5),
    // which the gain lifts to 100.
    auto detector = withNet(keypointNet(17, peakPattern(17, 10, 20, 0.0f, 0.5f), 100.0f));
    ASSERT_TRUE(detector);
    nurlo::Tensor crops = zeros(2);
    // The stride is added to a float pointer, so it counts floats: item 1 starts 3 * 192 * 128
    // values after item 0.
    float* item1 = static_cast<float*>(crops.bufMut(0)) + crops.stride(0);
    // Rows 120 to 123 and columns 20 to 23 are the 4 x 4 pixels under cell (30, 5).
    for (int y = 120; y < 124; ++y)
        for (int x = 20; x < 24; ++x) item1[y * 128 + x] = 1.0f;
    // The two rows differ in origin, scale and border, so decoding an item with the other's entry
    // gives wrong points.
    const std::vector<HumanLmRoiInfo> rois = {
        {98, 97, 44, 66, 0.34375f, 0.34375f, 0.0f, 0.0f},
        {0, 47, 44, 66, 0.359375f, 0.34375f, 2.0f, 0.0f},
    };

    const HumanLandmarksDetector::KeypointsResult result =
        detector->detectLandmarksAsync(crops, rois).get();
    ASSERT_EQ(result.getError(), TOLMError::Ok);
    ASSERT_EQ(result.value.size(), 2u);
    for (int k = 0; k < 17; ++k) {
        SCOPED_TRACE(k);
        const tolm::HumanLandmark& first = result.value[0].landmarks[k];
        EXPECT_EQ(first.score, 0.5f);
        // Peak (10, 20) of item 0: x = 98 + 20.25 * 4 * 0.34375 = 125.84375, y = 97 + 10.25 * 4 *
        // 0.34375 = 111.09375.
        EXPECT_EQ(first.point, tolm::Point2f(125.84375f, 111.09375f));
        EXPECT_TRUE(first.visible);
        const tolm::HumanLandmark& second = result.value[1].landmarks[k];
        EXPECT_EQ(second.score, 100.0f);
        // Cell (30, 5) of item 1, with the border of 2 taken off: x = 0 + 5.25 * 4 * 0.359375 - 2
        // = 5.546875, y = 47 + 30.25 * 4 * 0.34375 = 88.59375.
        EXPECT_EQ(second.point, tolm::Point2f(5.546875f, 88.59375f));
    }
}

TEST_F(HumanLandmarksDetectorTest, RuntimeFailuresReachTheFuture) {
    auto detector = withNet(keypointNet(17, peakPattern(17, 10, 20)));
    ASSERT_TRUE(detector);
    const std::vector<HumanLmRoiInfo> rois(3, kRoi);

    // The first of three decoding tasks is refused; the others still run.
    nurlo::testing::refuseNextPushAsync(1);
    // The call stands outside the try block: it must return a future normally, and the refusal may
    // only surface in get().
    auto refused = detector->detectLandmarksAsync(zeros(3), rois);
    try {
        (void)refused.get();
        ADD_FAILURE() << "a refused task must fail the call";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to push async function");
    }

    // The same detector is used again, so the refused call before must leave it in working order.
    nurlo::testing::failNextPush(nurlo::Status::OutOfMemory);
    EXPECT_THROW((void)detector->detectLandmarksAsync(zeros(3), rois).get(),
                 nurlo::runtime::RunError);
}

TEST_F(HumanLandmarksDetectorTest, ShortOutputsFailWithoutBeingRead) {
    struct Case {
        const char* name;
        int maps;
        int rows;
        size_t rois;
    };
    // Two ROIs need 2 * 17 = 34 maps. The first case delivers 2 * 16 = 32 and the second 1 * 17,
    // so decoding either one would read past the end of the output.
    const Case cases[] = {
        {"sixteen maps", 16, 2, 2},
        {"fewer rows than rois", 17, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto detector = withNet(keypointNet(c.maps, peakPattern(c.maps, 10, 20)));
        ASSERT_TRUE(detector);
        korvane_test::LogCapture log;
        auto future = detector->detectLandmarksAsync(zeros(c.rows),
                                                     std::vector<HumanLmRoiInfo>(c.rois, kRoi));
        EXPECT_THROW((void)future.get(), std::runtime_error);
        EXPECT_TRUE(log.contains("[HumanLandmarksDetector] Inference output mismatch!"));
    }
}

}  // namespace
