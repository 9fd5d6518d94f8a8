// Every built estimator on the build's sample data directory: created through
// the engine (and the mobile engine where it offers one) with no launch
// options, run on the face road's picture, detection and warp.
#include <gtest/gtest.h>
#include <tolm/IAGSEstimator.h>
#include <tolm/IBackgroundEstimator.h>
#include <tolm/IDetector.h>
#include <tolm/IFishEyeEstimator.h>
#include <tolm/IGlassesEstimator.h>
#include <tolm/IHeadPoseEstimator.h>
#include <tolm/IKorvane.h>
#include <tolm/IKorvaneMobile.h>
#include <tolm/INaturalLightEstimator.h>
#include <tolm/IPortraitStyleEstimator.h>
#include <tolm/IWarper.h>
#include <tolm/Image.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>

namespace {

using tolm::TOLMError;

// The face road's inputs: the sample picture, its first detection and the
// warp of that face.
struct Face {
    tolm::Image image;
    tolm::Detection detection;
    tolm::Image warp;
    tolm::Landmarks68 landmarks68;  // of the first detection
};

struct SampleRow {
    const char* name;
    // Creates through the engine, then runs.
    std::function<void(tolm::IKorvane&, const Face&)> full;
    // The same through the mobile engine; null where it offers none.
    std::function<void(tolm::IKorvaneMobile&, const Face&)> mobile;
};

void naturalLight(const tolm::INaturalLightEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::NaturalLightEstimation out;
    ASSERT_EQ(estimator->estimate(face.warp, out).getError(), TOLMError::Ok);
    EXPECT_TRUE(std::isfinite(out.score));
    EXPECT_GE(out.score, 0.0f);
    EXPECT_LE(out.score, 1.0f);
    EXPECT_LE(out.status, 1);
}

void ags(const tolm::IAGSEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    auto out = estimator->estimate(face.image, face.detection);
    ASSERT_EQ(out.getError(), TOLMError::Ok);
    EXPECT_TRUE(std::isfinite(out.value));
    EXPECT_GE(out.value, 0.0f);
    EXPECT_LE(out.value, 1.0f);
}

void glasses(const tolm::IGlassesEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    auto out = estimator->estimate(face.warp);
    ASSERT_EQ(out.getError(), TOLMError::Ok);
    EXPECT_NE(out.value, tolm::GlassesEstimation::EstimationError);
}

bool finite(const tolm::HeadPoseEstimation& pose) {
    return std::isfinite(pose.pitch) && std::isfinite(pose.yaw) && std::isfinite(pose.roll);
}

// The landmarks mode on the face's 68 points where it is on, the image mode
// on its detection.
void headPose(const tolm::IHeadPoseEstimatorPtr& estimator, const Face& face, bool byLandmarks) {
    ASSERT_TRUE(estimator);
    tolm::HeadPoseEstimation fitted;
    EXPECT_EQ(estimator->estimate(face.landmarks68, fitted).getError(),
              byLandmarks ? TOLMError::Ok : TOLMError::Internal);
    if (byLandmarks) {
        EXPECT_TRUE(finite(fitted));
    }
    tolm::HeadPoseEstimation out;
    ASSERT_EQ(estimator->estimate(face.image, face.detection, out).getError(), TOLMError::Ok);
    EXPECT_TRUE(finite(out));
    for (float angle : {out.pitch, out.yaw, out.roll}) {
        EXPECT_GE(angle, -90.0f);
        EXPECT_LE(angle, 90.0f);
    }
}

void fishEye(const tolm::IFishEyeEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::FishEyeEstimation out;
    ASSERT_EQ(estimator->estimate(face.image, face.detection, out).getError(), TOLMError::Ok);
    EXPECT_TRUE(std::isfinite(out.score));
    EXPECT_GE(out.score, 0.0f);
    EXPECT_LE(out.score, 1.0f);
    EXPECT_TRUE(out.status == 0 || out.status == 1);
}

void background(const tolm::IBackgroundEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::BackgroundEstimation out;
    ASSERT_EQ(estimator->estimate(face.image, face.detection, out).getError(), TOLMError::Ok);
    for (float score : {out.backgroundScore, out.backgroundColorScore}) {
        EXPECT_TRUE(std::isfinite(score));
        EXPECT_GE(score, 0.0f);
        EXPECT_LE(score, 1.0f);
    }
    EXPECT_LE(out.status, 1);
}

void portraitStyle(const tolm::IPortraitStyleEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::PortraitStyleEstimation out;
    ASSERT_EQ(estimator->estimate(face.image, face.detection, out).getError(), TOLMError::Ok);
    for (float score : {out.notPortraitScore, out.portraitScore, out.hiddenShouldersScore}) {
        EXPECT_TRUE(std::isfinite(score));
        EXPECT_GE(score, 0.0f);
        EXPECT_LE(score, 1.0f);
    }
    EXPECT_LE(out.status, 2);
}

const SampleRow kRows[] = {
    {"NaturalLight",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createNaturalLightEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         naturalLight(made.value, f);
     },
     nullptr},
    {"AGS",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createAGSEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         ags(made.value, f);
     },
     [](tolm::IKorvaneMobile& e, const Face& f) {
         auto made = e.createAGSEstimator();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         ags(made.value, f);
     }},
    {"Glasses",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createGlassesEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         glasses(made.value, f);
     },
     [](tolm::IKorvaneMobile& e, const Face& f) {
         auto made = e.createGlassesEstimator();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         glasses(made.value, f);
     }},
    {"HeadPose",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createHeadPoseEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         headPose(made.value, f, true);
     },
     // The mobile engine switches the landmarks mode off.
     [](tolm::IKorvaneMobile& e, const Face& f) {
         auto made = e.createHeadPoseEstimator();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         headPose(made.value, f, false);
     }},
    {"FishEye",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createFishEyeEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         fishEye(made.value, f);
     },
     nullptr},
    {"Background",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createBackgroundEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         background(made.value, f);
     },
     nullptr},
    {"PortraitStyle",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createPortraitStyleEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         portraitStyle(made.value, f);
     },
     nullptr},
};

