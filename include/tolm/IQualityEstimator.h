#pragma once

#include <tolm/RefCounted.h>

namespace tolm {

// The engine hands this component out through its factory; the component's
// own operations are declared here with the component.
struct IQualityEstimator : IRefCounted {
    virtual ~IQualityEstimator() = default;
};

using IQualityEstimatorPtr = Ref<IQualityEstimator>;

}  // namespace tolm
