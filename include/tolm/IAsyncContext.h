#pragma once

#include <tolm/RefCounted.h>

#include <cstdint>

namespace tolm {

// A thread pool that the caller owns, made by the engine's createAsyncContext.
// The library never submits work to it; its threads wait idle until the pool
// is resized, stopped or released. Releasing the last reference stops the pool
// and joins every thread.
//
// Thread safety: the operations of one context must not run concurrently with
// each other.
struct IAsyncContext : IRefCounted {
    // Current number of threads (0 after stop).
    virtual int threads() const = 0;
    // False after stop or after an operation failed.
    virtual bool valid() const = 0;
    // Discards every queued task; true unless it failed.
    virtual bool clearTaskQueue() = 0;
    // Sets the number of threads; false for a count below 1 (nothing changes)
    // or on failure. Threads removed by a shrink have ended when it returns.
    // After stop it changes nothing and returns true.
    virtual bool resize(int8_t tcount) = 0;
    // Stops the pool without running queued tasks and joins its threads; true
    // unless it failed.
    virtual bool stop() = 0;

    virtual ~IAsyncContext() = default;
};

using IAsyncContextPtr = Ref<IAsyncContext>;

}  // namespace tolm
