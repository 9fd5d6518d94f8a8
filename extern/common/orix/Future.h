#pragma once

#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "orix/Refcounted.h"
#include "orix/Try.h"
#include "orix/detail/SharedState.h"

// Futures and promises over one shared state (orix/detail/SharedState.h).
//
// A promise produces one result; its future reads it once (get) or continues
// it once (then / setCallback), never both. A continuation runs on the thread
// that completes the step before it, or at once on the thread that attaches it
// when that step is already complete. A chain built with then owns itself:
// each step's continuation holds the next step's promise, so dropping the last
// future does not stop work already started.
//
// Thread safety: a handle is used by one thread at a time and moved on; the
// promise and its futures may live on different threads.
//
// Errors: std::future_error with future_already_retrieved,
// promise_already_satisfied, no_state and broken_promise; std::logic_error
// "Invalid state" (a second result or continuation) and "Future is not ready";
// orix::TryUninitialized for an empty result.
namespace orix {

template <typename T>
class future;
template <typename T>
class promise;

template <typename T>
struct IsFuture : std::false_type {};
template <typename T>
struct IsFuture<future<T>> : std::true_type {
    using Inner = T;
};

namespace detail {

// Whether a continuation of a future<T> takes the value (T&&, nothing for
// void) or the Try<T> itself. The value form is preferred when both fit.
template <typename T, typename F>
struct ArgResult {
    static constexpr bool takesValue = std::is_invocable_v<F, T&&>;
    static constexpr bool takesTry = !takesValue && std::is_invocable_v<F, Try<T>&&>;
    using Returned =
        std::conditional_t<takesValue, std::invoke_result<F, T&&>, std::invoke_result<F, Try<T>&&>>;
};
template <typename F>
struct ArgResult<void, F> {
    static constexpr bool takesValue = std::is_invocable_v<F>;
    static constexpr bool takesTry = !takesValue && std::is_invocable_v<F, Try<void>&&>;
    using Returned =
        std::conditional_t<takesValue, std::invoke_result<F>, std::invoke_result<F, Try<void>&&>>;
};

template <typename R, bool = IsFuture<R>::value>
struct Unwrap {
    using type = R;
};
template <typename R>
struct Unwrap<R, true> {
    using type = typename IsFuture<R>::Inner;
};

// The result type of a continuation F of a future<T>: `Result` is the value
// type of the future that then returns (U for a continuation returning
// future<U>, else what it returns).
template <typename T, typename F>
struct CallableResult {
    using Arg = ArgResult<T, F>;
    static_assert(Arg::takesValue || Arg::takesTry,
                  "a continuation takes the value (T&&, or nothing for void) or a Try<T>&&");
    using Returned = typename Arg::Returned::type;
    static constexpr bool ReturnsFuture = IsFuture<Returned>::value;
    static_assert(!(Arg::takesTry && ReturnsFuture),
                  "a continuation taking a Try returns a value, not a future");
    using Result = typename Unwrap<Returned>::type;
};

// What one continuation carries: the next step's promise and the caller's
// callable. Destroys the callable first, then the promise (which breaks it if
// it was never fulfilled).
template <typename P, typename F>
struct Passables : Refcounted {
    Passables(P&& p, F&& f) : promise(std::move(p)), continuation(std::move(f)) {}
    Passables(P&& p, const F& f) : promise(std::move(p)), continuation(f) {}

    P promise;
    F continuation;
};

// Calls a value-taking continuation with the value moved out of `t` (which
// holds one).
template <typename T, typename F>
decltype(auto) callWithValue(F& f, Try<T>& t) {
    if constexpr (std::is_void_v<T>) {
        return std::invoke(f);
    } else {
        return std::invoke(f, std::move(t).value());
    }
}

[[noreturn]] inline void throwFutureError(std::future_errc code) { throw std::future_error(code); }

}  // namespace detail

template <typename T>
class future {
public:
    using value_type = T;
    using State = detail::FutureObject<T>;

