/*
 * Takes a larger block from malloc and returns an aligned position inside it, keeping the block's
 * own address in the word below so that free and realloc can find it again. The plain variants
 * forward to the two offset functions, which share one position formula. Neither alignment nor
 * offset is stored, so realloc needs the same values again and tests them by recomputing the
 * position.
 */
#include "Image/AlignedMalloc.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The stored block address takes one pointer word (4 bytes on 32-bit targets).
constexpr uintptr_t kWord = sizeof(void*);

bool isPowerOfTwoOrZero(size_t alignment) { return (alignment & (alignment - 1)) == 0; }

size_t effectiveAlignment(size_t alignment) { return alignment < kWord ? kWord : alignment; }

// Position of the result inside `block` for this alignment and offset.
char* alignedPosition(void* block, size_t alignment, size_t offset) {
    // With 8-byte words, alignment 16, offset 0 and a block at 0x1000, raw is 0x1018 and the
    // result 0x1010. Masking takes off at most alignment - 1, so more than a word always remains
    // below the result.
    const uintptr_t raw = reinterpret_cast<uintptr_t>(block) + offset + alignment + kWord;
    return reinterpret_cast<char*>((raw & ~uintptr_t(alignment - 1)) - offset);
}

void** blockSlot(void* pointer) {
    // An offset that is no multiple of the word size leaves the result itself unaligned; rounding
    // down keeps the slot on a word boundary.
    return reinterpret_cast<void**>((reinterpret_cast<uintptr_t>(pointer) & ~(kWord - 1)) - kWord);
}

// size + alignment + word, or 0 when that overflows.
size_t blockSize(size_t size, size_t alignment) {
    const size_t extra = alignment + kWord;
    return size > SIZE_MAX - extra ? 0 : size + extra;
}

}  // namespace

void* __mingw_aligned_offset_malloc(size_t size, size_t alignment, size_t offset) {
    if (!isPowerOfTwoOrZero(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    if (size == 0) return nullptr;
    alignment = effectiveAlignment(alignment);
    const size_t total = blockSize(size, alignment);
    if (total == 0 || offset > SIZE_MAX - total) return nullptr;
    void* block = std::malloc(total);
    if (!block) return nullptr;
    char* result = alignedPosition(block, alignment, offset);
    *blockSlot(result) = block;
    return result;
}

void* __mingw_aligned_malloc(size_t size, size_t alignment) {
    return __mingw_aligned_offset_malloc(size, alignment, 0);
}

void* _aligned_malloc(size_t size, size_t alignment) {
    return __mingw_aligned_offset_malloc(size, alignment, 0);
}

void __mingw_aligned_free(void* pointer) {
    if (pointer) std::free(*blockSlot(pointer));
}

void _aligned_free(void* pointer) { __mingw_aligned_free(pointer); }

void* __mingw_aligned_offset_realloc(void* pointer, size_t size, size_t alignment, size_t offset) {
    if (!isPowerOfTwoOrZero(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    if (!pointer) return __mingw_aligned_offset_malloc(size, alignment, offset);
    if (size == 0) {
        __mingw_aligned_free(pointer);
        return nullptr;
    }
    // Raised just as in the allocation, or the position recomputed below would differ.
    alignment = effectiveAlignment(alignment);
    void* block = *blockSlot(pointer);
    if (alignedPosition(block, alignment, offset) != pointer) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t total = blockSize(size, alignment);
    if (total == 0) return nullptr;
    // Measured before realloc, after which the old block may be gone.
    const ptrdiff_t shift = static_cast<char*>(pointer) - static_cast<char*>(block);
    void* grown = std::realloc(block, total);
    if (!grown) return nullptr;
    char* result = alignedPosition(grown, alignment, offset);
    // realloc keeps the data at its old distance from the block start, but a block with another
    // remainder needs another distance. At alignment 32, a block at 0x1000 has shift 32 and one at
    // 0x2010 has shift 16. The move comes before the slot is written, because the new slot may lie
    // inside the old data.
    if (result - static_cast<char*>(grown) != shift)
        std::memmove(result, static_cast<char*>(grown) + shift, size);
    *blockSlot(result) = grown;
    return result;
}

void* __mingw_aligned_realloc(void* pointer, size_t size, size_t alignment) {
    return __mingw_aligned_offset_realloc(pointer, size, alignment, 0);
}

void* _aligned_realloc(void* pointer, size_t size, size_t alignment) {
    return __mingw_aligned_offset_realloc(pointer, size, alignment, 0);
}
