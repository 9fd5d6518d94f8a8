#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>

#include <cstdint>

namespace tolm {

// The built-in orders of the face detector's detections.
enum class DetectionComparerType : uint32_t {
    NoComparer = 0,              // keep the detector's own order
    CenterComparer = 1,          // closest to the image centre first
    CenterAndScoreComparer = 2,  // highest score first; near-certain faces by centre
    SizeComparer = 3,            // largest area first
};

// Orders the detections of one image for the face detector, which keeps the
// best ones first. Implemented by the library and by callers; not reference
// counted: the detector borrows a caller's comparer, and the caller keeps it
// alive while the detector may use it.
//
// `compare` must be a strict weak order (the detector ranks with a partial
// sort) and may be called from the detecting thread while the detector runs.
struct IDetectionComparer {
    // True when `a` must come before `b`. `image` is the image the detections
    // were found in; the detections are in the coordinates of the detector's
    // region of interest.
    virtual bool compare(const Image& image, const Detection& a, const Detection& b) const = 0;
    virtual ~IDetectionComparer() = default;
};

}  // namespace tolm
