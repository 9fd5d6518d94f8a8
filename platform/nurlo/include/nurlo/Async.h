#pragma once

#include <nurlo/Runtime.h>
#include <orix/Future.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

// Future adaptors over the runtime's queued work:
//   pushF(f, args...)            runs f(args...) as a host task (pushAsync)
//   pushComputationF(options, f) runs f as a computation (pushComputation)
// Each returns an orix::future of f's result, or of U when f returns
// orix::future<U>. What f throws fails the future.
namespace nurlo {
namespace detail {

template <typename R>
struct FutureValue {
    using type = R;
};
template <typename U>
struct FutureValue<orix::future<U>> {
    using type = U;
};

// The shared context of one host task of pushF: the promise, the callable
// and its bound arguments.
template <typename F, typename... Args>
struct AsyncCallContext {
    using Returned = std::invoke_result_t<F&, Args&...>;
    using R = typename FutureValue<Returned>::type;

    template <typename G, typename... A>
    explicit AsyncCallContext(G&& g, A&&... a)
        : f(std::forward<G>(g)), args(std::forward<A>(a)...) {}

    // Runs on the worker.
    void setResult() {
        if constexpr (orix::IsFuture<Returned>::value) {
            auto shared = std::make_shared<orix::promise<R>>(std::move(promise));
            orix::make_future_with([this] {
                return orix::apply(f, args);
            }).then([shared](orix::Try<R>&& t) { shared->setTry(std::move(t)); });
        } else {
            promise.set_with([this]() -> R { return orix::apply(f, args); });
        }
    }

    orix::promise<R> promise;
    F f;
    std::tuple<Args...> args;
};

}  // namespace detail

namespace runtime {

template <typename F, typename... Args>
auto pushF(F&& f, Args&&... args)
    -> orix::future<typename detail::AsyncCallContext<std::decay_t<F>, std::decay_t<Args>...>::R> {
    using Context = detail::AsyncCallContext<std::decay_t<F>, std::decay_t<Args>...>;
    auto context = std::make_shared<Context>(std::forward<F>(f), std::forward<Args>(args)...);
    auto future = context->promise.get_future();
    // A refused task is destroyed at once; the context lives on here.
    if (pushAsync([context] { context->setResult(); }) != Status::Success)
        context->promise.set_exception(
            std::make_exception_ptr(std::runtime_error("Failed to push async function")));
    return future;
}

// `f` takes the ComputationContext& or nothing.
template <typename F>
auto pushComputationF(const ComputationOptions& options, F&& f) {
    using Callable = std::decay_t<F>;
    constexpr bool takesContext = std::is_invocable_v<Callable&, ComputationContext&>;
    using R = std::conditional_t<takesContext, std::invoke_result<Callable&, ComputationContext&>,
                                 std::invoke_result<Callable&>>;
    using Value = typename R::type;
    struct State {
        Callable callable;
        std::optional<std::conditional_t<std::is_void_v<Value>, bool, Value>> slot;
        orix::promise<Value> promise;
    };
    auto state = std::make_shared<State>(State{std::forward<F>(f), std::nullopt, {}});
    auto future = state->promise.get_future();
    orix::future<void> done = pushComputation(options, [state](ComputationContext& context) {
        auto call = [&]() -> Value {
            if constexpr (takesContext)
                return state->callable(context);
            else
                return state->callable();
        };
        if constexpr (std::is_void_v<Value>) {
            call();
            state->slot.emplace(true);
        } else {
            state->slot.emplace(call());
        }
    });
    done.then([state](orix::Try<void>&& t) {
        if (t.hasException() || !state->slot) {
            state->promise.set_exception(t.hasException()
                                             ? t.exception()
                                             : std::make_exception_ptr(std::logic_error(
                                                   "computation completed without a result")));
        } else if constexpr (std::is_void_v<Value>) {
            state->promise.set_value();
        } else {
            state->promise.set_value(std::move(*state->slot));
        }
    });
    return future;
}

}  // namespace runtime
}  // namespace nurlo
