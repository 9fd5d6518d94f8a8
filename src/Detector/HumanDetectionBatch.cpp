/*
 * Builds and reads the per-image result lists of human detection. The sized creator makes empty
 * lists that the detector fills later, while the copying creator takes over boxes that already
 * exist. The index getters go through batchEntry, and getHuman combines both lists with the image
 * into one value.
 */
#include "Detector/HumanDetectionBatch.h"

#include "Detector/BatchEntry.h"

namespace tolm_internal {

tolm::Ref<HumanDetectionBatch> HumanDetectionBatch::create() {
    return tolm::acquire(new HumanDetectionBatch());
}

tolm::Ref<HumanDetectionBatch> HumanDetectionBatch::create(uint32_t count,
                                                           tolm::HumanDetectionType type) {
    tolm::Ref<HumanDetectionBatch> batch = create();
    batch->detections_.resize(count);
    // Keypoint lists are sized together with the detection lists, so one image index fits both.
    // Left unsized, hasLandmarks17 reports false.
    if (tolm::hasFlag(type, tolm::HumanDetectionType::WithLandmarks17))
        batch->landmarks_.resize(count);
    return batch;
}

tolm::Ref<HumanDetectionBatch> HumanDetectionBatch::create(
    tolm::Span<const tolm::Span<const tolm::Detection>> detections) {
    tolm::Ref<HumanDetectionBatch> batch = create();
    batch->detections_.reserve(detections.size());
    // Copying the elements frees the batch from the caller's spans, which may end before an
    // asynchronous redetection does.
    for (const tolm::Span<const tolm::Detection>& list : detections)
        batch->detections_.emplace_back(list.begin(), list.end());
    return batch;
}

uint32_t HumanDetectionBatch::getSize() const { return static_cast<uint32_t>(detections_.size()); }

uint32_t HumanDetectionBatch::getSize(uint32_t imageIndex) const {
    const tolm::IHumanDetectionBatch& self = *this;
    return self.getDetections(imageIndex).size();
}

tolm::Human HumanDetectionBatch::getHuman(const tolm::Image& image, uint32_t imageIndex,
                                          uint32_t detectionIndex) const {
    const tolm::IHumanDetectionBatch& self = *this;
    tolm::Human human;
    // Sharing never copies pixels; a failure leaves the human's image empty.
    (void)human.image.set(image);
    const tolm::Span<const tolm::Detection> detections = self.getDetections(imageIndex);
    // An index past the end is no error: the detection keeps its default value.
    if (detectionIndex < detections.size()) human.detection = detections[detectionIndex];
    const tolm::Span<const tolm::HumanLandmarks17> points = self.getLandmarks17(imageIndex);
    // The flag is set only together with a real keypoint set, so a batch made without keypoints
    // never sets it here.
    if (detectionIndex < points.size()) {
        human.landmarks17 = points[detectionIndex];
        human.hasLandmarks17 = true;
    }
    return human;
}

tolm::Span<const tolm::Detection> HumanDetectionBatch::getDetections(uint32_t imageIndex) const {
    return batchEntry(detections_, imageIndex);
}

tolm::Span<const tolm::HumanLandmarks17> HumanDetectionBatch::getLandmarks17(
    uint32_t imageIndex) const {
    return batchEntry(landmarks_, imageIndex);
}

}  // namespace tolm_internal
