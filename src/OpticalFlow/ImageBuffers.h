#pragma once

// Pixel buffers of the flow computation. A flow call allocates and releases
// the same few dozen buffer sizes at every level and in every call; fresh
// memory from the system costs a page fault per page, so each thread keeps
// the buffers it released lately (at most kMaxEntries of them and kMaxBytes
// in all) and hands one of the same size out again. Buffers are arrays made
// with new T[] and may be released on any thread; a thread's cache is freed
// when the thread ends.

#include <cstddef>
#include <new>

namespace ImageBuffers {

constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxBytes = size_t(16) << 20;

// An uninitialised array of `count` elements (nullptr for 0).
template <class T>
T* acquire(size_t count);

// Gives back an array of `count` elements from acquire or new T[] (nullptr
// is ignored).
template <class T>
void release(T* data, size_t count);

// A standard allocator over acquire and release.
template <class T>
struct CachedAllocator {
    using value_type = T;
    CachedAllocator() = default;
    template <class U>
    CachedAllocator(const CachedAllocator<U>&) {}
    T* allocate(size_t n) { return acquire<T>(n); }
    void deallocate(T* p, size_t n) { release<T>(p, n); }
    template <class U>
    bool operator==(const CachedAllocator<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const CachedAllocator<U>&) const {
        return false;
    }
};

}  // namespace ImageBuffers
