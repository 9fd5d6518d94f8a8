/*
 * Runs a picture through the whole face pipeline with real components and checks the result of
 * each stage before the next one uses it. The engine makes each component and each descriptor; the
 * detector's boxes and landmarks feed the warper, and its warped images feed the extractor. The
 * descriptors are kept until the end, when the matcher compares them in pairs.
 */
#include <gtest/gtest.h>
#include <tolm/IDescriptorExtractor.h>
#include <tolm/IDescriptorMatcher.h>
#include <tolm/IDetector.h>
#include <tolm/IKorvane.h>
#include <tolm/IWarper.h>
#include <tolm/Image.h>

#include <string>
#include <vector>

#include "support/ComputeThreads.h"
#include "support/LogCapture.h"

namespace {

using tolm::TOLMError;

// The face road on the build's sample data directory (synthetic plans and
// the drawn sample picture): engine -> detector -> warper -> descriptor
// extractor -> matcher, every pair of faces compared.
TEST(FaceRoad, SamplePlansDetectWarpAndCompare) {
    const std::string dataDir = KORVANE_SAMPLE_DATA_DIR;
    // Started first, the runtime keeps the tests' OpenCV thread count.
    ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    auto engine = tolm::createKorvane(dataDir.c_str(), nullptr, nullptr);
    // Each stage is asserted, not merely expected, because the next one dereferences its value.
    ASSERT_EQ(engine.getError(), TOLMError::Ok);
    auto detector = engine.value->createDetector(tolm::ObjectDetectorClassType::FACE_DET_DEFAULT,
                                                 tolm::SensorType::Visible, nullptr);
    ASSERT_EQ(detector.getError(), TOLMError::Ok);
    auto warper = engine.value->createWarper();
    ASSERT_EQ(warper.getError(), TOLMError::Ok);
    auto extractor = engine.value->createExtractor(0, nullptr);
    ASSERT_EQ(extractor.getError(), TOLMError::Ok);
    auto matcher = engine.value->createMatcher(0);
    ASSERT_EQ(matcher.getError(), TOLMError::Ok);

    tolm::Image image;
    ASSERT_TRUE(image.load((dataDir + "/sample_face.ppm").c_str(), tolm::Format::R8G8B8).isOk());
    // The search area is the full picture.
    const tolm::Rect whole(0, 0, image.getWidth(), image.getHeight());
    // Started after the components are made, so messages from their creation are not counted.
    korvane_test::LogCapture capture(3);
    // Passes one image with one search area and asks for no more than 3 faces. The spans only
    // point at the local variables, which must stay alive during the call.
    auto found = detector.value->detect(
        tolm::Span<const tolm::Image>(&image, 1), tolm::Span<const tolm::Rect>(&whole, 1), 3,
        tolm::DetectionType::WithLandmarks5 | tolm::DetectionType::WithLandmarks68);
    ASSERT_EQ(found.getError(), TOLMError::Ok);
    EXPECT_EQ(capture.countAtLevel(1), 0u);

    const auto detections = found.value->getDetections(0);
    const auto landmarks5 = found.value->getLandmarks5(0);
    const auto landmarks68 = found.value->getLandmarks68(0);
    // Without a detection the loops below would run zero times and the test would pass without
    // checking anything.
    ASSERT_GT(detections.size(), 0u);
    EXPECT_LE(detections.size(), 3u);
    // Boxes and both landmark sets are parallel lists: index i means the same face in each.
    ASSERT_EQ(landmarks5.size(), detections.size());
    ASSERT_EQ(landmarks68.size(), detections.size());
    std::vector<tolm::IDescriptorPtr> descriptors;
    for (uint32_t i = 0; i < detections.size(); ++i) {
        SCOPED_TRACE(i);
        const tolm::Detection& d = detections[i];
        EXPECT_GT(d.rect.width, 0.f);
        EXPECT_GT(d.rect.height, 0.f);
        EXPECT_EQ(d.imageWidth, image.getWidth());
        EXPECT_EQ(d.imageHeight, image.getHeight());
        // Only the box and the five-point landmarks go into the transformation; the 68-point set
        // is checked for its size alone.
        const tolm::Transformation t = warper.value->createTransformation(d, landmarks5[i]);
        ASSERT_TRUE(t.isValid);
        tolm::Image warped;
        ASSERT_EQ(warper.value->warp(image, t, warped).getError(), TOLMError::Ok);
        // The output size is fixed and does not follow the size of the detected face.
        EXPECT_EQ(warped.getWidth(), 250);
        EXPECT_EQ(warped.getHeight(), 250);
        EXPECT_EQ(warped.getFormat(), tolm::Format::R8G8B8);

        // Made for the version the extractor reports, so the descriptor fits the model that fills
        // it.
        auto descriptor = engine.value->createDescriptor(extractor.value->getModelVersion());
        ASSERT_EQ(descriptor.getError(), TOLMError::Ok);
        auto score = extractor.value->extractFromWarpedImage(warped, descriptor.value.get());
        ASSERT_EQ(score.getError(), TOLMError::Ok);
        EXPECT_GE(score.value, 0.0f);
        EXPECT_LE(score.value, 1.0f);
        // Keeps the descriptor alive past this iteration for the comparisons.
        descriptors.push_back(descriptor.value);
    }
    for (size_t a = 0; a < descriptors.size(); ++a) {
        // Starting at a includes each face against itself and skips mirrored pairs. Three faces
        // give six comparisons: 0-0, 0-1, 0-2, 1-1, 1-2 and 2-2.
        for (size_t b = a; b < descriptors.size(); ++b) {
            auto match = matcher.value->match(descriptors[a].get(), descriptors[b].get());
            ASSERT_EQ(match.getError(), TOLMError::Ok);
            EXPECT_GE(match.value.similarity, 0.0f);
            EXPECT_LE(match.value.similarity, 1.0f);
            if (a == b) EXPECT_EQ(match.value.distance, 0.0f) << "a face matches itself";
        }
    }
    // Covers the stages after detection too, since the capture has been running since before the
    // detect call.
    EXPECT_EQ(capture.countAtLevel(1), 0u);
}

}  // namespace
