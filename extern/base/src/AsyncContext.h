#pragma once

#include <tolm/IAsyncContext.h>

#include <atomic>
#include <cstdint>

#include "SDK/RefCountedImpl.h"
#include "ctpl/ThreadPool.h"

namespace tolm_internal {

// The caller-owned thread pool behind tolm::IAsyncContext. Nothing in the
// library submits work to it.
class AsyncContext final : public PublicObjectImpl<tolm::IAsyncContext> {
public:
    // A context running `tcount` threads; null for a count below 1 or when
    // the threads cannot be started.
    static tolm::Ref<AsyncContext> create(int8_t tcount);

    int threads() const override;
    bool valid() const override;
    bool clearTaskQueue() override;
    bool resize(int8_t tcount) override;
    bool stop() override;

    // The pool itself (for the engine's own use and for tests).
    ctpl::thread_pool& pool() { return pool_; }

private:
    explicit AsyncContext(int8_t tcount);

    std::atomic<bool> valid_{false};
    ctpl::thread_pool pool_;
};

}  // namespace tolm_internal
