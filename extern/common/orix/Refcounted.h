#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>

// Intrusive reference counting of the support library: the shared states of
// futures and the bundles carried by continuations. This is not the public
// tolm::Ref counting; it is a 32-bit count changed under a one-byte spin flag,
// held for a single increment or decrement.
//
// Thread safety: references may be taken and dropped from any thread; the
// thread that drops the last one destroys the object.
namespace orix {

class Refcounted {
public:
    Refcounted() noexcept = default;
    Refcounted(const Refcounted&) = delete;
    Refcounted& operator=(const Refcounted&) = delete;
    virtual ~Refcounted() = default;

    // Number of handles holding the object; read and changed only while
    // `lockFlag` is held. 0 until the first handle takes the object.
    int32_t refCount = 0;
    // Test-and-set spin lock guarding `refCount` (bit 0 set: held).
    std::atomic<uint8_t> lockFlag{0};

    void lockCount() noexcept {
        while (lockFlag.exchange(1, std::memory_order_acquire) & 1u) {
            while (lockFlag.load(std::memory_order_relaxed) & 1u) cpuRelax();
        }
    }
    void unlockCount() noexcept { lockFlag.store(0, std::memory_order_release); }

    // The count as seen under the lock (for diagnostics and tests).
    int32_t useCount() noexcept {
        lockCount();
        const int32_t n = refCount;
        unlockCount();
        return n;
    }

private:
    static void cpuRelax() noexcept {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        __asm__ __volatile__("yield");
#else
        std::this_thread::yield();
#endif
    }
};

}  // namespace orix

// Takes one reference to `object` (not null).
template <typename T>
void intrusiveIncRef(T* object) noexcept {
    orix::Refcounted* base = object;
    base->lockCount();
    ++base->refCount;
    base->unlockCount();
}

// Drops one reference; the caller that drops the last one destroys the object
// and frees its memory, after the spin flag has been released. Null does
// nothing.
template <typename T>
void intrusiveDecRef(T* object) noexcept {
    if (!object) return;
    orix::Refcounted* base = object;
    base->lockCount();
    const int32_t before = base->refCount--;
    base->unlockCount();
    if (before == 1) delete object;
}

namespace orix {

// Handle over a Refcounted object, or null. Copy takes a reference, move
// transfers it, destruction and reset drop it.
template <typename T>
class IntrusivePtr {
public:
    using element_type = T;

    constexpr IntrusivePtr() noexcept = default;
    constexpr IntrusivePtr(std::nullptr_t) noexcept {}
    explicit IntrusivePtr(T* object) noexcept : object_(object) {
        if (object_) intrusiveIncRef(object_);
    }
    IntrusivePtr(const IntrusivePtr& other) noexcept : IntrusivePtr(other.object_) {}
    IntrusivePtr(IntrusivePtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    IntrusivePtr(const IntrusivePtr<U>& other) noexcept : IntrusivePtr(other.get()) {}
    ~IntrusivePtr() { intrusiveDecRef(object_); }

    IntrusivePtr& operator=(const IntrusivePtr& other) noexcept {
        // Take the new reference before dropping the old: safe on self-assignment.
        if (other.object_) intrusiveIncRef(other.object_);
        T* old = std::exchange(object_, other.object_);
        intrusiveDecRef(old);
        return *this;
    }
    IntrusivePtr& operator=(IntrusivePtr&& other) noexcept {
        if (this != &other)
            intrusiveDecRef(std::exchange(object_, std::exchange(other.object_, nullptr)));
        return *this;
    }
    IntrusivePtr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    void reset() noexcept { intrusiveDecRef(std::exchange(object_, nullptr)); }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    friend bool operator==(const IntrusivePtr& a, const IntrusivePtr& b) noexcept {
        return a.object_ == b.object_;
    }
    friend bool operator!=(const IntrusivePtr& a, const IntrusivePtr& b) noexcept {
        return a.object_ != b.object_;
    }

private:
    T* object_ = nullptr;
};

// Allocates a T and returns the first handle to it (count 1).
template <typename T, typename... Args>
IntrusivePtr<T> make_intrusive(Args&&... args) {
    return IntrusivePtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace orix
