#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/Landmarks.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Whether one face is live, from a phone network (two wide crops), a replay
// network (the centre of the aligned warp) and a flying-faces network.
struct LivenessFPREstimation {
    float replayScore = 0.0f;       // the replay network's second value
    float phoneScore = 0.0f;        // the mean of the phone network's two crops
    float flyingFacesScore = 0.0f;  // the flying-faces network's value
    float score = 0.0f;             // the mean of the three
    bool isReal = false;            // `score` strictly above the real threshold
};

// Judges one face in an R8G8B8 image of any size from its detection and five
// landmarks. For the replay network the caller may ask for the warp to pass
// through a JPEG encode and decode; the estimator keeps that compressed warp
// and reuses it for every later call that asks for it, whatever the face,
// until it is cleared or replaced: the replay network then sees the stored
// warp, not the current face. Every operation may be called from any thread
// at once; the stored warp is read and replaced under a lock.
struct ILivenessFPREstimator : IRefCounted {
    // InvalidImage, InvalidImageFormat, InvalidDetection, the warper's code,
    // InvalidTransformation, Internal for runtime failures (a failed network
    // stops the call before the next one runs) and results of another size.
    // `out` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& image, const Detection& detection,
                                       const Landmarks5& landmarks, bool useCompressedWarp,
                                       LivenessFPREstimation& out) const = 0;
    // A copy sharing the stored compressed warp's pixels; empty when none.
    virtual Image getCompressedWarp() const = 0;
    // The stored compressed warp shares `warp`'s pixels from now on; neither
    // size nor format is checked (a warp too small for the replay window
    // makes later compressed estimates fail with Internal).
    virtual void setCompressedWarp(const Image& warp) const = 0;
    // Releases the stored compressed warp; the next compressed estimate makes
    // a new one.
    virtual void clearCompessedWarp() const = 0;

    virtual ~ILivenessFPREstimator() = default;
};

using ILivenessFPREstimatorPtr = Ref<ILivenessFPREstimator>;

}  // namespace tolm
