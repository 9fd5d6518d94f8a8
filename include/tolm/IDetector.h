#pragma once

#include <orix/Future.h>
#include <tolm/Detection.h>
#include <tolm/DetectorTypes.h>
#include <tolm/Face.h>
#include <tolm/IDetectionComparer.h>
#include <tolm/IFaceDetectionBatch.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// The face detector. Images must be valid R8G8B8 images in host memory;
// every region of interest must be non-empty and lie inside its image.
// Detections come back in full-image coordinates; landmarks are relative to
// the top-left corner of their detection and never negative for 5 points.
// With both landmark sets asked for, the 5 points are derived from the 68.
//
// Failures are reported as codes only; `detect` and `redetect` then return
// no batch. Made by the engine's createDetector.
//
// Thread safety: detections, redetections and validations may run on several
// threads at once. The comparer setters must not run while another thread
// detects.
struct IDetector : IRefCounted {
    // One entry per image, in input order, with at most
    // `detectionPerImageNum` detections each (a cap, not a target), ranked by
    // the current comparer before the cap is applied. `rects` holds one region
    // per image.
    virtual ResultValue<TOLMError, IFaceDetectionBatchPtr> detect(Span<const Image> images,
                                                                  Span<const Rect> rects,
                                                                  uint32_t detectionPerImageNum,
                                                                  DetectionType type) = 0;
    // `detect` with a cap of 1: the kept face, or a Face with the image and a
    // zero detection when there is none.
    virtual ResultValue<TOLMError, Face> detectOne(const Image& image, const Rect& rect,
                                                   DetectionType type) = 0;
    // Refines the faces of `batch` (entry i belongs to image i) in new frames:
    // detection j of image i is the refined box of input detection j, or a
    // zero Detection when the face is no longer found there. A zero detection
    // is not redetected again: it gives InvalidDetection.
    virtual ResultValue<TOLMError, IFaceDetectionBatchPtr> redetect(Span<const Image> images,
                                                                    IFaceDetectionBatchPtr batch,
                                                                    DetectionType type) = 0;
    // As above, from one list of detections per image.
    virtual ResultValue<TOLMError, IFaceDetectionBatchPtr> redetect(
        Span<const Image> images, Span<Span<const Detection>> detections, DetectionType type) = 0;
    virtual ResultValue<TOLMError, Face> redetectOne(const Image& image, const Detection& detection,
                                                     DetectionType type) = 0;
    // The order `detect` ranks detections in; stays until changed. An unknown
    // value is logged and changes nothing.
    virtual void setDetectionComparer(DetectionComparerType type) = 0;
    // A caller's comparer, borrowed: keep it alive while the detector may use
    // it. Null returns to the detector's own order.
    virtual void setCustomDetectionComparer(const IDetectionComparer* comparer) = 0;
    // Checks without detecting. With non-empty error spans one code per item
    // is written and every item examined; with empty ones the check stops at
    // the first failure.
    virtual Result<TOLMError> validate(Span<const Image> images,
                                       Span<Span<const Detection>> detections,
                                       Span<Span<Result<TOLMError>>> errors) const = 0;
    virtual Result<TOLMError> validate(Span<const Image> images, Span<const Rect> rects,
                                       uint32_t detectionPerImageNum,
                                       Span<Result<TOLMError>> errors) const = 0;
    virtual Result<TOLMError> validate(Span<const Image> images, IFaceDetectionBatchPtr batch,
                                       Span<Result<TOLMError>> errors) const = 0;
    // Not implemented: both throw tolm::Exception with NotImplemented.
    virtual orix::future<ResultValue<TOLMError, IFaceDetectionBatchPtr>> detectAsync(
        Span<const Image> images, Span<const Rect> rects, uint32_t detectionPerImageNum,
        DetectionType type) const = 0;
    virtual orix::future<ResultValue<TOLMError, IFaceDetectionBatchPtr>> redetectAsync(
        Span<const Image> images, IFaceDetectionBatchPtr batch, DetectionType type) const = 0;
    virtual ~IDetector() = default;
};

using IDetectorPtr = Ref<IDetector>;

}  // namespace tolm
