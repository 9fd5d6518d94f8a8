#pragma once

#include <tolm/IHumanDetectionBatch.h>

#include <cstdint>
#include <vector>

#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// The human detection batch: per image a list of detections and, when
// keypoints were asked for, a parallel list of keypoint sets; without
// keypoints there are no keypoint lists at all. The human detector fills a
// new batch through the mutable accessors before handing it out; afterwards
// it is only read.
class HumanDetectionBatch final : public RefCountedImpl<tolm::IHumanDetectionBatch> {
public:
    // Each creator returns the new batch holding its one reference.
    // No images.
    static tolm::Ref<HumanDetectionBatch> create();
    // `count` empty detection lists, and `count` empty keypoint lists when
    // `type` asks for keypoints.
    static tolm::Ref<HumanDetectionBatch> create(uint32_t count, tolm::HumanDetectionType type);
    // One detection list per span holding copies of its detections; no
    // keypoints.
    static tolm::Ref<HumanDetectionBatch> create(
        tolm::Span<const tolm::Span<const tolm::Detection>> detections);

    uint32_t getSize() const override;
    uint32_t getSize(uint32_t imageIndex) const override;
    tolm::Human getHuman(const tolm::Image& image, uint32_t imageIndex,
                         uint32_t detectionIndex) const override;
    tolm::Span<const tolm::Detection> getDetections(uint32_t imageIndex) const override;
    tolm::Span<const tolm::HumanLandmarks17> getLandmarks17(uint32_t imageIndex) const override;

    // Filling (detector only). The index must be below the list's size.
    std::vector<tolm::Detection>& detections(uint32_t imageIndex) {
        return detections_[imageIndex];
    }
    std::vector<tolm::HumanLandmarks17>& landmarks17(uint32_t imageIndex) {
        return landmarks_[imageIndex];
    }
    bool hasLandmarks17() const noexcept { return !landmarks_.empty(); }

private:
    HumanDetectionBatch() = default;

    std::vector<std::vector<tolm::Detection>> detections_;
    std::vector<std::vector<tolm::HumanLandmarks17>> landmarks_;
};

}  // namespace tolm_internal
