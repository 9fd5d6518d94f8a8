#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// Whether the face in a frame is a live person, judged against the
// background accumulated from earlier frames.
struct LivenessRGBMEstimation {
    float score = 0.0f;   // the liveness network's three outputs weighed by the coefficients
    bool isReal = false;  // `score` strictly above the threshold (a NaN score is not real)
};

// Judges a face in an R8G8B8 frame against a background that the caller
// accumulates with `update`. The estimator keeps no accumulation state: the
// background belongs to the caller, who must not update one background on
// one thread while another thread passes it to either operation. Otherwise
// any thread may call any operation at once.
struct ILivenessRGBMEstimator : IRefCounted {
    // Folds `frame`, number `frameNumber` of a sequence, into `background`.
    // With no background yet and frame number 0 the background becomes the
    // frame (sharing its pixels). With a background, the frame enters with
    // weight 1 / n while n is below the background count, else 1 / count;
    // frame number 0 counts as 1 (the background becomes a copy of the
    // frame). The result is a new image replacing `background`; the frame's
    // pixels, and any the old background shared, are never written.
    // InvalidImage for an invalid frame or, with a frame number other than 0,
    // an invalid background; Internal when frame and background differ in
    // size or layout. `background` is unchanged on every failure.
    virtual Result<TOLMError> update(const Image& frame, uint32_t frameNumber,
                                     Image& background) const = 0;
    // The face of `detection` in `frame` against `background`: InvalidImage,
    // InvalidImageFormat (a frame not R8G8B8), InvalidDetection, InvalidRect
    // (a detection outside the image size recorded in it), Internal for
    // runtime failures and results the networks should not give. `out` is
    // written on Ok only.
    virtual Result<TOLMError> estimate(const Image& frame, const Detection& detection,
                                       const Image& background,
                                       LivenessRGBMEstimation& out) const = 0;

    virtual ~ILivenessRGBMEstimator() = default;
};

using ILivenessRGBMEstimatorPtr = Ref<ILivenessRGBMEstimator>;

}  // namespace tolm
