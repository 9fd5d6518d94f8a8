#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Two independent liveness scores for a face detection in a whole R8G8B8
// image: one from the edge map of the enlarged head region, one from the
// colour region below the face. Each comes from its own network, run on the
// caller's thread, and is returned as it is; the caller decides what it
// means. Immutable; any thread may call any operation at once.
struct IHeadAndShouldersLivenessEstimator : IRefCounted {
    // The head score. The item's own code (InvalidDetection, InvalidImage,
    // InvalidImageFormat, InvalidRect); Internal for any runtime failure or
    // a head region that cannot be cut. The value is 0 with every error.
    virtual ResultValue<TOLMError, float> estimateHeadLiveness(const Image& image,
                                                               const Detection& detection) const = 0;
    // The shoulders score: as the head score, and InvalidRect when fewer than
    // ten rows lie below the face.
    virtual ResultValue<TOLMError, float> estimateShouldersLiveness(
        const Image& image, const Detection& detection) const = 0;

    virtual ~IHeadAndShouldersLivenessEstimator() = default;
};

using IHeadAndShouldersLivenessEstimatorPtr = Ref<IHeadAndShouldersLivenessEstimator>;

}  // namespace tolm
