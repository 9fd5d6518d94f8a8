#pragma once

#include <tolm/RefCounted.h>

#include <tolm/Landmarks.h>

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

// The engine hands this component out through its factory; the component's
// own operations are declared here with the component.
struct IEyeEstimator : IRefCounted {
    virtual ~IEyeEstimator() = default;
};

using IEyeEstimatorPtr = Ref<IEyeEstimator>;

}  // namespace tolm