    // A future without state.
    future() noexcept = default;
    // Ready futures: complete at construction.
    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    future(std::add_rvalue_reference_t<U> value)
        : object_(make_intrusive<State>(Try<T>(std::move(value)))) {}
    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    future(std::add_lvalue_reference_t<const U> value)
        : object_(make_intrusive<State>(Try<T>(value))) {}
    future(Try<T>&& ready) : object_(make_intrusive<State>(std::move(ready))) {}
    // Shares `state` (used by promise::get_future).
    explicit future(IntrusivePtr<State> state) noexcept : object_(std::move(state)) {}

    future(future&&) noexcept = default;
    future& operator=(future&&) noexcept = default;
    future(const future&) = delete;
    future& operator=(const future&) = delete;

    bool valid() const noexcept { return static_cast<bool>(object_); }
    bool isReady() const {
        requireState();
        return object_->isReady();
    }

    // Blocks until the result is there.
    void wait() const {
        requireState();
        if (object_->state.load(std::memory_order_acquire) == detail::HasCallback)
            throw std::logic_error("Invalid state");
        object_->wait();
    }

    // Waits, then moves the value out (a stored exception is rethrown as it was
    // stored). A future whose result goes to a continuation cannot be read:
    // "Invalid state".
    T get() {
        wait();
        if constexpr (std::is_void_v<T>) {
            object_->result.throwIfFailure();
        } else {
            return std::move(object_->result).value();
        }
    }

    // The stored value once the result is there; "Future is not ready" before.
    std::add_lvalue_reference_t<T> value() {
        requireState();
        if (!object_->isReady()) throw std::logic_error("Future is not ready");
        return object_->result.value();
    }

    // Attaches `f`, called with Try<T>&& on the completing thread (or at once,
    // here, when the result is already there). No error handling is added: an
    // exception thrown by `f` leaves through the thread that ran it.
    template <typename F>
    void setCallback(F&& f) {
        requireState();
        object_->setCallback(std::forward<F>(f));
    }

    // Continues this future with `f` and returns the future of its result.
    // `f` may take the value (T&&, or nothing for void) or the Try<T>&&; it may
    // return a value, nothing, or (taking the value) a future<U>, whose result
    // then becomes the result of the returned future<U>. A value-taking `f` is
    // not called when this future fails: the exception passes on. Whatever `f`
    // throws becomes the next future's result. This future keeps pointing at
    // its state; discard it afterwards.
    template <typename F>
    auto then(F&& f) -> future<typename detail::CallableResult<T, std::decay_t<F>>::Result> {
        return then_impl(std::forward<F>(f));
    }

private:
    template <typename F>
    auto then_impl(F&& f) -> future<typename detail::CallableResult<T, std::decay_t<F>>::Result>;

    void requireState() const {
        if (!object_) detail::throwFutureError(std::future_errc::no_state);
    }

    IntrusivePtr<State> object_;
};

template <typename T>
class promise {
public:
    using State = detail::FutureObject<T>;

    // A fresh shared state; the future is not yet taken.
    promise() : object_(make_intrusive<State>()) {}
    promise(promise&& other) noexcept
        : object_(std::move(other.object_)), retrieved_(std::exchange(other.retrieved_, false)) {}
    promise& operator=(promise&& other) noexcept {
        if (this != &other) {
            breakIfWaited();
            object_ = std::move(other.object_);
            retrieved_ = std::exchange(other.retrieved_, false);
        }
        return *this;
    }
    promise(const promise&) = delete;
    promise& operator=(const promise&) = delete;
    // A promise destroyed after get_future without a result stores
    // broken_promise (running a waiting continuation here, or waking get).
    ~promise() { breakIfWaited(); }

    bool valid() const noexcept { return static_cast<bool>(object_); }

    future<T> get_future() {
        if (retrieved_) detail::throwFutureError(std::future_errc::future_already_retrieved);
        retrieved_ = true;
        return future<T>(object_);
    }

    // Throws unless a result may still be stored.
    void throwIfFulfilled() const {
        if (!object_) detail::throwFutureError(std::future_errc::no_state);
        if (object_->isReady())
            detail::throwFutureError(std::future_errc::promise_already_satisfied);
    }

    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    void set_value(std::add_rvalue_reference_t<U> value) {
        setTry(Try<T>(std::move(value)));
    }
    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    void set_value(std::add_lvalue_reference_t<const U> value) {
        setTry(Try<T>(value));
    }
    template <typename U = T, typename = std::enable_if_t<std::is_void_v<U>>>
    void set_value() {
        setTry(Try<void>());
    }

