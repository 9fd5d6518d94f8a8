#pragma once

#include <cstddef>

// Aligned allocation over the host allocator, for large temporary tables and
// stored descriptors. A block of size + alignment + one pointer word is taken
// from malloc; the returned pointer r makes r + offset a multiple of
// `alignment` and the block's address is kept in the pointer-sized word just
// below r (rounded down to the word size). Alignments must be 0 or a power of
// two (else errno is EINVAL and the result null); alignments below the word
// size are raised to it. Size 0 gives null. Release only with the matching
// free.
void* __mingw_aligned_offset_malloc(size_t size, size_t alignment, size_t offset);
void* __mingw_aligned_malloc(size_t size, size_t alignment);
void* _aligned_malloc(size_t size, size_t alignment);
void __mingw_aligned_free(void* pointer);
void _aligned_free(void* pointer);
// Null `pointer` allocates; size 0 frees and returns null; a pointer that was
// not made with this alignment and offset gives EINVAL and null. On failure
// the old block is untouched.
void* __mingw_aligned_offset_realloc(void* pointer, size_t size, size_t alignment, size_t offset);
void* __mingw_aligned_realloc(void* pointer, size_t size, size_t alignment);
void* _aligned_realloc(void* pointer, size_t size, size_t alignment);