void PrintTo(const SampleRow& row, std::ostream* os) { *os << row.name; }

class SampleData : public ::testing::TestWithParam<SampleRow> {
protected:
    static void SetUpTestSuite() {
        const std::string dataDir = KORVANE_SAMPLE_DATA_DIR;
        auto engine = tolm::createKorvane(dataDir.c_str(), nullptr, nullptr);
        ASSERT_EQ(engine.getError(), TOLMError::Ok);
        engine_ = new tolm::IKorvanePtr(engine.value);
        face_ = new Face();
        ASSERT_TRUE(
            face_->image.load((dataDir + "/sample_face.ppm").c_str(), tolm::Format::R8G8B8).isOk());
        auto detector = engine.value->createDetector(
            tolm::ObjectDetectorClassType::FACE_DET_DEFAULT, tolm::SensorType::Visible, nullptr);
        ASSERT_EQ(detector.getError(), TOLMError::Ok);
        const tolm::Rect whole(0, 0, face_->image.getWidth(), face_->image.getHeight());
        auto found = detector.value->detect(tolm::Span<const tolm::Image>(&face_->image, 1),
                                            tolm::Span<const tolm::Rect>(&whole, 1), 1,
                                            tolm::DetectionType::WithLandmarks5 |
                                                tolm::DetectionType::WithLandmarks68);
        ASSERT_EQ(found.getError(), TOLMError::Ok);
        ASSERT_GT(found.value->getDetections(0).size(), 0u);
        face_->detection = found.value->getDetections(0)[0];
        face_->landmarks68 = found.value->getLandmarks68(0)[0];
        auto warper = engine.value->createWarper();
        ASSERT_EQ(warper.getError(), TOLMError::Ok);
        const tolm::Transformation t =
            warper.value->createTransformation(face_->detection, found.value->getLandmarks5(0)[0]);
        ASSERT_EQ(warper.value->warp(face_->image, t, face_->warp).getError(), TOLMError::Ok);
    }
    static void TearDownTestSuite() {
        delete engine_;
        delete face_;
        engine_ = nullptr;
        face_ = nullptr;
    }

    static tolm::IKorvanePtr* engine_;
    static Face* face_;
};

tolm::IKorvanePtr* SampleData::engine_ = nullptr;
Face* SampleData::face_ = nullptr;

TEST_P(SampleData, EstimatesTheSampleFace) {
    ASSERT_TRUE(engine_ && face_ && face_->warp.isValid());
    GetParam().full(**engine_, *face_);
}

TEST_P(SampleData, EstimatesTheSampleFaceThroughTheMobileEngine) {
    if (!GetParam().mobile) GTEST_SKIP() << "not offered by the mobile engine";
    ASSERT_TRUE(face_ && face_->warp.isValid());
    auto mobile = tolm::createKorvaneMobile(KORVANE_SAMPLE_DATA_DIR, nullptr, nullptr);
    ASSERT_EQ(mobile.getError(), TOLMError::Ok);
    GetParam().mobile(*mobile.value, *face_);
}

INSTANTIATE_TEST_SUITE_P(Estimators, SampleData, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SampleRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
