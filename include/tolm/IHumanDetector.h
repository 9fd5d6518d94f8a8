#pragma once

#include <tolm/Human.h>
#include <tolm/IHumanDetectionBatch.h>
#include <tolm/RefCounted.h>

namespace tolm {

// The engine hands this component out through its factory; the component's
// own operations are declared here with the component.
struct IHumanDetector : IRefCounted {
    virtual ~IHumanDetector() = default;
};

using IHumanDetectorPtr = Ref<IHumanDetector>;

}  // namespace tolm
