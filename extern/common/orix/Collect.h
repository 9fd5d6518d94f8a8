#pragma once

#include <atomic>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "orix/Future.h"

namespace orix {
namespace detail {

// What every join shares: the joined future's promise and the first-failure
// flag.
template <typename R>
class CollectorBase {
public:
    // The first failure fails the joined future at once; later ones are dropped.
    void fail(std::exception_ptr exception) {
        if (!failed.exchange(true, std::memory_order_acq_rel)) promise.set_exception(exception);
    }

    orix::promise<R> promise;
    std::atomic<bool> failed{false};

protected:
    CollectorBase() = default;
    CollectorBase(const CollectorBase&) = delete;
    CollectorBase& operator=(const CollectorBase&) = delete;
    ~CollectorBase() = default;

    // Completes the joined future with the values unless an input failed.
    template <typename... V>
    void finish(V&&... values) noexcept {
        if (failed.load(std::memory_order_acquire)) return;
        try {
            promise.throwIfFulfilled();
            promise.set_value(std::forward<V>(values)...);
        } catch (...) {
            // Only a raw setCallback continuation on the joined future can
            // throw here; a destructor has nowhere to pass it.
        }
    }
};

// The shared context of one join: held by the caller of collect and by one
// continuation per input. The thread that releases the last reference
// completes the joined future with the values; the first failing input fails
// it at once.
template <typename T>
class Collector : public CollectorBase<std::vector<T>> {
public:
    using ResultType = std::vector<T>;

    explicit Collector(size_t n) : results(n) {}
    ~Collector() {
        if constexpr (std::is_same_v<T, bool>) {
            this->finish(std::vector<bool>(results.begin(), results.end()));
        } else {
            this->finish(std::move(results));
        }
    }

    void complete(size_t i, Try<T>&& t) {
        if (!t.hasValue()) {
            // An empty result counts as a failure too.
            this->fail(t.hasException() ? t.exception()
                                        : std::make_exception_ptr(TryUninitialized()));
        } else if (!this->failed.load(std::memory_order_relaxed)) {
            // Each input writes only its own slot; the slots are read after
            // the last reference is gone.
            results[i] = std::move(t).value();
        }
    }

    // One slot per input, in input order. Booleans are kept one per byte so
    // that inputs completing on different threads never share a word.
    std::vector<std::conditional_t<std::is_same_v<T, bool>, unsigned char, T>> results;
};

template <>
class Collector<void> : public CollectorBase<void> {
public:
    using ResultType = void;

    explicit Collector(size_t) {}
    ~Collector() { finish(); }

    void complete(size_t, Try<void>&& t) {
        if (t.hasException()) fail(t.exception());
    }
};

}  // namespace detail

// Joins the futures in [first, last) into one future of all their values, in
// input order whatever the order of completion (success for void inputs). It
// fails with the first input's failure as soon as that arrives, without
// waiting for the others; later failures and values are dropped. The joined
// future completes on the thread that completes the last input, or before
// collect returns when every input was already complete; an empty range gives
// a ready future. Adds no thread and no lock. An input without state throws
// std::future_error no_state.
template <typename It>
auto collect(It first, It last) -> future<typename detail::Collector<
    typename std::iterator_traits<It>::value_type::value_type>::ResultType> {
    using T = typename std::iterator_traits<It>::value_type::value_type;
    using C = detail::Collector<T>;
    const size_t n = static_cast<size_t>(std::distance(first, last));
    auto collector = std::make_shared<C>(n);
    size_t i = 0;
    for (It it = first; it != last; ++it, ++i) {
        it->setCallback([i, collector](Try<T>&& t) { collector->complete(i, std::move(t)); });
    }
    return collector->promise.get_future();
}

}  // namespace orix
