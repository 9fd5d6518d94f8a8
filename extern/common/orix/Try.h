#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "orix/Defines.h"

namespace orix {

// Errors of reading a Try. Exported so that a library catching them sees the
// same type as the library that threw them.
class ORIX_API TryException : public std::logic_error {
public:
    explicit TryException(const char* message);
    ~TryException() override;
};

// Thrown when an empty Try is read: "Try is not initialized".
class ORIX_API TryUninitialized : public TryException {
public:
    TryUninitialized();
    ~TryUninitialized() override;
};

// A value, a stored exception, or nothing: what a step hands to the
// continuation after it. Movable, not copyable.
template <typename T>
class Try {
public:
    enum State : int32_t { Empty = 0, Value = 1, Exception = 2 };

    Try() noexcept {}
    explicit Try(T&& value) : state_(Value) { new (&value_) T(std::move(value)); }
    explicit Try(const T& value) : state_(Value) { new (&value_) T(value); }
    explicit Try(std::exception_ptr exception) noexcept : state_(Exception) {
        new (&exception_) std::exception_ptr(std::move(exception));
    }
    Try(Try&& other) noexcept(std::is_nothrow_move_constructible_v<T>) { moveFrom(other); }
    Try& operator=(Try&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this != &other) {
            destroy();
            moveFrom(other);
        }
        return *this;
    }
    Try(const Try&) = delete;
    Try& operator=(const Try&) = delete;
    ~Try() { destroy(); }

    bool hasValue() const noexcept { return state_ == Value; }
    bool hasException() const noexcept { return state_ == Exception; }
    bool isEmpty() const noexcept { return state_ == Empty; }

    // Empty: throws TryUninitialized; exception: rethrows it with its own type.
    void throwIfFailure() const {
        if (state_ == Empty) throw TryUninitialized();
        if (state_ == Exception) std::rethrow_exception(exception_);
    }

    // The value, after throwIfFailure.
    T& value() & {
        throwIfFailure();
        return value_;
    }
    const T& value() const& {
        throwIfFailure();
        return value_;
    }
    T&& value() && {
        throwIfFailure();
        return std::move(value_);
    }

    // The stored exception; null unless hasException().
    std::exception_ptr exception() const noexcept {
        return state_ == Exception ? exception_ : std::exception_ptr();
    }

private:
    void moveFrom(Try& other) {
        if (other.state_ == Value) {
            new (&value_) T(std::move(other.value_));
        } else if (other.state_ == Exception) {
            new (&exception_) std::exception_ptr(other.exception_);
        }
        state_ = other.state_;
    }
    void destroy() noexcept {
        if (state_ == Value) {
            value_.~T();
        } else if (state_ == Exception) {
            exception_.~exception_ptr();
        }
        state_ = Empty;
    }

    int32_t state_ = Empty;
    union {
        T value_;
        std::exception_ptr exception_;
    };
};

// Success or a stored exception. A default-built Try<void> is a success.
template <>
class Try<void> {
public:
    Try() noexcept = default;
    explicit Try(std::exception_ptr exception) noexcept
        : hasValue_(false), exception_(std::move(exception)) {}
    Try(Try&& other) noexcept
        : hasValue_(std::exchange(other.hasValue_, true)), exception_(other.exception_) {}
    Try& operator=(Try&& other) noexcept {
        hasValue_ = other.hasValue_;
        exception_ = other.exception_;
        return *this;
    }
    Try(const Try&) = delete;
    Try& operator=(const Try&) = delete;

    bool hasValue() const noexcept { return hasValue_; }
    bool hasException() const noexcept { return !hasValue_ && exception_; }

    // Rethrows the stored exception; a failure without one counts as empty.
    void throwIfFailure() const {
        if (hasValue_) return;
        if (!exception_) throw TryUninitialized();
        std::rethrow_exception(exception_);
    }
    void value() const { throwIfFailure(); }

    std::exception_ptr exception() const noexcept {
        return hasValue_ ? std::exception_ptr() : exception_;
    }

private:
    bool hasValue_ = true;
    std::exception_ptr exception_;
};

template <typename T>
struct IsTry : std::false_type {};
template <typename T>
struct IsTry<Try<T>> : std::true_type {};

// Calls `f`; its value (success for void) on return, the current exception on
// any throw.
template <typename F>
auto make_try_with(F&& f) noexcept -> Try<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    try {
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(f)();
            return Try<void>();
        } else {
            return Try<R>(std::forward<F>(f)());
        }
    } catch (...) {
        return Try<R>(std::current_exception());
    }
}

}  // namespace orix
