#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>
#include <tolm/IDetector.h>
#include <tolm/IKorvane.h>
#include <tolm/IWarper.h>
#include <tolm/Image.h>

#include <functional>
#include <string>

#include "support/ComputeThreads.h"
#include "support/LogCapture.h"

namespace {

using tolm::TOLMError;

// The public face road (engine, detector, warper) on the build's sample data
// with runtime failures injected underneath. Every fault must come back as an
// error code of the call that met it, without a crash or a leak (the
// sanitizer build checks both), and the road must work again afterwards.
class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override {
        // Started first, the runtime keeps the tests' OpenCV thread count.
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        auto created = tolm::createKorvane(dataDir_.c_str(), nullptr, nullptr);
        ASSERT_EQ(created.getError(), TOLMError::Ok);
        engine_ = created.value;
        auto detector = engine_->createDetector(tolm::ObjectDetectorClassType::FACE_DET_DEFAULT,
                                                tolm::SensorType::Visible, nullptr);
        ASSERT_EQ(detector.getError(), TOLMError::Ok);
        detector_ = detector.value;
        auto warper = engine_->createWarper();
        ASSERT_EQ(warper.getError(), TOLMError::Ok);
        warper_ = warper.value;
        ASSERT_TRUE(picture_.load((dataDir_ + "/sample_face.ppm").c_str(), tolm::Format::R8G8B8)
                        .isOk());
    }
    void TearDown() override { nurlo::testing::resetFaults(); }

    // The sample picture, as a host image of `deviceId`.
    tolm::Image picture(int deviceId) const {
        return tolm::Image(picture_.getWidth(), picture_.getHeight(), picture_.getFormat(),
                           picture_.getData(), tolm::Image::MemoryCPU, deviceId);
    }
    tolm::ResultValue<TOLMError, tolm::IFaceDetectionBatchPtr> detect(const tolm::Image& image) {
        const tolm::Rect whole(0, 0, image.getWidth(), image.getHeight());
        return detector_->detect(
            tolm::Span<const tolm::Image>(&image, 1), tolm::Span<const tolm::Rect>(&whole, 1), 3,
            tolm::DetectionType::WithLandmarks5 | tolm::DetectionType::WithLandmarks68);
    }

    const std::string dataDir_ = KORVANE_SAMPLE_DATA_DIR;
    tolm::IKorvanePtr engine_;
    tolm::IDetectorPtr detector_;
    tolm::IWarperPtr warper_;
    tolm::Image picture_;
};

TEST_F(FaultInjection, EachRuntimeFaultFailsTheFaceRoadWithItsCode) {
    auto baseline = detect(picture(0));
    ASSERT_EQ(baseline.getError(), TOLMError::Ok);
    const auto detections = baseline.value->getDetections(0);
    ASSERT_GT(detections.size(), 0u);
    const tolm::Transformation transformation =
        warper_->createTransformation(detections[0], baseline.value->getLandmarks5(0)[0]);
    ASSERT_TRUE(transformation.isValid);

    // A picture of device 1 is moved to device 0 first: an image transfer, a
    // computation of the runtime. The road runs networks with run (not push:
    // a push fault stays unused), crops and warps as host tasks, and crops
    // into runtime memory.
    const struct {
        const char* fault;
        std::function<void(int count)> arm;
        TOLMError detectDevice0, detectDevice1, warp;
    } cases[] = {
        {"run", [](int n) { nurlo::testing::failNextRun(nurlo::Status::Error, n); },
         TOLMError::Internal, TOLMError::Internal, TOLMError::Ok},
        {"push", [](int n) { nurlo::testing::failNextPush(nurlo::Status::Error, n); },
         TOLMError::Ok, TOLMError::Ok, TOLMError::Ok},
        {"host task", [](int n) { nurlo::testing::refuseNextPushAsync(n); },
         TOLMError::Internal, TOLMError::Internal, TOLMError::Internal},
        {"allocation", [](int n) { nurlo::testing::refuseNextAllocate(n); },
         TOLMError::Internal, TOLMError::Internal, TOLMError::Ok},
        {"computation",
         [](int n) { nurlo::testing::failNextPushComputation(nurlo::Status::Error, n); },
         TOLMError::Ok, TOLMError::Internal, TOLMError::Ok},
    };
    for (const auto& c : cases) {
        // The first call of its kind fails, or every call does.
        for (int count : {1, 1000}) {
            SCOPED_TRACE(std::string(c.fault) + " x" + std::to_string(count));
            for (int device : {0, 1}) {
                SCOPED_TRACE("device " + std::to_string(device));
                const TOLMError expected = device == 0 ? c.detectDevice0 : c.detectDevice1;
                korvane_test::LogCapture log;
                c.arm(count);
                auto found = detect(picture(device));
                nurlo::testing::resetFaults();
                EXPECT_EQ(found.getError(), expected);
                if (expected != TOLMError::Ok) {
                    EXPECT_FALSE(found.value);
                    EXPECT_GT(log.countAtLevel(1), 0u) << "a failure is logged as an error";
                }
            }
            korvane_test::LogCapture log;
            tolm::Image warped;
            c.arm(count);
            EXPECT_EQ(warper_->warp(picture(0), transformation, warped).getError(), c.warp);
            nurlo::testing::resetFaults();
            if (c.warp != TOLMError::Ok) EXPECT_FALSE(warped.isValid());

            // Afterwards the road finds the same faces and warps them.
            auto again = detect(picture(1));
            ASSERT_EQ(again.getError(), TOLMError::Ok);
            EXPECT_EQ(again.value->getDetections(0).size(), detections.size());
            EXPECT_EQ(warper_->warp(picture(0), transformation, warped).getError(), TOLMError::Ok);
        }
    }
}

TEST_F(FaultInjection, FactoriesAnswerInternalWhileTheRuntimeCannotStart) {
    detector_.reset();
    warper_.reset();
    nurlo::runtime::term();
    nurlo::testing::failNextInit(nurlo::Status::OutOfMemory, 2);
    auto detector = engine_->createDetector(tolm::ObjectDetectorClassType::FACE_DET_DEFAULT,
                                            tolm::SensorType::Visible, nullptr);
    EXPECT_EQ(detector.getError(), TOLMError::Internal);
    EXPECT_FALSE(detector.value);
    auto warper = engine_->createWarper();
    EXPECT_EQ(warper.getError(), TOLMError::Internal);
    EXPECT_FALSE(warper.value);
    EXPECT_FALSE(nurlo::runtime::initialized());

    // The next start succeeds: the factory starts the runtime itself.
    warper = engine_->createWarper();
    ASSERT_EQ(warper.getError(), TOLMError::Ok);
    EXPECT_TRUE(warper.value);
    EXPECT_TRUE(nurlo::runtime::initialized());
    detector = engine_->createDetector(tolm::ObjectDetectorClassType::FACE_DET_DEFAULT,
                                       tolm::SensorType::Visible, nullptr);
    ASSERT_EQ(detector.getError(), TOLMError::Ok);
    EXPECT_TRUE(detector.value);
}

}  // namespace
