#pragma once

#include <tolm/RefCounted.h>

namespace tolm {

// The engine hands this component out through its factory; the component's
// own operations are declared here with the component.
struct ILivenessIREstimator : IRefCounted {
    virtual ~ILivenessIREstimator() = default;
};

using ILivenessIREstimatorPtr = Ref<ILivenessIREstimator>;

}  // namespace tolm
