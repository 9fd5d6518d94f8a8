#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Judges liveness from motion: the optical flow from a 96x96 R8G8B8
// reference image of a face to each of a sequence of 96x96 R8G8B8 frames of
// it, judged by two networks over the whole sequence. Immutable; any thread
// may call at once.
struct ILivenessFlowEstimator : IRefCounted {
    // The mean of the two networks' mean scores over the frames, written to
    // `score` on Ok only. InvalidBufferSize for no frames; InvalidImage,
    // InvalidImageFormat, InvalidImageSize for the reference or the first
    // failing frame (frames are checked one by one, so the flows of the
    // frames before it have been computed); Internal for runtime failures
    // and results short of one value per frame.
    virtual Result<TOLMError> estimate(const Image& small, Span<const Image> frames,
                                       double& score) const = 0;

    virtual ~ILivenessFlowEstimator() = default;
};

using ILivenessFlowEstimatorPtr = Ref<ILivenessFlowEstimator>;

}  // namespace tolm
