#pragma once

#include <tolm/Detection.h>
#include <tolm/Human.h>
#include <tolm/HumanLandmarks.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// The result of human detection and redetection: one entry per input image,
// each a list of body detections (best first for detection; one slot per
// input box, in input order, for redetection) and, when keypoints were asked
// for, a parallel list of keypoint sets (set j belongs to detection j).
// Detections and keypoints are in pixels of the image they were found in;
// the batch keeps no images.
//
// Filled once by the detector, then only read. The spans point into the
// batch and stay valid while it lives. Out-of-range indices give empty spans,
// a count of 0 or a Human with an all-zero detection and no keypoints, never
// an error.
//
// Thread safety: no lock; a batch may be read from several threads at once.
struct IHumanDetectionBatch : IRefCounted {
    // Number of entries (images).
    virtual uint32_t getSize() const = 0;
    // Number of detections of entry `imageIndex`.
    virtual uint32_t getSize(uint32_t imageIndex) const = 0;
    // Detection `detectionIndex` of entry `imageIndex` with its keypoints
    // when there are any, together with `image` (shared, not copied; nothing
    // checks that it is the image the detections came from).
    virtual Human getHuman(const Image& image, uint32_t imageIndex,
                           uint32_t detectionIndex) const = 0;
    virtual Span<const Detection> getDetections(uint32_t imageIndex) const = 0;
    // Empty when the batch was made without keypoints.
    virtual Span<const HumanLandmarks17> getLandmarks17(uint32_t imageIndex) const = 0;
    virtual ~IHumanDetectionBatch() = default;
};

using IHumanDetectionBatchPtr = Ref<IHumanDetectionBatch>;

}  // namespace tolm
