/*
 * Checks the container that holds the human detections of several images, with optional sets of 17
 * keypoints. Most cases start from one helper that builds a batch of two images, the first with
 * three bodies and the second with none, and then read it through the interface. The keypoint list
 * runs parallel to the detection list, and getHuman joins one entry of each with the image passed
 * in.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Detector/HumanDetectionBatch.h"

namespace {

using tolm::Detection;
using tolm::HumanDetectionType;
using tolm::Image;
using tolm_internal::HumanDetectionBatch;

Detection makeDetection(float x, float score) {
    Detection d;
    d.rect = {x, 2.0f, 30.0f, 60.0f};
    d.imageWidth = 640;
    d.imageHeight = 480;
    d.score = score;
    return d;
}

tolm::HumanLandmarks17 makeKeypoints(float base) {
    tolm::HumanLandmarks17 set;
    // Point k is (base + k, base - k), so keypoint 16 of the set with base 100 is (116, 84), as
    // the getHuman test expects.
    for (uint32_t k = 0; k < 17; ++k) set.landmarks[k] = {0.5f, {base + k, base - k}, true};
    return set;
}

// Absence of keypoints is a plain flag here, so only the flag is checked and not the keypoint
// values.
void expectNoBody(const tolm::Human& human) {
    EXPECT_EQ(human.detection.rect, tolm::FloatRect());
    EXPECT_EQ(human.detection.imageWidth, 0);
    EXPECT_EQ(human.detection.imageHeight, 0);
    EXPECT_EQ(human.detection.score, 0.0f);
    EXPECT_FALSE(human.hasLandmarks17);
}

// Two images: three bodies in the first, none in the second.
tolm::Ref<HumanDetectionBatch> threeAndNone(HumanDetectionType type) {
    tolm::Ref<HumanDetectionBatch> batch = HumanDetectionBatch::create(2, type);
    for (int j = 0; j < 3; ++j) {
        // Body 1 gets x = 10 and a score of 0.9 - 0.1. That subtraction may not give exactly the
        // float 0.8, so its test uses EXPECT_FLOAT_EQ; body 0 keeps exactly 0.9.
        batch->detections(0).push_back(makeDetection(10.0f * j, 0.9f - 0.1f * j));
        // The base grows by 100 for each body, so keypoints taken from the wrong body would be far
        // off.
        if (batch->hasLandmarks17()) batch->landmarks17(0).push_back(makeKeypoints(100.0f * j));
    }
    return batch;
}

TEST(HumanDetectionBatch, SizesAndOutOfRangeIndices) {
    for (HumanDetectionType type :
         {HumanDetectionType::BoxOnly, HumanDetectionType::WithLandmarks17}) {
        SCOPED_TRACE(static_cast<uint32_t>(type));
        // The temporary Ref is gone after this statement, so the interface pointer must hold the
        // only reference.
        const tolm::IHumanDetectionBatchPtr batch(threeAndNone(type));
        EXPECT_EQ(batch->getRefCount(), 1);
        EXPECT_EQ(batch->getSize(), 2u);
        EXPECT_EQ(batch->getSize(0), 3u);
        EXPECT_EQ(batch->getSize(1), 0u);
        EXPECT_EQ(batch->getSize(5), 0u);
        // The batch has images 0 and 1, so 2 is the first index outside it.
        const tolm::Span<const Detection> outside = batch->getDetections(2);
        EXPECT_EQ(outside.data(), nullptr);
        EXPECT_EQ(outside.size(), 0u);
        EXPECT_TRUE(batch->getLandmarks17(2).empty());

        const Image image(8, 6, tolm::Format::R8G8B8);
        // Image 0 has bodies 0 to 2. Asking for body 3 gives back the image with no body; the same
        // helper checks image 7, which is not there.
        const tolm::Human past = batch->getHuman(image, 0, 3);
        EXPECT_EQ(past.image.getData(), image.getData());
        expectNoBody(past);
        expectNoBody(batch->getHuman(image, 7, 0));
    }
}

TEST(HumanDetectionBatch, GetHumanSharesTheImageAndCopiesDetectionAndKeypoints) {
    const tolm::IHumanDetectionBatchPtr batch(threeAndNone(HumanDetectionType::WithLandmarks17));
    const Image image(8, 6, tolm::Format::R8G8B8);
    const tolm::Human human = batch->getHuman(image, 0, 1);
    EXPECT_EQ(human.image.getData(), image.getData());
    EXPECT_EQ(human.image.getWidth(), 8);
    EXPECT_EQ(human.detection.rect, tolm::FloatRect(10.0f, 2.0f, 30.0f, 60.0f));
    EXPECT_EQ(human.detection.imageWidth, 640);
    EXPECT_FLOAT_EQ(human.detection.score, 0.8f);
    ASSERT_TRUE(human.hasLandmarks17);
    EXPECT_EQ(human.landmarks17.landmarks[16].point, tolm::Point2f(116.0f, 84.0f));
    ASSERT_EQ(batch->getLandmarks17(0).size(), 3u);
    // The second image has a keypoint list, but it is empty, just like its detections.
    EXPECT_EQ(batch->getLandmarks17(1).size(), 0u);
}

TEST(HumanDetectionBatch, WithoutKeypointsThereAreNone) {
    const tolm::Ref<HumanDetectionBatch> batch = threeAndNone(HumanDetectionType::BoxOnly);
    EXPECT_FALSE(batch->hasLandmarks17());
    EXPECT_TRUE(batch->getLandmarks17(0).empty());
    // An empty image does not prevent the lookup; the detection is still filled in.
    const tolm::Human human = batch->getHuman(Image(), 0, 0);
    EXPECT_EQ(human.detection.rect.x, 0.0f);
    EXPECT_EQ(human.detection.score, 0.9f);
    EXPECT_FALSE(human.hasLandmarks17);
    // Bits other than bit 0 do not ask for keypoints.
    EXPECT_FALSE(
        HumanDetectionBatch::create(1, static_cast<HumanDetectionType>(6))->hasLandmarks17());
    // 7 has bit 0 set and 6 has only bits 1 and 2, so the type must be tested by its bit and not
    // compared as a whole value.
    EXPECT_TRUE(
        HumanDetectionBatch::create(1, static_cast<HumanDetectionType>(7))->hasLandmarks17());
}

TEST(HumanDetectionBatch, CreatorsWithoutCountOrFromSpans) {
    // Without arguments the batch has no images at all, yet it is a real object with one
    // reference.
    const tolm::Ref<HumanDetectionBatch> none = HumanDetectionBatch::create();
    EXPECT_EQ(none->getSize(), 0u);
    EXPECT_EQ(none->getRefCount(), 1);

    const std::vector<Detection> first = {makeDetection(1.0f, 0.7f), makeDetection(2.0f, 0.6f)};
    const std::vector<Detection> second = {makeDetection(3.0f, 0.5f)};
    const tolm::Span<const Detection> lists[] = {first, second};
    const tolm::Ref<HumanDetectionBatch> copied =
        HumanDetectionBatch::create(tolm::Span<const tolm::Span<const Detection>>(lists));
    ASSERT_EQ(copied->getSize(), 2u);
    ASSERT_EQ(copied->getSize(0), 2u);
    // Differing addresses prove that the detections were copied out of the caller's vector.
    EXPECT_NE(copied->getDetections(0).data(), first.data());
    EXPECT_EQ(copied->getDetections(0)[1].rect.x, 2.0f);
    EXPECT_EQ(copied->getDetections(1)[0].score, 0.5f);
    EXPECT_FALSE(copied->hasLandmarks17());
}

}  // namespace