    void set_exception(std::exception_ptr exception) { setTry(Try<T>(std::move(exception))); }

    // Runs `f` and stores what it returns, or what it throws.
    template <typename F>
    void set_with(F&& f) {
        throwIfFulfilled();
        object_->setResult(make_try_with(std::forward<F>(f)));
    }

    // Stores `t` as it is (value or exception).
    void setTry(Try<T>&& t) {
        throwIfFulfilled();
        object_->setResult(std::move(t));
    }

private:
    void breakIfWaited() noexcept {
        if (object_ && retrieved_ && !object_->isReady()) {
            try {
                object_->setResult(Try<T>(
                    std::make_exception_ptr(std::future_error(std::future_errc::broken_promise))));
            } catch (...) {
                // Only a raw setCallback continuation can throw here; a
                // destructor has nowhere to pass it.
            }
        }
        object_.reset();
        retrieved_ = false;
    }

    IntrusivePtr<State> object_;
    bool retrieved_ = false;
};

template <typename T>
template <typename F>
auto future<T>::then_impl(F&& f)
    -> future<typename detail::CallableResult<T, std::decay_t<F>>::Result> {
    using Fn = std::decay_t<F>;
    using CR = detail::CallableResult<T, Fn>;
    using R = typename CR::Result;
    using Bundle = detail::Passables<promise<R>, Fn>;

    requireState();
    promise<R> next;
    future<R> result = next.get_future();
    auto bundle = make_intrusive<Bundle>(std::move(next), std::forward<F>(f));

    object_->setCallback([bundle = std::move(bundle)](Try<T>&& t) {
        Bundle& b = *bundle;
        if constexpr (CR::Arg::takesTry) {
            b.promise.throwIfFulfilled();
            b.promise.setTry(
                make_try_with([&] { return std::invoke(b.continuation, std::move(t)); }));
        } else if constexpr (!CR::ReturnsFuture) {
            if (t.hasException()) {
                b.promise.set_exception(t.exception());
                return;
            }
            b.promise.throwIfFulfilled();
            b.promise.setTry(make_try_with([&] {
                t.throwIfFailure();
                return detail::callWithValue<T>(b.continuation, t);
            }));
        } else {
            std::exception_ptr failure;
            if (t.hasException()) {
                failure = t.exception();
            } else {
                try {
                    t.throwIfFailure();
                    auto inner = detail::callWithValue<T>(b.continuation, t);
                    if (!inner.valid()) detail::throwFutureError(std::future_errc::no_state);
                    inner.setCallback([held = bundle](Try<R>&& u) {
                        held->promise.throwIfFulfilled();
                        held->promise.setTry(std::move(u));
                    });
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            if (failure) b.promise.set_exception(failure);
        }
    });
    return result;
}

// A ready future holding `value`.
template <typename T, typename = std::enable_if_t<!IsTry<std::decay_t<T>>::value>>
future<std::decay_t<T>> make_future(T&& value) {
    return future<std::decay_t<T>>(Try<std::decay_t<T>>(std::forward<T>(value)));
}
// A ready future<void> holding success.
inline future<void> make_future() { return future<void>(Try<void>()); }
// A ready future holding `t`, whatever it holds.
template <typename T>
future<T> make_future(Try<T>&& t) {
    return future<T>(std::move(t));
}
// A ready future of T holding `exception`.
template <typename T>
future<T> make_future(const std::exception_ptr& exception) {
    return future<T>(Try<T>(exception));
}

// Calls `f`, which returns a future<U>; when `f` throws, a ready future of U
// holding the exception.
template <typename F>
auto make_future_with(F&& f) -> std::invoke_result_t<F> {
    using Fut = std::invoke_result_t<F>;
    static_assert(IsFuture<Fut>::value, "make_future_with takes a callable returning a future");
    try {
        return std::forward<F>(f)();
    } catch (...) {
        return make_future<typename IsFuture<Fut>::Inner>(std::current_exception());
    }
}

// Calls `f` with the elements of `args`.
template <typename F, typename Tuple>
decltype(auto) apply(F& f, Tuple&& args) {
    return std::apply(f, std::forward<Tuple>(args));
}

}  // namespace orix
