/*
 * Checks a cascade face detector end to end, using tiny networks whose scores follow pixel
 * brightness, so a white square on black counts as a face. The fixture writes the network plans to
 * a temporary directory and fills a settings object; a test adjusts either one, then creates a
 * detector, because creation is where both are read. Scenes go through detection or redetection,
 * and the results are compared with a reference run on a cropped copy of the same picture, or with
 * values worked out by hand. Captured logs and recorded network runs show which path was taken.
 * The runtime is initialised once, before the first test.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Detector/LandmarkNets.h"
#include "Detector/MTCNN/CascadeNets.h"
#include "Detector/MTCNNDetector.h"
#include "Settings/Config.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using detector_test::landmarkFractions;
using detector_test::landmarkNet;
using detector_test::writeNet;
using tolm::Detection;
using tolm::DetectionType;
using tolm::Image;
using tolm::Rect;
using tolm::TOLMError;
using tolm_internal::MTCNNDetector;
using Value = tolm::ISettingsProvider::Value;

constexpr const char* kSection = "FaceDetV2::Settings";
// Used both to write the landmark network and as its "size" setting. The 68-point test then checks
// that each crop really has the shape {1, 3, 16, 16}.
constexpr int kLnetSize = 16;
constexpr float kFx = 0.5f;   // every x fraction of the landmark stand-in
constexpr float kFy = 0.25f;  // every y fraction

// A scene: black, with white squares where the stand-in networks find faces.
Image scene(int width, int height, const std::vector<Rect>& faces) {
    // The cast makes the whole product size_t, so the multiplication is not done in int. The zero
    // fill is the black background.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3, 0);
    // Rectangles are not clipped here, so each must lie inside the image. One that is too wide
    // would spill into the next row, and one that is too tall would write past the end of the
    // vector.
    for (const Rect& f : faces)
        for (int y = f.y; y < f.y + f.height; ++y)
            for (int x = f.x; x < f.x + f.width; ++x)
                for (int c = 0; c < 3; ++c)
                    pixels[(static_cast<size_t>(y) * width + x) * 3 + c] = 255;
    return Image(width, height, tolm::Format::R8G8B8, pixels.data());
}

class MTCNNDetectorTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, since the runtime must be up before any test creates a
    // detector.
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // One test also calls this by hand in a loop to get fresh settings. That works because the
    // plans are simply written again under the same names in dir_.
    void SetUp() override {
        // Scores follow the brightness of the window: white passes, black not.
        writePlans("v2", "cpu");
        // All 68 points of this network fall on one spot of the crop, halfway across and a quarter
        // of the way down, so expected positions need only kFx and kFy.
        writeNet(dir_, "lnet_cpu.plan",
                 landmarkNet(kLnetSize, landmarkFractions(kFx, 0.0f, kFy, 0.0f)));
        // A new settings object each time, so values set earlier do not leak into the next
        // creation.
        settings_ = tolm_internal::Config::create();
        settings_->setValue("LNet::Settings", "planName", Value("lnet"));
        settings_->setValue("LNet::Settings", "size", Value(kLnetSize));
        // 24 differs from the lower limit of 20, so a test can tell this configured value from a
        // default or a clamped one.
        settings_->setValue(kSection, "minFaceSize", Value(24));
    }
    void TearDown() override { nurlo::testing::resetFaults(); }

    // Builds names such as FaceDet_v2_first_cpu.plan, one for each of the three stages. They must
    // match what the detector looks for given its type and device class.
    void writePlans(const std::string& version, const std::string& suffix) {
        const std::string prefix = "FaceDet_" + version + "_";
        writeNet(dir_, prefix + "first_" + suffix + ".plan", mtcnn_test::firstNet({0.5f, 0.5f}));
        writeNet(dir_, prefix + "second_" + suffix + ".plan", mtcnn_test::secondNet({0.5f, 0.5f}));
        writeNet(
            dir_, prefix + "third_" + suffix + ".plan",
            mtcnn_test::thirdNet({0.5f, 0.5f}, {0.1f, 0.1f, -0.1f, -0.1f},
                                 {0.f, 0.25f, 0.5f, 0.75f, 1.f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}));
    }

    // Returns the whole result rather than just the detector, so tests of failing creation can
    // look at the error code and at the empty value.
    tolm::ResultValue<TOLMError, tolm::IDetectorPtr> create(
        nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU,
        tolm::ObjectDetectorClassType type = tolm::ObjectDetectorClassType::FACE_DET_V2) {
        return MTCNNDetector::create(dir_.path().c_str(), settings_.get(), deviceClass,
                                     nurlo::runtime::LaunchOptions(), type);
    }
    // For tests that take creation for granted. It uses EXPECT because the fatal ASSERT macros can
    // only return from a void function.
    tolm::IDetectorPtr detector() {
        auto created = create();
        EXPECT_EQ(created.getError(), TOLMError::Ok);
        return created.value;
    }
    // The cast is unchecked and relies on the pointer coming from MTCNNDetector::create. The
    // reference is valid only while the detector is alive.
    static MTCNNDetector& impl(const tolm::IDetectorPtr& d) {
        return *static_cast<MTCNNDetector*>(d.get());
    }

    korvane_test::TempDir dir_;
    // Tests change this before they call create() or detector(); a detector that already exists is
    // adjusted through its cascade instead.
    tolm::ISettingsProviderPtr settings_;
};

// The types are bit flags, so both landmark sets can be requested in one call.
const DetectionType kBoth = DetectionType::WithLandmarks5 | DetectionType::WithLandmarks68;

// Faces of the 160 x 80 scene; in the region (20, 10, 140, 70) the same
// picture as the 140 x 70 scene with everything moved by (-20, -10).
const std::vector<Rect> kFaces = {{24, 14, 32, 32}, {80, 30, 40, 40}, {130, 40, 30, 30}};
// Covers x from 20 to 160 and y from 10 to 80, so it touches the right and bottom image edges and
// holds all three faces. The first face, at (24, 14), is at (4, 4) inside it.
const Rect kRegion(20, 10, 140, 70);

// Moves the corners on a copy and leaves the sizes alone, so kFaces itself stays as it is.
std::vector<Rect> shifted(const std::vector<Rect>& faces, int dx, int dy) {
    std::vector<Rect> out = faces;
    for (Rect& r : out) {
        r.x += dx;
        r.y += dy;
    }
    return out;
}

// Copies the detections out because the span points into the batch. Callers may pass a temporary
// result, whose batch could be gone by the next statement.
std::vector<Detection> detectionsOf(const tolm::IFaceDetectionBatchPtr& batch, uint32_t i) {
    const tolm::Span<const Detection> d = batch->getDetections(i);
    return std::vector<Detection>(d.begin(), d.end());
}

// Records what the detector hands it and orders by score, lowest first.
struct RecordingComparer : tolm::IDetectionComparer {
    // compare() is const, so the recorded values have to be mutable.
    mutable std::vector<Detection> seen;
    mutable int imageWidth = 0;
    bool compare(const Image& image, const Detection& a, const Detection& b) const override {
        imageWidth = image.getWidth();
        seen.push_back(a);
        // True means a goes before b, so the lowest score is kept first. That is the reverse of a
        // usual ranking, which makes it plain that the comparer was used.
        return a.score < b.score;
    }
};

TEST_F(MTCNNDetectorTest, CreateLoadsThePlansOfTypeAndDeviceClass) {
    // Must exist before creation, because the plan paths are logged while the detector is being
    // built.
    korvane_test::LogCapture log;
    auto v2 = create();
    ASSERT_EQ(v2.getError(), TOLMError::Ok);
    const std::string plan = dir_.path() + "/FaceDet_v2_first_cpu.plan";
    EXPECT_TRUE(log.contains("[FaceDetV2]     First: " + plan));
    EXPECT_TRUE(
        log.contains("[FaceDetV2]     Third: " + dir_.path() + "/FaceDet_v2_third_cpu.plan"));
    EXPECT_TRUE(impl(v2.value).cascade().ready());
    EXPECT_TRUE(impl(v2.value).hasLandmarksNetwork());
    // Defaults of the section, with the minimum face size of the fixture.
    EXPECT_FLOAT_EQ(impl(v2.value).cascade().getScaleFactor(), 0.73f);
    EXPECT_EQ(impl(v2.value).cascade().getMinSize(), 24);
    EXPECT_FLOAT_EQ(impl(v2.value).cascade().instance().thresholds[0], 0.6f);
    EXPECT_FLOAT_EQ(impl(v2.value).cascade().instance().thresholds[2], 0.8f);
    // 268435456 is 256 * 1024 * 1024. Memory in use is held against this limit when several images
    // are processed together.
    EXPECT_EQ(impl(v2.value).cascade().getHighWatermark(), 268435456u);
    EXPECT_EQ(impl(v2.value).redetectTolerance(), 0);

    // Mobile GPU loads the CPU plans and keeps the CPU class.
    auto mobile = create(nurlo::DeviceClass::GPU_MOBILE);
    // The fixture wrote only plans with the cpu suffix, so success here already shows which files
    // were opened.
    ASSERT_EQ(mobile.getError(), TOLMError::Ok);
    EXPECT_EQ(impl(mobile.value).deviceClass(), nurlo::DeviceClass::CPU);

    // Type 4 reads its own plans and section.
    writePlans("v1", "cpu");
    // The fixture filled only the V2 section, so values set here can reach just the V1 detector.
    settings_->setValue("FaceDetV1::Settings", "scaleFactor", Value(0.5f));
    settings_->setValue("FaceDetV1::Settings", "redetectTolerance", Value(3));
    auto v1 = create(nurlo::DeviceClass::CPU, tolm::ObjectDetectorClassType::FACE_DET_V1);
    ASSERT_EQ(v1.getError(), TOLMError::Ok);
    EXPECT_FLOAT_EQ(impl(v1.value).cascade().getScaleFactor(), 0.5f);
    // The minimum size of 24 was set for V2 alone. Getting 20 shows that V1 does not fall back on
    // the other section.
    EXPECT_EQ(impl(v1.value).cascade().getMinSize(), 20);
    EXPECT_EQ(impl(v1.value).redetectTolerance(), 3);
    EXPECT_TRUE(
        log.contains("[FaceDetV1]     First: " + dir_.path() + "/FaceDet_v1_first_cpu.plan"));

    // A GPU device id outside [-1, 15] fails the device check first.
    nurlo::runtime::LaunchOptions gpu;
    // One above the highest accepted id. No GPU plans are on disk either, so InvalidInput instead
    // of ModelNotLoaded shows that the device check comes before any file is opened.
    gpu.deviceId = 16;
    auto badDevice =
        MTCNNDetector::create(dir_.path().c_str(), settings_.get(), nurlo::DeviceClass::GPU, gpu,
                              tolm::ObjectDetectorClassType::FACE_DET_V2);
    EXPECT_EQ(badDevice.getError(), TOLMError::InvalidInput);
    EXPECT_FALSE(badDevice.value);

    log.take();
    // The refusal is logged under the FaceDetV2 tag, with the numeric value of the requested type
    // at the end.
    auto v3 = create(nurlo::DeviceClass::CPU, tolm::ObjectDetectorClassType::FACE_DET_V3);
    EXPECT_EQ(v3.getError(), TOLMError::InvalidConfig);
    EXPECT_FALSE(v3.value);
    EXPECT_TRUE(log.contains("[FaceDetV2] unsupported detector type: 6"));
}

TEST_F(MTCNNDetectorTest, AMissingPlanFailsCreationWithModelNotLoaded) {
    for (const char* stage : {"first", "second", "third"}) {
        SCOPED_TRACE(stage);
        // Each stage starts from its own full copy, so exactly one plan is absent per round and
        // the error can be tied to it.
        korvane_test::TempDir dir;
        std::filesystem::copy(dir_.path(), dir.path(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(dir.path() + "/FaceDet_v2_" + stage + "_cpu.plan");
        korvane_test::LogCapture log;
        auto created = MTCNNDetector::create(
            dir.path().c_str(), settings_.get(), nurlo::DeviceClass::CPU,
            nurlo::runtime::LaunchOptions(), tolm::ObjectDetectorClassType::FACE_DET_V2);
        EXPECT_EQ(created.getError(), TOLMError::ModelNotLoaded);
        EXPECT_FALSE(created.value);
        // The message names the stage that failed. It uses the model name FaceDetV2_first, not the
        // file name FaceDet_v2_first_cpu.plan.
        EXPECT_TRUE(log.contains(
            std::string("[FaceDetV2] Failed to open FaceDetV2 model: FaceDetV2_") + stage + "."));
    }
}

TEST_F(MTCNNDetectorTest, SettingsOutsideTheirRangesAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* key;
        float value;
        TOLMError expected;
    };
    // Thresholds may lie on either bound, so 0 and 1 are both accepted, while scaleFactor must be
    // strictly between them. NaN has its own rows because it compares false with everything: a
    // check written as "below 0 or above 1" would let it through.
    const Case cases[] = {
        {"FirstThreshold", 1.5f, TOLMError::InvalidConfig},
        {"SecondThreshold", -0.1f, TOLMError::InvalidConfig},
        {"ThirdThreshold", nan, TOLMError::InvalidConfig},
        {"ThirdThreshold", 1.0f, TOLMError::Ok},
        {"FirstThreshold", 0.0f, TOLMError::Ok},
        {"scaleFactor", 0.0f, TOLMError::InvalidConfig},
        {"scaleFactor", 1.0f, TOLMError::InvalidConfig},
        {"scaleFactor", -0.5f, TOLMError::InvalidConfig},
        {"scaleFactor", nan, TOLMError::InvalidConfig},
        {"scaleFactor", 0.99f, TOLMError::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        // Replaces the settings, so that a bad value from the previous case cannot be the reason
        // why this one fails.
        SetUp();
        settings_->setValue(kSection, c.key, Value(c.value));
        korvane_test::LogCapture log;
        auto created = create();
        EXPECT_EQ(created.getError(), c.expected);
        // The detector pointer is set exactly when creation succeeds; a refused setting leaves it
        // empty.
        EXPECT_EQ(static_cast<bool>(created.value), c.expected == TOLMError::Ok);
        if (c.expected != TOLMError::Ok)
            EXPECT_TRUE(
                log.contains(std::string("[FaceDetV2] ") + c.key + " should be between 0 and 1"));
    }

    // The minimum face size is clamped to 20 with a warning; 20 and above silently.
    for (int size : {10, 20, 35}) {
        SCOPED_TRACE(size);
        // The settings still hold the last case of the table, scaleFactor 0.99, which is valid, so
        // the size is the only thing that varies here.
        settings_->setValue(kSection, "minFaceSize", Value(size));
        korvane_test::LogCapture log;
        auto created = create();
        ASSERT_EQ(created.getError(), TOLMError::Ok);
        // 10 becomes 20, while 20 and 35 stay as they are. Only the 10 brings the warning, since
        // 20 itself is allowed.
        EXPECT_EQ(impl(created.value).cascade().getMinSize(), std::max(size, 20));
        EXPECT_EQ(log.contains("[FaceDetV2] minFaceSize value can't be less than 20. Going to use "
                               "default: 20."),
                  size < 20);
    }
}

TEST_F(MTCNNDetectorTest, LandmarkNetworkSettings) {
    // Without the landmark network a detector can still be created. Only requests for 68 points
    // fail, and they fail with an error instead of coming back without points.
    settings_->setValue(kSection, "useLNet", Value(0));
    auto without = create();
    ASSERT_EQ(without.getError(), TOLMError::Ok);
    EXPECT_FALSE(impl(without.value).hasLandmarksNetwork());
    Image image = scene(160, 80, kFaces);
    const Rect all(0, 0, 160, 80);
    {
        korvane_test::LogCapture log;
        EXPECT_EQ(without.value->detect({&image, 1}, {&all, 1}, 5, kBoth).getError(),
                  TOLMError::InvalidInput);
        // This message carries the FaceDetV1 tag although the detector is of type V2, so a search
        // by tag must allow for both.
        EXPECT_TRUE(
            log.contains("[FaceDetV1] batchDetect - Landmarks68 requested, but `useLNet` "
                         "is set to `0`!"));
    }
    // Five points come from the third stage of the cascade, so they do not need the landmark
    // network.
    EXPECT_EQ(
        without.value->detect({&image, 1}, {&all, 1}, 5, DetectionType::WithLandmarks5).getError(),
        TOLMError::Ok);

    // A landmark plan that is missing, or named outside the data directory.
    settings_->setValue(kSection, "useLNet", Value(1));
    for (const char* name : {"absent", "../lnet"}) {
        SCOPED_TRACE(name);
        settings_->setValue("LNet::Settings", "planName", Value(name));
        korvane_test::LogCapture log;
        auto created = create();
        // Both names give Internal, unlike a missing cascade plan, which gives ModelNotLoaded. The
        // log line tells the two apart as well.
        EXPECT_EQ(created.getError(), TOLMError::Internal);
        EXPECT_FALSE(created.value);
        EXPECT_TRUE(log.contains("[FaceDetV2] Failed to create landmarks detector!"));
    }
}

TEST_F(MTCNNDetectorTest, DetectChecksItsInputsFirst) {
    auto d = detector();
    Image image = scene(160, 80, kFaces);
    // It has the same size as the good image, so the pixel format is the one thing wrong with it.
    Image bgr(160, 80, tolm::Format::B8G8R8);
    const Rect all(0, 0, 160, 80);
    // The size fits, but x 1 plus width 160 ends at 161 in an image 160 wide.
    const Rect pastEdge(1, 0, 160, 80);
    struct Case {
        const char* name;
        std::vector<Image> images;
        std::vector<Rect> rects;
        uint32_t cap;
        TOLMError expected;
    };
    // Each row breaks one rule. Bad span lengths give InvalidSpanSize, a bad cap gives
    // InvalidInput, and a bad image or rectangle gives ValidationFailed. 0x80000000 is the
    // smallest unsigned value that turns negative when read as a signed 32-bit number.
    const Case cases[] = {
        {"no images", {}, {}, 1, TOLMError::InvalidSpanSize},
        {"unequal spans", {image}, {all, all}, 1, TOLMError::InvalidSpanSize},
        {"cap 0", {image}, {all}, 0, TOLMError::InvalidInput},
        {"negative cap", {image}, {all}, 0x80000000u, TOLMError::InvalidInput},
        {"one pixel past the edge", {image}, {pastEdge}, 1, TOLMError::ValidationFailed},
        {"not R8G8B8", {bgr}, {all}, 1, TOLMError::ValidationFailed},
        {"empty image", {Image()}, {all}, 1, TOLMError::ValidationFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the runs it holds belong to this call alone. An empty
        // record proves that the input was refused before any network ran.
        nurlo::testing::ScopedRecording recording;
        auto r = d->detect(c.images, c.rects, c.cap, DetectionType::BoxOnly);
        EXPECT_EQ(r.getError(), c.expected);
        EXPECT_FALSE(r.value);
        EXPECT_TRUE(recording.take().empty()) << "no network may run";
    }

    korvane_test::LogCapture log;
    // The asynchronous calls report by throwing, not through a result, even though the arguments
    // here are valid.
    EXPECT_THROW((void)d->detectAsync({&image, 1}, {&all, 1}, 1, DetectionType::BoxOnly),
                 tolm::Exception);
    EXPECT_TRUE(log.contains("[FaceDetV2] MTCNNDetector::detectAsync is not implemented."));
    // EXPECT_THROW would only check the exception's type. The explicit catch makes the error code
    // available, and the ADD_FAILURE covers the case where nothing is thrown. The null batch is
    // not complained about first.
    try {
        (void)d->redetectAsync({&image, 1}, nullptr, DetectionType::BoxOnly);
        ADD_FAILURE() << "redetectAsync returned";
    } catch (const tolm::Exception& e) {
        EXPECT_EQ(e.getError(), TOLMError::NotImplemented);
    }
}

TEST_F(MTCNNDetectorTest, RegionDetectionsComeBackInImageCoordinates) {
    auto d = detector();
    // The region alone, as its own image: the reference in region coordinates.
    Image alone = scene(140, 70, shifted(kFaces, -20, -10));
    const Rect aloneAll(0, 0, 140, 70);
    // A cap of 1000 is far above the number of detections, so nothing is cut and the cascade's own
    // order can be compared entry by entry.
    auto reference = d->detect({&alone, 1}, {&aloneAll, 1}, 1000, DetectionType::WithLandmarks5);
    ASSERT_EQ(reference.getError(), TOLMError::Ok);
    const std::vector<Detection> expected = detectionsOf(reference.value, 0);
    // The three squares give at least six detections, since one square can be found more than
    // once. The comparison would say little with a nearly empty list.
    ASSERT_GE(expected.size(), 6u);

    Image image = scene(160, 80, kFaces);
    auto r = d->detect({&image, 1}, {&kRegion, 1}, 1000, DetectionType::WithLandmarks5);
    ASSERT_EQ(r.getError(), TOLMError::Ok);
    ASSERT_EQ(r.value->getSize(), 1u);
    const std::vector<Detection> found = detectionsOf(r.value, 0);
    ASSERT_EQ(found.size(), expected.size());
    // Landmarks run parallel to the detections: entry j of one belongs to entry j of the other. A
    // kind that was not requested stays empty.
    ASSERT_EQ(r.value->getLandmarks5(0).size(), found.size());
    EXPECT_TRUE(r.value->getLandmarks68(0).empty());
    for (size_t j = 0; j < found.size(); ++j) {
        SCOPED_TRACE(j);
        // Only the position moves, by the region's origin (20, 10). Size and score must come out
        // exactly as in the reference.
        EXPECT_EQ(found[j].rect.x, expected[j].rect.x + 20);
        EXPECT_EQ(found[j].rect.y, expected[j].rect.y + 10);
        EXPECT_EQ(found[j].rect.width, expected[j].rect.width);
        EXPECT_EQ(found[j].score, expected[j].score);
        // The size recorded with a detection is that of the whole image, 160 x 80, not that of the
        // 140 x 70 region.
        EXPECT_EQ(found[j].imageWidth, 160);
        EXPECT_EQ(found[j].imageHeight, 80);
        // Relative to the detection, the same whatever the origin; never negative.
        for (uint32_t p = 0; p < 5; ++p) {
            const tolm::Point2f point = r.value->getLandmarks5(0)[j].landmarks[p];
            EXPECT_EQ(point, reference.value->getLandmarks5(0)[j].landmarks[p]);
            EXPECT_GE(point.x, 0.0f);
            EXPECT_GE(point.y, 0.0f);
        }
        // The stand-in puts the first point left of the box: clamped to 0.
        EXPECT_EQ(r.value->getLandmarks5(0)[j].landmarks[0].x, 0.0f);
    }
}

TEST_F(MTCNNDetectorTest, CapKeepsTheBestByTheComparerWhichSeesRegionCoordinates) {
    auto d = detector();
    Image alone = scene(140, 70, shifted(kFaces, -20, -10));
    const Rect aloneAll(0, 0, 140, 70);
    // The uncut list in region coordinates, in the cascade's order. Every capped result below is
    // checked against it.
    const std::vector<Detection> all =
        detectionsOf(d->detect({&alone, 1}, {&aloneAll, 1}, 1000, DetectionType::BoxOnly).value, 0);
    ASSERT_GE(all.size(), 6u);
    Image image = scene(160, 80, kFaces);
    // Undoes the shift by the region's origin so the results can be matched with the reference. It
    // also checks that the landmarks are cut and reordered along with the detections.
    auto detect = [&](uint32_t cap) {
        auto r = d->detect({&image, 1}, {&kRegion, 1}, cap, DetectionType::WithLandmarks5);
        EXPECT_EQ(r.getError(), TOLMError::Ok);
        std::vector<Detection> out = detectionsOf(r.value, 0);
        EXPECT_EQ(r.value->getLandmarks5(0).size(), out.size());
        for (Detection& x : out) {  // back to region coordinates
            x.rect.x -= 20;
            x.rect.y -= 10;
        }
        return out;
    };
    // Compares rectangle and score only, because the stored image size is 140 x 70 in the
    // reference and 160 x 80 here.
    auto same = [](const Detection& a, const Detection& b) {
        return a.rect == b.rect && a.score == b.score;
    };

    // No comparer: the cascade's first ones; a cap above the count keeps all.
    std::vector<Detection> kept = detect(3);
    ASSERT_EQ(kept.size(), 3u);
    for (size_t j = 0; j < 3; ++j) EXPECT_TRUE(same(kept[j], all[j])) << j;
    // With five more than there are, the cap has no effect and no empty entries are added.
    EXPECT_EQ(detect(static_cast<uint32_t>(all.size()) + 5).size(), all.size());

    // Built-in comparers: best first, and nothing left out beats a kept one.
    // They see the full image with region coordinates.
    const tolm_internal::CenterDetectionComparer center;
    const tolm_internal::CenterAndScoreDetectionComparer centerAndScore;
    const tolm_internal::SizeDetectionComparer size;
    const std::pair<tolm::DetectionComparerType, const tolm::IDetectionComparer*> comparers[] = {
        {tolm::DetectionComparerType::CenterComparer, &center},
        {tolm::DetectionComparerType::CenterAndScoreComparer, &centerAndScore},
        {tolm::DetectionComparerType::SizeComparer, &size},
    };
    for (const auto& [type, comparer] : comparers) {
        SCOPED_TRACE(static_cast<int>(type));
        // Replaces the comparer set before it. The setting stays on the detector and applies to
        // each later call.
        d->setDetectionComparer(type);
        kept = detect(3);
        ASSERT_EQ(kept.size(), 3u);
        // Asks whether a later entry beats the one before it. Equal entries pass, because neither
        // of them beats the other.
        for (size_t j = 1; j < kept.size(); ++j)
            EXPECT_FALSE(comparer->compare(image, kept[j], kept[j - 1]));
        for (const Detection& other : all) {
            if (std::any_of(kept.begin(), kept.end(),
                            [&](const Detection& k) { return same(k, other); }))
                continue;
            // The last kept entry is the weakest of the three, so a detection that does not beat
            // it has no claim to a place.
            EXPECT_FALSE(comparer->compare(image, other, kept.back()));
        }
    }
    // With the full image's centre (80, 40) the centre order differs from the
    // region image's own centre: the centre comparer's first pick is closest
    // to (80, 40) in region coordinates.
    d->setDetectionComparer(tolm::DetectionComparerType::CenterComparer);
    // The square at (80, 30) sits at (60, 20) in the region, so its centre there is (80, 40),
    // exactly the full image's centre. In image coordinates that centre would be (100, 50), and
    // measured against the region's own centre (70, 35) the distances would differ too.
    const Detection best = detect(1)[0];
    for (const Detection& other : all) EXPECT_FALSE(center.compare(image, other, best));

    // A caller's comparer: borrowed, sees every detection in region
    // coordinates and the whole image.
    RecordingComparer recording;
    // The detector keeps just the pointer, so the comparer must stay alive until it is replaced;
    // the null set at the end of this test does that.
    d->setCustomDetectionComparer(&recording);
    kept = detect(2);
    EXPECT_EQ(recording.imageWidth, 160);
    ASSERT_FALSE(recording.seen.empty());
    // A detection already moved to image coordinates would not be found in the reference list, so
    // this shows that ordering happens before the shift.
    for (const Detection& s : recording.seen)
        EXPECT_TRUE(
            std::any_of(all.begin(), all.end(), [&](const Detection& a) { return same(a, s); }));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_LE(kept[0].score, kept[1].score);
    const float lowest = std::min_element(all.begin(), all.end(), [](auto& a, auto& b) {
                             return a.score < b.score;
                         })->score;
    EXPECT_EQ(kept[0].score, lowest);

    // An unknown type is logged and changes nothing; null returns to the
    // cascade's order.
    {
        korvane_test::LogCapture log;
        d->setDetectionComparer(static_cast<tolm::DetectionComparerType>(9));
        EXPECT_TRUE(log.contains("[Detector] Unsupported type of detection comparer: 9"));
        // Still the lowest score, so the caller's comparer survived the rejected type.
        EXPECT_EQ(detect(1)[0].score, lowest);
    }
    d->setCustomDetectionComparer(nullptr);
    EXPECT_TRUE(same(detect(1)[0], all[0]));
}

TEST(Landmarks68Square, ShiftsSquaresAndClipsToTheRegion) {
    struct Case {
        tolm::BaseRect<float> box;
        Rect region;
        tolm::BaseRect<float> landmarkBox;
        Rect cropSource;
    };
    // The box is cut to whole numbers and moved down by 8 percent of its height, then the shorter
    // side is widened about its middle to make a square. landmarkBox is that square in image
    // coordinates, unclipped; cropSource is the part of it inside the region. In the third row the
    // square spans x 95 to 125 and the region starts at 100, which leaves a width of 25.
    const Case cases[] = {
        // Y' = int(20 + 40 * 0.08) = 23; side 40; bx = floor(10 - 5) = 5.
        {{10.7f, 20.2f, 30.9f, 40.5f}, {0, 0, 200, 200}, {5, 23, 40, 40}, {5, 23, 40, 40}},
        // A wide box: by = floor(51 - 10) = 41.
        {{50, 50, 40, 20}, {0, 0, 100, 100}, {50, 41, 40, 40}, {50, 41, 40, 40}},
        // Region origin added; the square reaches left of the region.
        {{0, 0, 20, 30}, {100, 50, 60, 60}, {95, 52, 30, 30}, {100, 52, 25, 30}},
        // bx = floor(3 - 2.5) = 0; clipped by the region's right and bottom.
        {{3, 3, 11, 16}, {0, 0, 10, 10}, {0, 4, 16, 16}, {0, 4, 10, 6}},
        // Wholly outside the region: no source.
        // Y' = int(-49.2) = -49, toward zero.
        {{-50, -50, 10, 10}, {0, 0, 20, 20}, {-50, -49, 10, 10}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box.x);
        const tolm_internal::Landmarks68Square s =
            tolm_internal::landmarks68Square(c.box, c.region);
        EXPECT_EQ(s.landmarkBox, c.landmarkBox);
        EXPECT_EQ(s.cropSource, c.cropSource);
        // The side is that of the unclipped square, 30 in the third row though only 25 columns can
        // be read. Points are scaled by it, so a clipped value would move them.
        EXPECT_EQ(s.side, static_cast<int>(c.landmarkBox.width));
    }
}

TEST_F(MTCNNDetectorTest, SixtyEightPointsAreRelativeAndReplaceTheFive) {
    auto d = detector();
    Image image = scene(160, 80, kFaces);
    // Started after the detector is created and before detection, so it covers the runs of this
    // one call.
    nurlo::testing::ScopedRecording recording;
    auto r = d->detect({&image, 1}, {&kRegion, 1}, 4, kBoth);
    ASSERT_EQ(r.getError(), TOLMError::Ok);
    const std::vector<Detection> found = detectionsOf(r.value, 0);
    ASSERT_EQ(found.size(), 4u);
    ASSERT_EQ(r.value->getLandmarks68(0).size(), 4u);
    ASSERT_EQ(r.value->getLandmarks5(0).size(), 4u);

    // One landmark run per face, each on a crop of the network's input size.
    std::vector<nurlo::testing::RunRecord> lnetRuns;
    // The cascade's own networks are recorded too, so the landmark runs are picked out by plan
    // name.
    for (auto& run : recording.take())
        if (run.planPath.find("lnet_cpu.plan") != std::string::npos) lnetRuns.push_back(run);
    ASSERT_EQ(lnetRuns.size(), 4u);
    for (const auto& run : lnetRuns)
        EXPECT_EQ(run.input("data")->shape(), (nurlo::TensorShape{1, 3, kLnetSize, kLnetSize}));

    for (size_t j = 0; j < found.size(); ++j) {
        SCOPED_TRACE(j);
        // Back in region coordinates, the square the network looked at.
        tolm::BaseRect<float> box = found[j].rect;
        box.x -= kRegion.x;
        box.y -= kRegion.y;
        const auto square = tolm_internal::landmarks68Square(box, kRegion);
        // Points are measured from the detection's corner cut to whole pixels, not from its exact
        // position.
        const float originX = static_cast<float>(static_cast<int>(found[j].rect.x));
        const float originY = static_cast<float>(static_cast<int>(found[j].rect.y));
        const tolm::Landmarks68& points = r.value->getLandmarks68(0)[j];
        for (uint32_t p = 0; p < 68; ++p) {
            // For a 20 x 20 face at (30, 20), the box in the region is (10, 10), the shifted top
            // is int(11.6) = 11, and the square starts at (30, 21). The point is then x = 30 + 10
            // - 30 = 10 and y = 21 + 5 - 20 = 6.
            EXPECT_FLOAT_EQ(points.landmarks[p].x,
                            square.landmarkBox.x + square.side * kFx - originX);
            EXPECT_FLOAT_EQ(points.landmarks[p].y,
                            square.landmarkBox.y + square.side * kFy - originY);
        }
        // When both kinds are requested, the five points are derived from the 68, and those of the
        // cascade's third stage are dropped.
        const tolm::Landmarks5 five = tolm::convert(points);
        for (uint32_t p = 0; p < 5; ++p)
            EXPECT_EQ(r.value->getLandmarks5(0)[j].landmarks[p], five.landmarks[p]);
    }

    // detectOne with 68 points only: the Face carries them, without 5.
    auto one = d->detectOne(image, kRegion, DetectionType::WithLandmarks68);
    ASSERT_EQ(one.getError(), TOLMError::Ok);
    // With no comparer set, the single-face call returns the same face as the first entry of the
    // batch call.
    EXPECT_EQ(one.value.detection.rect, found[0].rect);
    EXPECT_TRUE(one.value.landmarks68.has_value());
    EXPECT_FALSE(one.value.landmarks5.has_value());
    // The same data pointer, so the result refers to the caller's pixels and not to a crop.
    EXPECT_EQ(one.value.image.getData(), image.getData());
}

TEST_F(MTCNNDetectorTest, AnImageWithoutFacesGivesAnEmptyEntry) {
    auto d = detector();
    Image black = scene(64, 48, {});
    const Rect all(0, 0, 64, 48);
    auto r = d->detect({&black, 1}, {&all, 1}, 3, kBoth);
    ASSERT_EQ(r.getError(), TOLMError::Ok);
    ASSERT_EQ(r.value->getSize(), 1u);
    // The image keeps its place in the batch with a count of 0, so indexes still line up with the
    // input.
    EXPECT_EQ(r.value->getSize(0), 0u);

    auto one = d->detectOne(black, all, kBoth);
    // Finding no face is not an error. A caller has to look at the score, which is 0 here, to
    // learn that there was none.
    ASSERT_EQ(one.getError(), TOLMError::Ok);
    EXPECT_EQ(one.value.image.getData(), black.getData());
    EXPECT_EQ(one.value.detection.score, 0.0f);
    EXPECT_FALSE(one.value.landmarks5.has_value());
    EXPECT_FALSE(one.value.landmarks68.has_value());

    // One pixel wider than the image. The single-face call reports InvalidRect, where the batch
    // call gives ValidationFailed for the same mistake.
    const Rect outside(0, 0, 65, 48);
    auto invalid = d->detectOne(black, outside, DetectionType::BoxOnly);
    EXPECT_EQ(invalid.getError(), TOLMError::InvalidRect);
    EXPECT_FALSE(invalid.value.image.isValid());
}

TEST_F(MTCNNDetectorTest, SeveralImagesRunAsTasksUnderTheWatermark) {
    auto d = detector();
    Image first = scene(160, 80, kFaces);
    Image second = scene(140, 70, shifted(kFaces, -20, -10));
    // The entries differ in image or region, so a result stored under the wrong index would show
    // up in the comparison below.
    const Image images[] = {first, second, first};
    const Rect rects[] = {{0, 0, 160, 80}, {0, 0, 140, 70}, kRegion};

    auto together = d->detect(images, rects, 1000, DetectionType::WithLandmarks5);
    ASSERT_EQ(together.getError(), TOLMError::Ok);
    ASSERT_EQ(together.value->getSize(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        // The same input run by itself is the reference: working on several images at once must
        // change neither the detections nor their order.
        auto alone =
            d->detect({&images[i], 1}, {&rects[i], 1}, 1000, DetectionType::WithLandmarks5);
        ASSERT_EQ(alone.getError(), TOLMError::Ok);
        const auto a = detectionsOf(alone.value, 0);
        const auto t = detectionsOf(together.value, i);
        ASSERT_EQ(a.size(), t.size()) << i;
        for (size_t j = 0; j < a.size(); ++j) EXPECT_EQ(a[j].rect, t[j].rect) << i << " " << j;
    }
    // Whatever the tasks reserved has to be given back. A remainder would count against the
    // watermark in later calls.
    EXPECT_EQ(impl(d).cascade().instance().memoryInUse.load(), 0u);

    // A watermark no detection fits under: several images are refused, one
    // image runs on the caller's thread and never is.
    impl(d).cascadeForTesting().setHighWatermark(1000);
    {
        korvane_test::LogCapture log;
        // The refusal covers the whole call: there is no batch at all, not even for images that
        // might have fitted.
        auto refused = d->detect(images, rects, 10, DetectionType::BoxOnly);
        EXPECT_EQ(refused.getError(), TOLMError::TooMuchMemory);
        EXPECT_FALSE(refused.value);
        EXPECT_TRUE(log.contains("[FaceDetV1] High memory usage!"));
    }
    EXPECT_EQ(d->detect({&first, 1}, {&rects[0], 1}, 10, DetectionType::BoxOnly).getError(),
              TOLMError::Ok);
    // The counter must also be back at zero after a refusal, or the detector would keep refusing.
    EXPECT_EQ(impl(d).cascade().instance().memoryInUse.load(), 0u);
}

TEST_F(MTCNNDetectorTest, RedetectionRefinesFoundFacesAndZeroesLostOnes) {
    auto d = detector();
    Image image = scene(160, 80, kFaces);
    Image black = scene(160, 80, {});
    const Rect all(0, 0, 160, 80);
    // Found without landmarks, which is enough: redetection starts from the rectangles and works
    // out new points itself.
    auto detected = d->detect({&image, 1}, {&all, 1}, 3, DetectionType::BoxOnly);
    ASSERT_EQ(detected.getError(), TOLMError::Ok);
    ASSERT_EQ(detected.value->getSize(0), 3u);

    auto again = d->redetect({&image, 1}, detected.value, DetectionType::WithLandmarks5);
    ASSERT_EQ(again.getError(), TOLMError::Ok);
    // The result has one slot for each detection passed in, in the same order, so callers can
    // follow a face by its index.
    ASSERT_EQ(again.value->getSize(0), 3u);
    ASSERT_EQ(again.value->getLandmarks5(0).size(), 3u);
    for (const Detection& x : detectionsOf(again.value, 0)) {
        EXPECT_GT(x.score, 0.0f);
        EXPECT_EQ(x.imageWidth, 160);
    }
    for (const tolm::Landmarks5& l : again.value->getLandmarks5(0))
        for (const auto& p : l.landmarks) EXPECT_GE(std::min(p.x, p.y), 0.0f);

    // On a black frame every face is lost: zero detections in their places.
    auto lost = d->redetect({&black, 1}, detected.value, DetectionType::WithLandmarks5);
    // Losing every face still counts as success; the zero score is what marks a lost one.
    ASSERT_EQ(lost.getError(), TOLMError::Ok);
    ASSERT_EQ(lost.value->getSize(0), 3u);
    for (const Detection& x : detectionsOf(lost.value, 0)) {
        EXPECT_EQ(x.rect, tolm::FloatRect());
        EXPECT_EQ(x.score, 0.0f);
    }
    // The landmarks of a lost face are zeroed as well, so no points from an earlier frame remain.
    EXPECT_EQ(lost.value->getLandmarks5(0)[1].landmarks[2], tolm::Point2f());
    // ... and the lost slots cannot be redetected again.
    EXPECT_EQ(d->redetect({&image, 1}, lost.value, DetectionType::BoxOnly).getError(),
              TOLMError::InvalidDetection);

    // The single-face and list forms.
    const Detection face = detectionsOf(detected.value, 0)[0];
    // Takes a single detection rather than a batch, and can return both landmark kinds in one
    // call.
    auto one = d->redetectOne(image, face, kBoth);
    ASSERT_EQ(one.getError(), TOLMError::Ok);
    EXPECT_GT(one.value.detection.score, 0.0f);
    EXPECT_TRUE(one.value.landmarks5.has_value());
    ASSERT_TRUE(one.value.landmarks68.has_value());
    // The 68 points belong to the refined face, with the whole image as region.
    const auto square = tolm_internal::landmarks68Square(one.value.detection.rect, all);
    // With the whole image as region the origin is (0, 0), so the box needs no shifting first. Any
    // index would do in place of 7, as all points of this network coincide.
    EXPECT_FLOAT_EQ(
        one.value.landmarks68->landmarks[7].x,
        square.landmarkBox.x + square.side * kFx - static_cast<int>(one.value.detection.rect.x));
    EXPECT_FLOAT_EQ(
        one.value.landmarks68->landmarks[7].y,
        square.landmarkBox.y + square.side * kFy - static_cast<int>(one.value.detection.rect.y));
    auto gone = d->redetectOne(black, face, DetectionType::BoxOnly);
    // As with detectOne, a lost face is Ok with score 0.
    ASSERT_EQ(gone.getError(), TOLMError::Ok);
    EXPECT_EQ(gone.value.detection.score, 0.0f);
    // The list form checks only where a detection meets its image.
    EXPECT_EQ(d->redetectOne(image, Detection(), DetectionType::BoxOnly).getError(),
              TOLMError::InvalidRect);

    // Batch checks.
    EXPECT_EQ(d->redetect({&image, 1}, nullptr, DetectionType::BoxOnly).getError(),
              TOLMError::InvalidBatch);
    // Two images against a batch made for one: the counts must agree.
    const Image two[] = {image, image};
    EXPECT_EQ(d->redetect(two, detected.value, DetectionType::BoxOnly).getError(),
              TOLMError::InvalidSpanSize);
}

TEST_F(MTCNNDetectorTest, RedetectingWithout68PointNetwork) {
    // Has to come before detector(), because the landmark network is loaded at creation.
    settings_->setValue(kSection, "useLNet", Value(0));
    auto d = detector();
    Image image = scene(160, 80, kFaces);
    const Rect all(0, 0, 160, 80);
    auto detected = d->detect({&image, 1}, {&all, 1}, 2, DetectionType::BoxOnly);
    ASSERT_EQ(detected.getError(), TOLMError::Ok);
    EXPECT_EQ(d->redetect({&image, 1}, detected.value, kBoth).getError(), TOLMError::InvalidInput);

    // No detections at all: Ok with empty entries.
    const tolm::Span<const Detection> none[] = {{}};
    korvane_test::LogCapture log;
    // The list form takes a span of non-const spans, hence the cast. The array itself is const, so
    // nothing may write through it.
    auto empty = d->redetect(
        {&image, 1},
        tolm::Span<tolm::Span<const Detection>>(const_cast<tolm::Span<const Detection>*>(none), 1),
        kBoth);
    // The same request for 68 points was refused above, where there were faces to process. Here
    // the empty input is noticed first, and the absent network does not matter.
    ASSERT_EQ(empty.getError(), TOLMError::Ok);
    EXPECT_EQ(empty.value->getSize(), 1u);
    EXPECT_EQ(empty.value->getSize(0), 0u);
    EXPECT_TRUE(log.contains("[FaceDetV1] Input detectionBatch all detections is empty!"));
}

}  // namespace
