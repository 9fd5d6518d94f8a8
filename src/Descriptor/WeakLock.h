#pragma once

#include <tolm/RefCounted.h>

namespace tolm_internal {

// Promotes a weak reference for one scope: holds one strong reference on
// `object` when it is still alive (strong count not 0 and retainLocked above
// 0), nothing otherwise. The object pointer itself must stay valid, which a
// weak unit held by the caller guarantees.
template <typename T>
class WeakLock {
public:
    explicit WeakLock(T* object) noexcept
        : object_(object && object->getRefCount() != 0 && object->retainLocked() > 0 ? object
                                                                                     : nullptr) {}
    ~WeakLock() {
        if (object_) object_->release();
    }
    WeakLock(const WeakLock&) = delete;
    WeakLock& operator=(const WeakLock&) = delete;

    explicit operator bool() const noexcept { return object_ != nullptr; }
    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }

private:
    T* object_;
};

}  // namespace tolm_internal
