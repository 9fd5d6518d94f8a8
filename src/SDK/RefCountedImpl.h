#pragma once

#include <tolm/RefCounted.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tolm_internal {

// Implementation of the seven counting operations shared by every public
// object. The two counts sit in an 8-byte header in front of the object, in
// the same malloc'd block (strong count first, weak count second); the
// object starts 8 bytes into the block. Objects of this family must be made
// with `new` (the class-level allocation functions lay out the header): one
// on the stack or inside another object has no header, and its first release
// writes outside it. A concrete class therefore keeps its constructors
// private (protected when it is derived from) and hands its objects out
// through a static `create` returning a tolm::Ref, a ResultValue of one, or
// null; the first reference enters its handle through tolm::acquire.
template <typename I>
class RefCountedImpl : public I {
public:
    static constexpr size_t kHeaderSize = 8;

    int32_t retain() noexcept override {
        return strong().fetch_add(1, std::memory_order_relaxed) + 1;
    }
    int32_t retainLocked() noexcept override {
        int32_t c = strong().load(std::memory_order_relaxed);
        while (c != 0) {
            if (strong().compare_exchange_weak(c, c + 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed))
                return c + 1;
        }
        return 0;
    }
    int32_t release() noexcept override {
        const int32_t n = strong().fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) {
            // Complete-object destructor only: the block may outlive the object
            // while weak references remain.
            std::atomic<int32_t>* weakCount = &weak();
            void* block = blockOf(this);
            this->~RefCountedImpl();
            if (weakCount->fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) std::free(block);
        }
        return n;
    }
    int32_t getRefCount() const noexcept override {
        return strong().load(std::memory_order_relaxed);
    }
    int32_t retainWeak() noexcept override {
        return weak().fetch_add(1, std::memory_order_relaxed) + 1;
    }
    int32_t releaseWeak() noexcept override {
        void* block = blockOf(this);
        const int32_t n = weak().fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) std::free(block);
        return n;
    }
    int32_t getWeakRefCount() const noexcept override {
        return weak().load(std::memory_order_relaxed);
    }

    virtual ~RefCountedImpl() {
        // An object destroyed directly (deleting destructor) leaves both
        // counts at 0; after a normal release the strong count is already 0.
        if (getRefCount() != 0 && getWeakRefCount() != 0) {
            strong().fetch_sub(1, std::memory_order_acq_rel);
            weak().fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    // One block for header and object; both counts start at 0 and the
    // constructor raises each to 1.
    static void* operator new(size_t size) {
        void* block = std::malloc(size + kHeaderSize);
        if (!block) throw std::bad_alloc();
        new (block) std::atomic<int32_t>(0);
        new (static_cast<char*>(block) + 4) std::atomic<int32_t>(0);
        return static_cast<char*>(block) + kHeaderSize;
    }
    static void* operator new(size_t size, const std::nothrow_t&) noexcept {
        void* block = std::malloc(size + kHeaderSize);
        if (!block) return nullptr;
        new (block) std::atomic<int32_t>(0);
        new (static_cast<char*>(block) + 4) std::atomic<int32_t>(0);
        return static_cast<char*>(block) + kHeaderSize;
    }
    static void operator delete(void* object) noexcept {
        if (object) std::free(static_cast<char*>(object) - kHeaderSize);
    }
    static void operator delete(void* object, const std::nothrow_t&) noexcept {
        operator delete(object);
    }

    // Raises both counts from 0 to 1: the creator owns the first strong
    // reference. Public, so that RefCountedImpl<tolm::IRefCounted> (not
    // abstract) can be made directly.
    RefCountedImpl() noexcept {
        strong().fetch_add(1, std::memory_order_relaxed);
        weak().fetch_add(1, std::memory_order_relaxed);
    }
    RefCountedImpl(const RefCountedImpl&) = delete;
    RefCountedImpl& operator=(const RefCountedImpl&) = delete;

protected:
    static void* blockOf(const void* object) noexcept {
        return const_cast<char*>(static_cast<const char*>(object) - kHeaderSize);
    }
    std::atomic<int32_t>& strong() const noexcept {
        return *reinterpret_cast<std::atomic<int32_t>*>(blockOf(static_cast<const I*>(this)));
    }
    std::atomic<int32_t>& weak() const noexcept {
        return *reinterpret_cast<std::atomic<int32_t>*>(
            static_cast<char*>(blockOf(static_cast<const I*>(this))) + 4);
    }
};

// The layer every public object's implementation derives from; adds nothing.
template <typename I>
class PublicObjectImpl : public RefCountedImpl<I> {};

// Reference counting for objects that their parent takes back when the last
// reference goes (descriptors and batches, whose parent is the descriptor
// factory). The object holds a weak reference to its parent (null allowed).
// Unlike RefCountedImpl, the object is not destroyed when the strong count
// reaches 0 while weak references remain: when the weak count reaches 0 it
// is recycled, that is handed to the parent's `recycle(I*)` when the parent
// is still alive, or else destroyed and freed here.
//
// `Parent` provides the IRefCounted operations and `recycle(I*)`, which
// destroys the object and frees its block; an exception from it ends the
// process.
template <typename I, typename Parent>
class ManagedRefCountedImpl : public RefCountedImpl<I> {
public:
    int32_t release() noexcept override {
        const int32_t n = this->strong().fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0 && this->weak().fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) recycle();
        return n;
    }
    int32_t releaseWeak() noexcept override {
        const int32_t n = this->weak().fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) recycle();
        return n;
    }

    // Hands the object to a live parent, or destroys and frees it.
    void recycle() noexcept {
        Parent* parent = parent_;
        if (parent && parent->getRefCount() != 0 && parent->retainLocked() > 0) {
            // The parent is alive and locked by one strong reference.
            parent->releaseWeak();
            parent_ = nullptr;
            parent->recycle(static_cast<I*>(this));
            parent->release();
            return;
        }
        void* block = RefCountedImpl<I>::blockOf(static_cast<I*>(this));
        this->~ManagedRefCountedImpl();
        std::free(block);
    }

    ~ManagedRefCountedImpl() override {
        if (parent_) {
            parent_->releaseWeak();
            parent_ = nullptr;
        }
    }

    // Takes a weak reference on `parent` unless it is null.
    explicit ManagedRefCountedImpl(Parent* parent) noexcept : parent_(parent) {
        if (parent_) parent_->retainWeak();
    }

protected:
    Parent* parent_;
};

// The layer a managed public object's implementation derives from; supplies
// the interface's getParentObject.
template <typename I, typename Parent>
class ManagedPublicObjectImpl : public ManagedRefCountedImpl<I, Parent> {
public:
    // The parent with one strong reference that the caller owns and must
    // release, or null when there is none or it no longer lives.
    tolm::IRefCounted* getParentObject() const noexcept override {
        Parent* parent = this->parent_;
        if (!parent || parent->getRefCount() == 0 || parent->retainLocked() <= 0) return nullptr;
        parent->retain();
        parent->release();
        return parent;
    }

    explicit ManagedPublicObjectImpl(Parent* parent) noexcept
        : ManagedRefCountedImpl<I, Parent>(parent) {}
};

}  // namespace tolm_internal
