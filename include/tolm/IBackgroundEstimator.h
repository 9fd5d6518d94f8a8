#pragma once

#include <tolm/RefCounted.h>

namespace tolm {

// The engine hands this component out through its factory; the component's
// own operations are declared here with the component.
struct IBackgroundEstimator : IRefCounted {
    virtual ~IBackgroundEstimator() = default;
};

using IBackgroundEstimatorPtr = Ref<IBackgroundEstimator>;

}  // namespace tolm
