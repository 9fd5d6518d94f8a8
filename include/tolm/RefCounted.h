#pragma once

#include <tolm/Defines.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace tolm {

// Root of every public object interface. The counts live in an 8-byte header
// allocated in front of the object: a strong count and a weak count, both
// signed 32-bit atomics starting at 1. The object is destroyed when the
// strong count reaches 0 and its memory is freed when the weak count reaches
// 0. No virtual destructor here: the implementation base declares it after
// the interface's own operations.
//
// Thread safety: any thread may retain and release any object.
struct IRefCounted {
    // Adds one strong reference; returns the new strong count.
    virtual int32_t retain() noexcept = 0;
    // Adds one strong reference only when the strong count is not 0 (promotes
    // a weak reference); returns the new count, or 0 when nothing changed.
    virtual int32_t retainLocked() noexcept = 0;
    // Drops one strong reference; at 0 the object is destroyed.
    virtual int32_t release() noexcept = 0;
    virtual int32_t getRefCount() const noexcept = 0;
    virtual int32_t retainWeak() noexcept = 0;
    // Drops one weak unit; at 0 the memory block is freed.
    virtual int32_t releaseWeak() noexcept = 0;
    virtual int32_t getWeakRefCount() const noexcept = 0;
};

template <typename T>
class Ref;
template <typename T>
Ref<T> acquire(T* object) noexcept;

// Intrusive handle: made from a raw pointer or copied it retains; destroyed
// it releases. A newly created object's first reference enters its first
// handle through tolm::acquire, the one way to adopt a reference without a
// retain; no operation hands a reference back out as a raw pointer.
template <typename T>
class Ref {
public:
    using element_type = T;

    constexpr Ref() noexcept = default;
    constexpr Ref(std::nullptr_t) noexcept {}
    explicit Ref(T* object) noexcept : object_(object) {
        if (object_) object_->retain();
    }
    Ref(const Ref& other) noexcept : Ref(other.object_) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(const Ref<U>& other) noexcept : Ref(static_cast<T*>(other.get())) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(Ref<U>&& other) noexcept : object_(other.detach()) {}
    ~Ref() { reset(); }

    Ref& operator=(const Ref& other) noexcept {
        assign(other.object_);
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(object_, std::exchange(other.object_, nullptr));
            if (old) old->release();
        }
        return *this;
    }
    Ref& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    // Makes this handle point to `object`, retaining it; nothing happens when
    // it already does.
    void assign(T* object) noexcept {
        if (object_ == object) return;
        T* old = object_;
        object_ = object;
        if (object_) object_->retain();
        if (old) old->release();
    }
    void reset() noexcept {
        if (T* old = std::exchange(object_, nullptr)) old->release();
    }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    bool isNull() const noexcept { return object_ == nullptr; }

    friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.object_ == b.object_; }
    friend bool operator!=(const Ref& a, const Ref& b) noexcept { return a.object_ != b.object_; }
    friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return !a.object_; }
    friend bool operator!=(const Ref& a, std::nullptr_t) noexcept { return a.object_ != nullptr; }

private:
    template <typename U>
    friend class Ref;
    friend Ref acquire<T>(T* object) noexcept;

    struct Adopt {};
    Ref(T* object, Adopt) noexcept : object_(object) {}
    // Gives up the pointer without releasing it (moves between handles).
    T* detach() noexcept { return std::exchange(object_, nullptr); }

    T* object_ = nullptr;
};

// Adopts a reference the caller owns without a retain: the first reference
// of a newly created object, or one an interface operation returned as a raw
// pointer with a reference for the caller (such as getParentObject).
template <typename T>
Ref<T> acquire(T* object) noexcept {
    return Ref<T>(object, typename Ref<T>::Adopt{});
}

// Casts between handles of related interfaces, retaining the result.
template <typename T, typename U>
Ref<T> staticRefCast(const Ref<U>& ref) noexcept {
    return Ref<T>(static_cast<T*>(ref.get()));
}

using IRefCountedPtr = Ref<IRefCounted>;

}  // namespace tolm
