#pragma once

#include <tolm/Detection.h>
#include <tolm/Face.h>
#include <tolm/Image.h>
#include <tolm/Landmarks.h>
#include <tolm/RefCounted.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// The result of face detection: one entry per input image, each a list of
// detections with, when they were asked for, one 5-point and one 68-point
// landmark set per detection (element j of each belongs to detection j).
// Landmarks are relative to the top-left corner of their detection.
//
// Filled once by the detector, then only read. The spans point into the
// batch and stay valid while it lives. Out-of-range indices give empty spans,
// a count of 0 or a Face with a zero detection and no landmarks.
//
// Thread safety: no lock; a batch may be read from several threads at once.
struct IFaceDetectionBatch : IRefCounted {
    // Number of entries (images).
    virtual uint32_t getSize() const = 0;
    // Number of detections of entry `index`.
    virtual uint32_t getSize(uint32_t index) const = 0;
    // Detection `detectionIndex` of entry `index` with its landmarks, together
    // with `image` (shared, not copied; nothing checks that it is the image the
    // detections came from).
    virtual Face getFace(const Image& image, uint32_t index, uint32_t detectionIndex) const = 0;
    virtual Span<const Detection> getDetections(uint32_t index) const = 0;
    // Empty when the batch was made without 5-point landmarks.
    virtual Span<const Landmarks5> getLandmarks5(uint32_t index) const = 0;
    // Empty when the batch was made without 68-point landmarks.
    virtual Span<const Landmarks68> getLandmarks68(uint32_t index) const = 0;
    virtual ~IFaceDetectionBatch() = default;
};

using IFaceDetectionBatchPtr = Ref<IFaceDetectionBatch>;

}  // namespace tolm
