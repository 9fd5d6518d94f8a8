#pragma once

#include <tolm/EyeCropper.h>
#include <tolm/Image.h>
#include <tolm/Landmarks.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// Eye state and eye landmarks of one 250x250 warped face. The warper's unwarp
// maps a whole record to source-image coordinates (states copied, all four
// landmark sets transformed).
struct EyesEstimation {
    struct SingleEye {
        // 0, 1 or 2: the index of the largest of the three eye-state scores
        // of the network that decided it (ties go to the lower index).
        uint8_t state = 0;
        // Eye landmarks in the coordinates of the image that was estimated.
        Landmarks<32> landmarks32;
        Landmarks<6> landmarks6;
    };

    SingleEye leftEye;   // the eye of EyesRects::leftEye
    SingleEye rightEye;  // the eye of EyesRects::rightEye
};

static_assert(sizeof(EyesEstimation::SingleEye) == 4 + 32 * 8 + 6 * 8,
              "eye record: state byte, padding to the float points, 38 points");

// Eye states and eye landmarks of 250x250 warped faces (R8G8B8 for a
// visible-light estimator, IR_X8X8X8 for an infrared one) from a pair of eye
// rectangles per face, as the eye cropper makes them. All eyes of a call go
// through each network in one batch, on the caller's thread.
struct IEyeEstimator : IRefCounted {
    // One face: the item's own code (the image's, or InvalidRect for an eye
    // rectangle that is empty or leaves the image), InvalidRect for a crop
    // that comes out empty, or Internal.
    virtual Result<TOLMError> estimate(const Image& warp, const EyeCropper::EyesRects& eyes,
                                       EyesEstimation& out) const = 0;
    // A batch: InvalidSpanSize for an empty image span or a rectangle or
    // output span of another size, ValidationFailed at the first bad item,
    // then as the single form. When the state re-estimation fails, the
    // records keep what the first network wrote.
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<const EyeCropper::EyesRects> eyes,
                                       Span<EyesEstimation> out) const = 0;
    // Each item's code into `errors` (empty, or as long as `warps`); Ok or
    // ValidationFailed. Without errors the first bad item ends the check.
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<const EyeCropper::EyesRects> eyes,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IEyeEstimator() = default;
};

using IEyeEstimatorPtr = Ref<IEyeEstimator>;

}  // namespace tolm
