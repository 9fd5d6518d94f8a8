/*
 * Recycles pixel arrays through one cache per thread and element type: release() hands an array
 * over, and acquire() asks there before allocating.
 */
#include "OpticalFlow/ImageBuffers.h"

#include "Memory/ReleasedBlocks.h"

namespace ImageBuffers {
namespace {

template <class T>
void deleteArray(void* data) {
    delete[] static_cast<T*>(data);
}

template <class T>
using Cache = tolm_internal::ReleasedBlocks<&deleteArray<T>>;

template <class T>
Cache<T>& threadCache() {
    static thread_local Cache<T> cache(kMaxEntries, kMaxBytes);
    return cache;
}

}  // namespace

template <class T>
T* acquire(size_t count) {
    if (count == 0) return nullptr;
    if (void* data = threadCache<T>().take(count * sizeof(T))) return static_cast<T*>(data);
    // Elements are left uninitialised, so the caller must fill them.
    return new T[count];
}

// The count must be the one acquired, since the cache is told the size from it.
template <class T>
void release(T* data, size_t count) {
    if (data == nullptr) return;
    threadCache<T>().keep(data, count * sizeof(T));
}

template double* acquire<double>(size_t);
template void release<double>(double*, size_t);
template unsigned short* acquire<unsigned short>(size_t);
template void release<unsigned short>(unsigned short*, size_t);

}  // namespace ImageBuffers
