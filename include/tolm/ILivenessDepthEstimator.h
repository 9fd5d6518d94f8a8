#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Whether a depth map shows a live face.
struct DepthEstimation {
    float value = 0.0f;   // the network's score
    bool isReal = false;  // `value` strictly above the confidence threshold
};

// Scores liveness from 250x250 warped depth faces (one 16-bit channel of
// depth values in the sensor's units). Immutable; any thread may call it at
// once; each call runs the network on the caller's thread.
struct ILivenessDepthEstimator : IRefCounted {
    // `out` is {0, false} first and keeps it on every failure. The image's
    // own code (InvalidImage, InvalidImageFormat for anything but R16,
    // InvalidImageSize); InvalidInput when the face centre holds no depth or
    // too few pixels are left around it; Internal for any runtime failure.
    virtual Result<TOLMError> estimate(const Image& image, DepthEstimation& out) const = 0;

    virtual ~ILivenessDepthEstimator() = default;
};

using ILivenessDepthEstimatorPtr = Ref<ILivenessDepthEstimator>;

}  // namespace tolm
