#pragma once

#include <tolm/IFaceDetectionBatch.h>

#include <cstdint>
#include <vector>

#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// The detection batch: three lists with one growable array per entry. The
// landmark lists are empty when the batch was made without those landmarks.
// The face detector fills a new batch through the mutable accessors before
// handing it out; afterwards it is only read.
class FaceDetectionBatch final : public RefCountedImpl<tolm::IFaceDetectionBatch> {
public:
    // `count` empty entries; landmark lists as `type` asks for them.
    static tolm::Ref<FaceDetectionBatch> create(uint32_t count, tolm::DetectionType type);
    // One entry per list with a copy of its detections; no landmark lists.
    static tolm::Ref<FaceDetectionBatch> create(
        tolm::Span<const tolm::Span<const tolm::Detection>> detections);

    uint32_t getSize() const override;
    uint32_t getSize(uint32_t index) const override;
    tolm::Face getFace(const tolm::Image& image, uint32_t index,
                       uint32_t detectionIndex) const override;
    tolm::Span<const tolm::Detection> getDetections(uint32_t index) const override;
    tolm::Span<const tolm::Landmarks5> getLandmarks5(uint32_t index) const override;
    tolm::Span<const tolm::Landmarks68> getLandmarks68(uint32_t index) const override;

    // Filling (detector only). The index must be below the list's size.
    std::vector<tolm::Detection>& detections(uint32_t index) { return detections_[index]; }
    std::vector<tolm::Landmarks5>& landmarks5(uint32_t index) { return landmarks5_[index]; }
    std::vector<tolm::Landmarks68>& landmarks68(uint32_t index) { return landmarks68_[index]; }
    bool hasLandmarks5() const noexcept { return !landmarks5_.empty(); }
    bool hasLandmarks68() const noexcept { return !landmarks68_.empty(); }

private:
    FaceDetectionBatch() = default;

    std::vector<std::vector<tolm::Detection>> detections_;
    std::vector<std::vector<tolm::Landmarks5>> landmarks5_;
    std::vector<std::vector<tolm::Landmarks68>> landmarks68_;
};

}  // namespace tolm_internal
