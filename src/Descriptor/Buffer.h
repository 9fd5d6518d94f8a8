#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace tolm_internal {

// Allocator whose blocks start on a multiple of `Alignment` bytes, so that
// descriptor bytes can be read with aligned vector loads.
template <typename T, size_t Alignment = 32>
class AlignedAllocator {
public:
    static_assert((Alignment & (Alignment - 1)) == 0, "alignment must be a power of two");
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept {}

    T* allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(Alignment)));
    }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t(Alignment)); }

    template <typename U>
    bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const AlignedAllocator<U, Alignment>&) const noexcept {
        return false;
    }
};

using AlignedBytes = std::vector<uint8_t, AlignedAllocator<uint8_t, 32>>;

// Shared byte storage of descriptors and descriptor batches: a shared handle
// to one 32-byte aligned byte vector and a byte offset into it. Several
// descriptors and a batch may share one vector; it is freed with its last
// sharer. The vector's size never changes after allocation.
struct Buffer {
    std::shared_ptr<AlignedBytes> storage;
    uint32_t offset = 0;

    // A new zero-filled vector of `size` bytes at offset 0. Throws
    // std::bad_alloc when it cannot be allocated.
    static Buffer allocate(size_t size) {
        return Buffer{std::make_shared<AlignedBytes>(size, uint8_t{0}), 0};
    }
    // Whether `length` bytes fit behind the offset.
    bool holds(uint64_t length) const noexcept {
        return storage && uint64_t{offset} + length <= storage->size();
    }
    uint8_t* data() const noexcept { return storage->data() + offset; }
};

}  // namespace tolm_internal
