#pragma once

#include <orix/Future.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace tolm_internal {

// Joins work that reads memory its caller owns: the returned future completes
// only once every input has completed, never earlier, holding `value` when all
// succeeded and otherwise the first failure to arrive. (A join that completes
// at the first failure would let a waiting caller free what the other pieces
// still read.) Completed by the thread that completes the last input, or at
// once when all inputs are done. An empty range gives `value` at once.
template <typename T>
orix::future<T> joinAll(std::vector<orix::future<void>>& futures, T value) {
    struct Join {
        Join(size_t count, T v) : remaining(count), value(std::move(v)) {}
        void arrive(orix::Try<void>&& result) {
            if (!result.hasValue()) {
                if (!failed.exchange(true, std::memory_order_relaxed)) {
                    try {
                        result.throwIfFailure();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
            }
            // acq_rel: the last arrival sees the failure stored by any other.
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                if (failure) {
                    promise.set_exception(failure);
                } else {
                    promise.set_value(std::move(value));
                }
            }
        }

        orix::promise<T> promise;
        std::atomic<size_t> remaining;
        std::atomic<bool> failed{false};
        std::exception_ptr failure;
        T value;
    };

    if (futures.empty()) return orix::future<T>(std::move(value));
    auto join = std::make_shared<Join>(futures.size(), std::move(value));
    orix::future<T> joined = join->promise.get_future();
    for (auto& f : futures) {
        f.setCallback([join](orix::Try<void>&& result) { join->arrive(std::move(result)); });
    }
    return joined;
}

}  // namespace tolm_internal
