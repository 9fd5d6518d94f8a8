#pragma once

#include <orix/Future.h>
#include <tolm/Detection.h>
#include <tolm/IEyeEstimator.h>
#include <tolm/IGazeEstimator.h>
#include <tolm/Image.h>
#include <tolm/Landmarks.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <vector>

namespace tolm {

// The face-alignment transform made by IWarper::createTransformation: a scale,
// a rotation and a translation that carry a face's five points onto the
// warper's five-point template of a 250x250 frame. A failed
// createTransformation gives the all-zero value; every warper operation
// refuses a transformation whose isValid is false.
struct Transformation {
    // Centroid of the face's five points in image pixels, times `scale`.
    Vector2<float> centerP;
    // Rotation in degrees.
    float angleDeg = 0.0f;
    // Image pixels to warped-frame pixels.
    float scale = 0.0f;
    // The detection rectangle's x and y, each truncated toward zero.
    Vector2<int> detectionTopLeft;
    bool isValid = false;
};

// Aligns faces into 250x250 warped images and maps points between the image
// and the warped frame.
//
// Coordinates: the landmarks given to createTransformation and to the
// image-to-frame warp are relative to the detection's top-left corner, as the
// face detector delivers them; warped-frame points are in the 250x250 frame;
// unwarp of landmarks gives points relative to the detection's top-left
// corner again.
//
// Errors: the point, eye and gaze mappings give InvalidTransformation for a
// transformation that is not valid. The image warps give InvalidInput for
// empty or unequal spans, an invalid image or transformation, or an image
// that cannot be converted; InvalidTransformation when a window misses its
// image; InvalidSpanSize for an output span shorter than the inputs; Internal
// for anything else (an image outside host memory included). On failure the
// outputs are left as they were.
//
// Thread safety: a warper never changes after creation; any number of threads
// may use one at once.
struct IWarper : IRefCounted {
    // Fits the template to the face. The zero transformation (with an error
    // logged) when the five points coincide in x or in y, when their integer
    // parts have no spread, or when a value is not finite or too large for
    // pixel arithmetic.
    virtual Transformation createTransformation(const Detection& detection,
                                                const Landmarks5& landmarks) const = 0;

    // The 250x250 aligned face. R8G8B8, R16 and IR_X8X8X8 images are warped in
    // their own format; every other format gives an R8G8B8 warp. The input's
    // pixels are read, not copied: memory that an image wraps must stay valid
    // until the call returns. Runs on the inference runtime's host workers and
    // waits for them.
    virtual Result<TOLMError> warp(const Image& image, const Transformation& transformation,
                                   Image& out) const = 0;
    // One warp per image; `out` must hold at least as many images as the
    // inputs (InvalidSpanSize otherwise). `out` is written only when every
    // image succeeded.
    virtual Result<TOLMError> warp(Span<const Image> images,
                                   Span<const Transformation> transformations,
                                   Span<Image> out) const = 0;

    // Image to warped frame.
    virtual Result<TOLMError> warp(const Landmarks5& landmarks,
                                   const Transformation& transformation, Landmarks5& out) const = 0;
    virtual Result<TOLMError> warp(const Landmarks68& landmarks,
                                   const Transformation& transformation,
                                   Landmarks68& out) const = 0;

    // Warped frame to image: eye states are copied, the four eye landmark sets
    // mapped.
    virtual Result<TOLMError> unwarp(const EyesEstimation& eyes,
                                     const Transformation& transformation,
                                     EyesEstimation& out) const = 0;
    virtual Result<TOLMError> unwarp(const Landmarks5& landmarks,
                                     const Transformation& transformation,
                                     Landmarks5& out) const = 0;
    virtual Result<TOLMError> unwarp(const Landmarks68& landmarks,
                                     const Transformation& transformation,
                                     Landmarks68& out) const = 0;
    // Gaze angles measured on the warped face, turned into the image's frame.
    virtual Result<TOLMError> unwarp(const GazeEstimation& gaze,
                                     const Transformation& transformation,
                                     GazeEstimation& out) const = 0;

    // Asynchronous image warp: one host task of the inference runtime per
    // image. The inputs are checked on the calling thread, which throws
    // tolm::Exception(InvalidInput) for empty or unequal spans, an invalid
    // image or transformation, or a failed format conversion, and
    // std::runtime_error for an image outside host memory. The future holds
    // one warped image per input, or the first task failure
    // (tolm::Exception(InvalidTransformation) for a window outside the image);
    // it completes only once every task has ended, so memory that an input
    // wraps must stay valid until then.
    virtual orix::future<std::vector<Image>> warpAsync(
        Span<const Image> images, Span<const Transformation> transformations) const = 0;

    virtual ~IWarper() = default;
};

using IWarperPtr = Ref<IWarper>;

}  // namespace tolm
