#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Whether a detected face is covered by something.
struct OverlapEstimation {
    float value = 0.0f;       // the network's score for the face
    bool overlapped = false;  // `value` strictly above the overlap threshold
};

// Rates the overlap of one face given as an R8G8B8 image of any size with
// its detection. Immutable; any thread may call it at once.
struct IOverlapEstimator : IRefCounted {
    // The image's or detection's own code (InvalidImage, InvalidImageFormat,
    // InvalidDetection, InvalidRect) when it fails its check; Internal for a
    // runtime failure, or for a detection recorded on a larger image whose
    // rectangle does not fit this one. `out` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& image, const Detection& detection,
                                       OverlapEstimation& out) const = 0;

    virtual ~IOverlapEstimator() = default;
};

using IOverlapEstimatorPtr = Ref<IOverlapEstimator>;

}  // namespace tolm
