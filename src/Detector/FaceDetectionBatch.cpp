/*
 * Stores detection results as parallel per-image lists: one list of detections for each image, and
 * landmark lists under the same indices when they exist. One create sizes empty lists for a
 * detector to fill, the other copies given detections. The getters go through batchEntry, so an
 * index past the end gives an empty span instead of an error, and getFace builds on them to put
 * together a single face.
 */
#include "Detector/FaceDetectionBatch.h"

#include "Detector/BatchEntry.h"

namespace tolm_internal {

// The new batch is owned by its reference while it is filled, so that a
// failing allocation leaves nothing behind.
tolm::Ref<FaceDetectionBatch> FaceDetectionBatch::create(uint32_t count,
                                                         tolm::DetectionType type) {
    tolm::Ref<FaceDetectionBatch> batch = tolm::acquire(new FaceDetectionBatch());
    batch->detections_.resize(count);
    // Landmark lists are sized only on request. With count 3 and only WithLandmarks5, landmarks5_
    // gets 3 entries while landmarks68_ stays empty, so getLandmarks68(0) returns an empty span.
    if (tolm::hasFlag(type, tolm::DetectionType::WithLandmarks5)) batch->landmarks5_.resize(count);
    if (tolm::hasFlag(type, tolm::DetectionType::WithLandmarks68))
        batch->landmarks68_.resize(count);
    return batch;
}

tolm::Ref<FaceDetectionBatch> FaceDetectionBatch::create(
    tolm::Span<const tolm::Span<const tolm::Detection>> detections) {
    tolm::Ref<FaceDetectionBatch> batch = tolm::acquire(new FaceDetectionBatch());
    batch->detections_.reserve(detections.size());
    for (const tolm::Span<const tolm::Detection>& list : detections)
        batch->detections_.emplace_back(list.begin(), list.end());
    return batch;
}

uint32_t FaceDetectionBatch::getSize() const { return static_cast<uint32_t>(detections_.size()); }

uint32_t FaceDetectionBatch::getSize(uint32_t index) const { return getDetections(index).size(); }

tolm::Face FaceDetectionBatch::getFace(const tolm::Image& image, uint32_t index,
                                       uint32_t detectionIndex) const {
    tolm::Face face;
    // Sharing never copies pixels; a failure leaves the face's image empty.
    (void)face.image.set(image);
    const tolm::Span<const tolm::Detection> detections = getDetections(index);
    // Each part is bounds-checked on its own, so a face may carry a detection without landmarks.
    // With two detections, detectionIndex 2 fails the test and leaves the field at its default.
    if (detectionIndex < detections.size()) face.detection = detections[detectionIndex];
    const tolm::Span<const tolm::Landmarks5> points5 = getLandmarks5(index);
    if (detectionIndex < points5.size()) face.landmarks5 = points5[detectionIndex];
    const tolm::Span<const tolm::Landmarks68> points68 = getLandmarks68(index);
    if (detectionIndex < points68.size()) face.landmarks68 = points68[detectionIndex];
    return face;
}

// The span points into this batch's own storage, so it is valid only while the batch lives and the
// list is unchanged.
tolm::Span<const tolm::Detection> FaceDetectionBatch::getDetections(uint32_t index) const {
    return batchEntry(detections_, index);
}

tolm::Span<const tolm::Landmarks5> FaceDetectionBatch::getLandmarks5(uint32_t index) const {
    return batchEntry(landmarks5_, index);
}

tolm::Span<const tolm::Landmarks68> FaceDetectionBatch::getLandmarks68(uint32_t index) const {
    return batchEntry(landmarks68_, index);
}

}  // namespace tolm_internal
