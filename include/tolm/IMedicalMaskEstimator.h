#pragma once

#include <tolm/RefCounted.h>

namespace tolm {

// The engine hands this component out through its factory; the component's
// own operations are declared here with the component.
struct IMedicalMaskEstimator : IRefCounted {
    virtual ~IMedicalMaskEstimator() = default;
};

using IMedicalMaskEstimatorPtr = Ref<IMedicalMaskEstimator>;

}  // namespace tolm
