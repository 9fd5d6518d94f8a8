#pragma once

#include <tolm/ISerializableObject.h>

namespace tolm {

// A serialisable data object made by a parent object (descriptors and
// descriptor batches, whose parent is the engine's descriptor factory).
struct IDataStorageObject : ISerializableObject {
    // Empties the object; what stays is given by each object.
    virtual void clear() = 0;
    // The parent with one strong reference added for the caller, who must
    // release it; null once the parent no longer exists.
    virtual IRefCounted* getParentObject() const = 0;
};

}  // namespace tolm
