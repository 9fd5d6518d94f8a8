#pragma once

#include <tolm/Image.h>
#include <tolm/Landmarks.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Whether each eye of a warped face shows the red-eye effect.
struct RedEyeEstimation {
    struct SingleEye {
        bool status = false;  // true when score > the estimator's threshold
        float score = 0.0f;   // the network's red-eye score of this eye
    };

    SingleEye leftEye;   // the eye of landmark point 0
    SingleEye rightEye;  // the eye of landmark point 1
};

// Red eye of 250x250 R8G8B8 warped faces from their five landmarks in warp
// coordinates. Each eye is cut where the eye cropper's 5-point form places
// it; both eyes of every face go through the network in one batch.
struct IRedEyeEstimator : IRefCounted {
    // One face: the image's own code, InvalidLandmarks5 for an eye that the
    // cropper cannot place strictly inside the image, or Internal.
    virtual Result<TOLMError> estimate(const Image& warp, const Landmarks5& landmarks,
                                       RedEyeEstimation& out) const = 0;
    // A batch: InvalidSpanSize for an empty image span or a landmark or
    // output span of another size; the codes of validate; Internal. Nothing
    // is written on an error.
    virtual Result<TOLMError> estimate(Span<const Image> warps, Span<const Landmarks5> landmarks,
                                       Span<RedEyeEstimation> out) const = 0;
    // The images, then each face's eye rectangles. `errors` is empty or as
    // long as `warps`; without it the eye check stops at the first failure.
    // Ok, the image check's code, InvalidLandmarks5 for a failing span of
    // one, or ValidationFailed.
    virtual Result<TOLMError> validate(Span<const Image> warps, Span<const Landmarks5> landmarks,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IRedEyeEstimator() = default;
};

using IRedEyeEstimatorPtr = Ref<IRedEyeEstimator>;

}  // namespace tolm
