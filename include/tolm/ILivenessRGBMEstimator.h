#pragma once

#include <tolm/RefCounted.h>

namespace tolm {

// The engine hands this component out through its factory; the component's
// own operations are declared here with the component.
struct ILivenessRGBMEstimator : IRefCounted {
    virtual ~ILivenessRGBMEstimator() = default;
};

using ILivenessRGBMEstimatorPtr = Ref<ILivenessRGBMEstimator>;

}  // namespace tolm
