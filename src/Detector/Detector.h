#pragma once

#include <tolm/IDetector.h>

#include <memory>

#include "Detector/DetectionComparers.h"
#include "SDK/Validation.h"

namespace tolm_internal {

// The comparer the next detections use (null: the cascade's own order) and
// one instance of each built-in comparer for it to point at.
struct DetectorComparerContext {
    const tolm::IDetectionComparer* current = nullptr;
    CenterDetectionComparer center;
    CenterAndScoreDetectionComparer centerAndScore;
    SizeDetectionComparer size;
};

// What every face detector shares: the single-item operations, redetection
// from plain detection lists and the comparer selection.
class Detector : public tolm::IDetector {
public:
    tolm::ResultValue<tolm::TOLMError, tolm::Face> detectOne(const tolm::Image& image,
                                                             const tolm::Rect& rect,
                                                             tolm::DetectionType type) override;
    tolm::ResultValue<tolm::TOLMError, tolm::IFaceDetectionBatchPtr> redetect(
        tolm::Span<const tolm::Image> images, tolm::IFaceDetectionBatchPtr batch,
        tolm::DetectionType type) override = 0;
    tolm::ResultValue<tolm::TOLMError, tolm::IFaceDetectionBatchPtr> redetect(
        tolm::Span<const tolm::Image> images,
        tolm::Span<tolm::Span<const tolm::Detection>> detections,
        tolm::DetectionType type) override;
    tolm::ResultValue<tolm::TOLMError, tolm::Face> redetectOne(const tolm::Image& image,
                                                               const tolm::Detection& detection,
                                                               tolm::DetectionType type) override;
    void setDetectionComparer(tolm::DetectionComparerType type) override;
    void setCustomDetectionComparer(const tolm::IDetectionComparer* comparer) override;

    // The shared check of one image and its region of interest.
    virtual tolm::Result<tolm::TOLMError> validateOne(const tolm::Image& image,
                                                      const tolm::Rect& rect) const = 0;

protected:
    Detector();

    const tolm::IDetectionComparer* currentComparer() const noexcept { return comparers_->current; }

    bool validationEnabled_ = true;
    Validation validation_;

private:
    std::shared_ptr<DetectorComparerContext> comparers_;
};

}  // namespace tolm_internal
