/*
 * Wraps a thread pool so that its exceptions are logged and come back as null or false. The valid
 * flag turns true once the pool is built; a stop, or an exception while clearing or resizing,
 * turns it false for good, as nothing sets it again.
 */
#include "AsyncContext.h"

#include <tolm/Log.h>

#include "SDK/ExceptionHandler.h"

namespace tolm_internal {

AsyncContext::AsyncContext(int8_t tcount) : pool_(tcount) { valid_ = true; }

tolm::Ref<AsyncContext> AsyncContext::create(int8_t tcount) {
    tolm::log::debug("Creating async context with tcount=%d", tcount);
    if (tcount < 1) {
        tolm::log::error("Failed to create async context: tcount less than 1");
        return nullptr;
    }
    // Building the pool may throw; the caller then gets null, as for a bad count.
    try {
        return tolm::acquire(new AsyncContext(tcount));
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return nullptr;
    }
}

int AsyncContext::threads() const {
    tolm::log::debug("AsyncContext::threads");
    return pool_.size();
}

bool AsyncContext::valid() const {
    tolm::log::debug("AsyncContext::valid");
    return valid_;
}

bool AsyncContext::clearTaskQueue() {
    tolm::log::debug("AsyncContext::clearTaskQueue");
    try {
        pool_.clear_queue();
        return true;
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        valid_ = false;
        return false;
    }
}

bool AsyncContext::resize(int8_t tcount) {
    tolm::log::debug("AsyncContext::resize with tcount=%d", tcount);
    // A bad count is refused before the pool is touched, so the context stays valid with its
    // present threads.
    if (tcount < 1) {
        tolm::log::error("Failed to resize async context: new tcount less than 1");
        return false;
    }
    try {
        pool_.resize(tcount);
        return true;
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        valid_ = false;
        return false;
    }
}

bool AsyncContext::stop() {
    tolm::log::debug("AsyncContext::stop");
    try {
        // Cleared before the pool stops, so valid() is already false while stopping is under way,
        // and stays false if it throws.
        valid_ = false;
        pool_.stop(false);
        return true;
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return false;
    }
}

}  // namespace tolm_internal
