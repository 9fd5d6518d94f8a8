/*
 * Checks the container that holds the face detections of several images. Tests fill its per-image
 * lists through the writable accessors, then read them back through the getters or through
 * getFace, which joins the caller's image, one detection and its landmarks. Landmark lists run
 * parallel to the detection list, so entry j of each must describe the same face and the filling
 * code has to append to them together. Which landmark lists exist is settled when the batch is
 * created.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Detector/FaceDetectionBatch.h"

namespace {

using tolm::Detection;
using tolm::DetectionType;
using tolm::Image;
using tolm_internal::FaceDetectionBatch;

// Only x and the score vary, so tests recognise a detection by those two.
Detection makeDetection(float x, float score) {
    Detection d;
    d.rect = {x, 2.0f, 30.0f, 40.0f};
    d.imageWidth = 640;
    d.imageHeight = 480;
    d.score = score;
    return d;
}

tolm::Landmarks5 makeLandmarks5(float base) {
    tolm::Landmarks5 l;
    // Makes each point unique: with base 20, point 4 is (24, 16), the value the getFace test
    // expects.
    for (uint32_t i = 0; i < 5; ++i) l.landmarks[i] = {base + i, base - i};
    return l;
}

// Leaves the image unchecked on purpose of the contract tested below: getFace returns the given
// image even when there is no face.
void expectEmptyFace(const tolm::Face& face) {
    EXPECT_EQ(face.detection.rect, tolm::FloatRect());
    EXPECT_EQ(face.detection.score, 0.0f);
    EXPECT_EQ(face.detection.imageWidth, 0);
    EXPECT_FALSE(face.landmarks5.has_value());
    EXPECT_FALSE(face.landmarks68.has_value());
}

TEST(FaceDetectionBatch, CreateMakesTheLandmarkListsTheTypeAsksFor) {
    struct Case {
        DetectionType type;
        bool five;
        bool sixtyEight;
    };
    // The types combine as bits, so the last row asks for both kinds of landmarks at once.
    const Case cases[] = {
        {DetectionType::BoxOnly, false, false},
        {DetectionType::WithLandmarks5, true, false},
        {DetectionType::WithLandmarks68, false, true},
        {DetectionType::WithLandmarks5 | DetectionType::WithLandmarks68, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.type));
        tolm::Ref<FaceDetectionBatch> batch = FaceDetectionBatch::create(3, c.type);
        ASSERT_EQ(batch->getSize(), 3u);
        EXPECT_EQ(batch->hasLandmarks5(), c.five);
        EXPECT_EQ(batch->hasLandmarks68(), c.sixtyEight);
        for (uint32_t i = 0; i < 3; ++i) {
            batch->detections(i).push_back(makeDetection(10.0f * i, 0.9f));
            // Landmarks are appended only where the type made a list for them, which keeps the
            // lists as long as the detections.
            if (c.five) batch->landmarks5(i).push_back(makeLandmarks5(1.0f));
            if (c.sixtyEight) batch->landmarks68(i).emplace_back();
        }
        // Reads back only after all three images are filled, so a write to one image that
        // disturbed another would show in x, which must be 0, 10 and 20.
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(batch->getSize(i), 1u);
            // A landmark kind that was not asked for reads as an empty list.
            EXPECT_EQ(batch->getLandmarks5(i).size(), c.five ? 1u : 0u);
            EXPECT_EQ(batch->getLandmarks68(i).size(), c.sixtyEight ? 1u : 0u);
            const tolm::Face face = batch->getFace(Image(), i, 0);
            EXPECT_EQ(face.detection.rect.x, 10.0f * i);
            EXPECT_EQ(face.landmarks5.has_value(), c.five);
            EXPECT_EQ(face.landmarks68.has_value(), c.sixtyEight);
        }
    }
}

TEST(FaceDetectionBatch, OutOfRangeIndicesGiveEmptyResults) {
    tolm::Ref<FaceDetectionBatch> batch = FaceDetectionBatch::create(
        2, DetectionType::WithLandmarks5 | DetectionType::WithLandmarks68);
    batch->detections(0).push_back(makeDetection(1.0f, 0.5f));
    batch->landmarks5(0).push_back(makeLandmarks5(3.0f));
    batch->landmarks68(0).emplace_back();

    // 2 is the first index past the end. The largest value would wrap to 0 in a bounds check that
    // adds one to the index.
    for (uint32_t index : {2u, 100u, 0xFFFFFFFFu}) {
        EXPECT_EQ(batch->getSize(index), 0u);
        EXPECT_EQ(batch->getDetections(index).data(), nullptr);
        EXPECT_EQ(batch->getDetections(index).size(), 0u);
        EXPECT_EQ(batch->getLandmarks5(index).data(), nullptr);
        EXPECT_EQ(batch->getLandmarks68(index).size(), 0u);
        expectEmptyFace(batch->getFace(Image(), index, 0));
    }
    // An entry without detections, and a detection index past the end.
    expectEmptyFace(batch->getFace(Image(), 1, 0));
    // Image 1 exists but has no faces, and image 0 has a single face, at index 0.
    expectEmptyFace(batch->getFace(Image(), 0, 1));
}

TEST(FaceDetectionBatch, GetFaceSharesTheGivenImage) {
    Image image(64, 48, tolm::Format::R8G8B8);
    ASSERT_TRUE(image.isValid());
    tolm::Ref<FaceDetectionBatch> batch =
        FaceDetectionBatch::create(1, DetectionType::WithLandmarks5);
    // Two entries in each list, so asking for index 1 shows that the detection and the landmarks
    // are picked by the same index.
    batch->detections(0) = {makeDetection(1.0f, 0.5f), makeDetection(7.0f, 0.75f)};
    batch->landmarks5(0) = {makeLandmarks5(1.0f), makeLandmarks5(20.0f)};

    const tolm::Face face = batch->getFace(image, 0, 1);
    // Equal data pointers mean the face shares the pixels and does not copy them.
    EXPECT_EQ(face.image.getData(), image.getData());
    EXPECT_EQ(face.image.getWidth(), 64);
    EXPECT_EQ(face.detection.rect.x, 7.0f);
    EXPECT_EQ(face.detection.score, 0.75f);
    ASSERT_TRUE(face.landmarks5.has_value());
    EXPECT_EQ(face.landmarks5->landmarks[4], tolm::Point2f(24.0f, 16.0f));
    EXPECT_FALSE(face.landmarks68.has_value());

    // No detection there: the image still comes back.
    const tolm::Face none = batch->getFace(image, 0, 2);
    EXPECT_EQ(none.image.getData(), image.getData());
    expectEmptyFace(none);
}

TEST(FaceDetectionBatch, CreateFromListsCopiesEachList) {
    std::vector<Detection> first = {makeDetection(1.0f, 0.1f), makeDetection(2.0f, 0.2f)};
    std::vector<Detection> third = {makeDetection(3.0f, 0.3f)};
    // The spans only refer to the vectors, which must stay alive until create has copied them. The
    // middle one is an image without faces.
    const tolm::Span<const Detection> lists[] = {first, {}, third};

    tolm::Ref<FaceDetectionBatch> batch = FaceDetectionBatch::create(lists);
    // Changed after creation; the batch must still report 0.1 for this entry.
    first[0].score = 42.0f;  // the batch holds copies

    ASSERT_EQ(batch->getSize(), 3u);
    EXPECT_EQ(batch->getSize(0), 2u);
    EXPECT_EQ(batch->getSize(1), 0u);
    EXPECT_EQ(batch->getSize(2), 1u);
    EXPECT_EQ(batch->getDetections(0)[0].score, 0.1f);
    EXPECT_EQ(batch->getDetections(2)[0].rect.x, 3.0f);
    EXPECT_FALSE(batch->hasLandmarks5());
    EXPECT_FALSE(batch->hasLandmarks68());
    EXPECT_FALSE(batch->getFace(Image(), 0, 0).landmarks5.has_value());
}

TEST(FaceDetectionBatch, LivesWhileAReferenceDoes) {
    tolm::IFaceDetectionBatchPtr outer;
    {
        tolm::Ref<FaceDetectionBatch> batch =
            FaceDetectionBatch::create(1, DetectionType::BoxOnly);
        batch->detections(0).push_back(makeDetection(5.0f, 0.5f));
        outer = batch;
        // One reference for batch and one for outer; leaving the block drops the first.
        EXPECT_EQ(batch->getRefCount(), 2);
    }
    EXPECT_EQ(outer->getRefCount(), 1);
    // The span refers to memory owned by the batch, so it is usable only while outer or another
    // reference is held.
    const tolm::Span<const Detection> detections = outer->getDetections(0);
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_EQ(detections[0].rect.x, 5.0f);
}

}  // namespace
