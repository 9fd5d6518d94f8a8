#pragma once

#include <tolm/RefCounted.h>

namespace tolm {

// The engine hands this component out through its factory; the component's
// own operations are declared here with the component.
struct ILivenessOneShotRGBEstimator : IRefCounted {
    virtual ~ILivenessOneShotRGBEstimator() = default;
};

using ILivenessOneShotRGBEstimatorPtr = Ref<ILivenessOneShotRGBEstimator>;

}  // namespace tolm
