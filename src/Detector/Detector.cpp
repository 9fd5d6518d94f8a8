/*
 * Implements the single-image calls, redetection from plain detection lists and the comparer
 * choice on top of the batch operations that a concrete detector supplies. The single-image calls
 * wrap their arguments in spans of length one, run the batch call and read entry 0 of the batch
 * that comes back. Redetection from lists first copies them into a batch, then passes it to the
 * overload that derived classes implement. The comparer setters only change a pointer in a shared
 * context, which later detections read.
 */
#include "Detector/Detector.h"

#include <tolm/Log.h>

#include "Detector/FaceDetectionBatch.h"
#include "SDK/ExceptionHandler.h"

namespace tolm_internal {

using tolm::TOLMError;

Detector::Detector()
    : validation_("FaceDetValidation", 0, 0),
      comparers_(std::make_shared<DetectorComparerContext>()) {}

tolm::ResultValue<TOLMError, tolm::Face> Detector::detectOne(const tolm::Image& image,
                                                             const tolm::Rect& rect,
                                                             tolm::DetectionType type) {
    const tolm::Result<TOLMError> valid = validateOne(image, rect);
    // This check runs whatever validationEnabled_ says; a rejected image or rectangle never
    // reaches detect.
    if (valid.isError()) return {valid.getError(), tolm::Face()};
    auto detected = detect(tolm::Span<const tolm::Image>(&image, 1),
                           tolm::Span<const tolm::Rect>(&rect, 1), 1, type);
    if (detected.isError()) return {detected.getError(), tolm::Face()};
    // The size counts images, not faces, so getFace must itself cope with an empty list for image
    // 0.
    if (detected.value && detected.value->getSize() > 0)
        return {TOLMError::Ok, detected.value->getFace(image, 0, 0)};
    // Finding nothing is not an error: the caller gets Ok with a default face.
    return {TOLMError::Ok, tolm::Face()};
}

tolm::ResultValue<TOLMError, tolm::IFaceDetectionBatchPtr> Detector::redetect(
    tolm::Span<const tolm::Image> images, tolm::Span<tolm::Span<const tolm::Detection>> detections,
    tolm::DetectionType type) {
    try {
        if (validationEnabled_) {
            const tolm::Result<TOLMError> valid = validate(images, detections, {});
            if (valid.isError()) return valid.getError();
        }
        // The new batch holds copies of the detections and no landmarks, so the caller's lists are
        // not needed through it.
        tolm::IFaceDetectionBatchPtr batch = FaceDetectionBatch::create(detections);
        return redetect(images, batch, type);
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::Internal;
    }
}

tolm::ResultValue<TOLMError, tolm::Face> Detector::redetectOne(const tolm::Image& image,
                                                               const tolm::Detection& detection,
                                                               tolm::DetectionType type) {
    tolm::Span<const tolm::Detection> list(&detection, 1);
    auto redetected = redetect(tolm::Span<const tolm::Image>(&image, 1),
                               tolm::Span<tolm::Span<const tolm::Detection>>(&list, 1), type);
    // A successful code without a batch becomes Internal, since there is no entry to read a face
    // from.
    if (redetected.isError() || !redetected.value)
        return {redetected.isError() ? redetected.getError() : TOLMError::Internal, tolm::Face()};
    return {TOLMError::Ok, redetected.value->getFace(image, 0, 0)};
}

void Detector::setDetectionComparer(tolm::DetectionComparerType type) {
    switch (type) {
        case tolm::DetectionComparerType::NoComparer:
            comparers_->current = nullptr;
            return;
        case tolm::DetectionComparerType::CenterComparer:
            comparers_->current = &comparers_->center;
            return;
        case tolm::DetectionComparerType::CenterAndScoreComparer:
            comparers_->current = &comparers_->centerAndScore;
            return;
        case tolm::DetectionComparerType::SizeComparer:
            comparers_->current = &comparers_->size;
            return;
    }
    // Reached only for a value outside the cases above; the comparer chosen earlier stays in
    // force.
    tolm::log::error("[Detector] Unsupported type of detection comparer: %i",
                     static_cast<int>(type));
}

// Only the pointer is kept, so the comparer must outlive its use here; null has the same effect as
// NoComparer.
void Detector::setCustomDetectionComparer(const tolm::IDetectionComparer* comparer) {
    comparers_->current = comparer;
}

}  // namespace tolm_internal
