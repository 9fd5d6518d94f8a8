#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// The protective-equipment scores of one detected region: group k holds the
// first three values of network output k, in buffer order. Their meaning
// belongs to the model.
struct PPEEstimation {
    float scores[4][3] = {};
};

// Scores the protective equipment of a region of an R8G8B8 image of any
// size: the detection, clipped to its recorded image size and then to the
// image, is stretched to 128 wide by 256 high. One network run per call on
// the caller's thread. Immutable; any thread may call at once.
struct IPPEEstimator : IRefCounted {
    // The check's code (InvalidImage, InvalidImageFormat, InvalidDetection,
    // InvalidRect), or Internal for a runtime failure or a plan other than
    // four outputs of at least three values, each with all twelve scores 0.
    virtual ResultValue<TOLMError, PPEEstimation> estimate(const Image& image,
                                                           const Detection& detection) const = 0;

    virtual ~IPPEEstimator() = default;
};

using IPPEEstimatorPtr = Ref<IPPEEstimator>;

}  // namespace tolm
