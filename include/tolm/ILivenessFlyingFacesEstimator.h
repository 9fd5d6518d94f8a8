#pragma once

#include <tolm/RefCounted.h>

namespace tolm {

// The engine hands this component out through its factory; the component's
// own operations are declared here with the component.
struct ILivenessFlyingFacesEstimator : IRefCounted {
    virtual ~ILivenessFlyingFacesEstimator() = default;
};

using ILivenessFlyingFacesEstimatorPtr = Ref<ILivenessFlyingFacesEstimator>;

}  // namespace tolm
