#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "orix/Refcounted.h"
#include "orix/Try.h"

namespace orix {
namespace detail {

enum FutureState : int32_t {
    Empty = 0,        // neither result nor continuation
    HasResult = 1,    // result stored, no continuation; a reader may take it
    HasCallback = 2,  // continuation stored, waiting for the result
    Done = 3,         // the continuation has been run (or is running) with the result
};

// The state shared by a promise and its futures: one result, at most one
// continuation, and a state word.
//
//            setResult                 setCallback
//   Empty ─────────────▶ HasResult ─────────────────▶ Done
//     │                                                ▲
//     │ setCallback                  setResult         │
//     └──────────────▶ HasCallback ────────────────────┘
//
// Leaving Empty is a compare-and-swap; whichever of setResult and setCallback
// loses it re-reads the word and finds the other's value, so the continuation
// runs exactly once and always sees the stored result. HasResult and
// HasCallback move to Done by a plain store of the one thread that saw them.
// A second result (from HasResult or Done) or a second continuation (from
// HasCallback or Done) throws std::logic_error "Invalid state" and changes
// nothing.
//
// Which thread runs the continuation: the thread that stores the result when
// the continuation was attached first (inside setResult, before it returns),
// or the attaching thread when the result was already there (inside
// setCallback, before it returns). It runs inline, with no lock held.
//
// Blocking readers: `mutex` is held only around the Empty -> HasResult swap
// and by a reader waiting on `condition`, so a waiter cannot miss the wake-up;
// notify_all follows the unlock. Attaching and delivering take no mutex.
//
// A continuation holds no reference to the state that runs it; the handle
// through which setResult or setCallback is called keeps it alive for the
// call. A continuation that never ran is destroyed unrun with the state.
template <typename T>
class FutureObject : public Refcounted {
public:
    using Callback = std::function<void(Try<T>&&)>;

    // A fresh state: Empty, no result, no continuation.
    FutureObject() = default;
    // A ready state: HasResult at once; no lock, nobody to wake.
    explicit FutureObject(Try<T>&& ready) : state(HasResult), result(std::move(ready)) {}

    std::atomic<int32_t> state{Empty};
    Callback callback;
    Try<T> result;
    std::condition_variable condition;
    std::mutex mutex;

    static bool isReadyState(int32_t s) noexcept { return s == HasResult || s == Done; }
    bool isReady() const noexcept { return isReadyState(state.load(std::memory_order_acquire)); }

    void setResult(Try<T>&& r) {
        if (isReady()) throw std::logic_error("Invalid state");
        result = std::move(r);
        int32_t s = state.load(std::memory_order_acquire);
        for (;;) {
            if (s == HasCallback) {
                state.store(Done, std::memory_order_release);
                runCallback();
                return;
            }
            if (s != Empty) throw std::logic_error("Invalid state");
            bool swapped;
            {
                std::lock_guard<std::mutex> lock(mutex);
                swapped = state.compare_exchange_strong(s, HasResult, std::memory_order_acq_rel,
                                                        std::memory_order_acquire);
            }
            if (swapped) {
                condition.notify_all();
                return;
            }
            // A continuation was attached meanwhile: `s` now holds its state.
        }
    }

    template <typename F>
    void setCallback(F&& f) {
        int32_t s = state.load(std::memory_order_acquire);
        if (s == HasCallback || s == Done) throw std::logic_error("Invalid state");
        callback = Callback(std::forward<F>(f));
        for (;;) {
            if (s == HasResult) {
                state.store(Done, std::memory_order_release);
                runCallback();
                return;
            }
            if (s != Empty) throw std::logic_error("Invalid state");
            if (state.compare_exchange_strong(s, HasCallback, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
                return;
            // The result arrived meanwhile: `s` now holds HasResult.
        }
    }

    // Returns once the result is there. A state that already holds it returns
    // without touching the mutex.
    void wait() {
        if (isReady()) return;
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return state.load(std::memory_order_acquire) == HasResult; });
    }

private:
    // Runs the continuation with the stored result, then destroys it (also
    // when it throws: its exception leaves through this thread).
    void runCallback() {
        struct Release {
            Callback& slot;
            ~Release() {
                Callback done;
                done.swap(slot);
            }
        } release{callback};
        callback(std::move(result));
    }
};

}  // namespace detail
}  // namespace orix
