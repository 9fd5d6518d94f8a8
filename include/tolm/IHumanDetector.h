#pragma once

#include <tolm/Detection.h>
#include <tolm/Human.h>
#include <tolm/IHumanDetectionBatch.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// Finds human bodies in regions of interest of R8G8B8 images, one region per
// image, with 17 body keypoints per body on request (bit 0 of `type`; no
// other bit is read), and finds known bodies again around their boxes.
//
// Results are detection batches (see IHumanDetectionBatch): per image the
// bodies, best first, in image pixels. Every operation is const and the
// detector keeps no per-call state, so any number of threads may use one
// detector at once.
struct IHumanDetector : IRefCounted {
    // At most `detectionPerImage` bodies inside region i of image i, for each
    // image. The inputs are checked first as `validate` does (no per-item
    // codes); a failure returns its code and no batch. Failures of the work
    // itself are Internal.
    virtual ResultValue<TOLMError, IHumanDetectionBatchPtr> detect(
        Span<const Image> images, Span<const Rect> rois, uint32_t detectionPerImage,
        HumanDetectionType type) const = 0;
    // The best body of one region: Ok with the image, the body and its
    // keypoints when asked for, or with an all-zero detection when the region
    // holds none. On failure the code and an empty Human.
    virtual ResultValue<TOLMError, Human> detectOne(const Image& image, const Rect& roi,
                                                    HumanDetectionType type) const = 0;

    // Redetection around known boxes: one result slot per input box.
    virtual ResultValue<TOLMError, Human> redetectOne(const Image& image,
                                                      const Detection& detection,
                                                      HumanDetectionType type) const = 0;
    virtual ResultValue<TOLMError, IHumanDetectionBatchPtr> redetect(
        Span<const Image> images, IHumanDetectionBatchPtr detections,
        HumanDetectionType type) const = 0;
    virtual ResultValue<TOLMError, IHumanDetectionBatchPtr> redetect(
        Span<const Image> images, Span<Span<const Detection>> detections,
        HumanDetectionType type) const = 0;

    // The checks of `detect`. `errors` is empty, or as long as `images` to
    // receive each item's code; any failing item makes the call
    // ValidationFailed (a single region too small for the network alone:
    // InvalidRect).
    virtual Result<TOLMError> validate(Span<const Image> images, Span<const Rect> rois,
                                       uint32_t detectionPerImage,
                                       Span<Result<TOLMError>> errors) const = 0;
    // The checks of the two redetect forms.
    virtual Result<TOLMError> validate(Span<const Image> images, IHumanDetectionBatchPtr detections,
                                       Span<Result<TOLMError>> errors) const = 0;
    virtual Result<TOLMError> validate(Span<const Image> images,
                                       Span<Span<const Detection>> detections,
                                       Span<Span<Result<TOLMError>>> errors) const = 0;

    virtual ~IHumanDetector() = default;
};

using IHumanDetectorPtr = Ref<IHumanDetector>;

}  // namespace tolm
