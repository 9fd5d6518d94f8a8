#pragma once

#include <tolm/Defines.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace tolm {

// General error enumeration. 0 is success; 19 and 35 to 38 are reserved and
// produced by no operation.
enum class TOLMError : uint32_t {
    Ok = 0,
    Internal = 1,
    InvalidInput = 2,
    InvalidImage = 3,
    InvalidRect = 4,
    InvalidImageFormat = 5,
    InvalidImageSize = 6,
    InvalidDetection = 7,
    InvalidLandmarks5 = 8,
    InvalidLandmarks68 = 9,
    InvalidTransformation = 10,
    InvalidDescriptor = 11,
    InvalidDescriptorBatch = 12,
    InvalidSettingsProvider = 13,
    InvalidDescriptorId = 14,
    InvalidPath = 15,
    InvalidSerializedObject = 16,
    ModuleNotInitialized = 17,
    ModuleNotReady = 18,
    BufferIsNull = 20,
    BufferIsFull = 21,
    BufferIsEmpty = 22,
    InvalidBufferSize = 23,
    InvalidSpanSize = 24,
    InvalidBatch = 25,
    IncompatibleDescriptors = 26,
    BetaModeOff = 27,
    AggregationBelowThreshold = 28,
    BatchedQueryFailed = 29,
    Unsupported = 30,
    TooMuchMemory = 31,
    IncompatibleModelVersions = 32,
    ModelNotLoaded = 33,
    InvalidConfig = 34,
    ValidationFailed = 39,
    NotImplemented = 40,
};

// Outcome of an operation: one 32-bit code of the enumeration E, where 0
// means success for every enumeration used with it.
template <typename E>
struct [[nodiscard]] Result {
    static_assert(sizeof(E) == 4, "result codes are 32-bit");

    E what{};

    constexpr Result() noexcept = default;
    constexpr Result(E error) noexcept : what(error) {}

    constexpr E getError() const noexcept { return what; }
    constexpr bool isOk() const noexcept { return what == E{}; }
    constexpr bool isError() const noexcept { return !isOk(); }
    constexpr explicit operator bool() const noexcept { return isOk(); }

    friend constexpr bool operator==(const Result& a, const Result& b) noexcept {
        return a.what == b.what;
    }
    friend constexpr bool operator!=(const Result& a, const Result& b) noexcept {
        return a.what != b.what;
    }
    friend constexpr bool operator==(const Result& a, E b) noexcept { return a.what == b; }
    friend constexpr bool operator!=(const Result& a, E b) noexcept { return a.what != b; }
};

// A code followed by a value. A producer that fails sets the code and leaves
// the value default-constructed.
template <typename E, typename V>
struct [[nodiscard]] ResultValue : Result<E> {
    V value{};

    ResultValue() = default;
    ResultValue(E error) : Result<E>(error) {}
    ResultValue(E error, V v) : Result<E>(error), value(std::move(v)) {}

    const V& getValue() const& noexcept { return value; }
    V& getValue() & noexcept { return value; }
    V&& getValue() && noexcept { return std::move(value); }
};

template <typename E, typename V>
ResultValue<E, std::decay_t<V>> makeResultValue(E error, V&& value) {
    return ResultValue<E, std::decay_t<V>>(error, std::forward<V>(value));
}

// Carries one TOLMError across asynchronous boundaries. Deliberately not
// derived from std::exception: handlers of standard exceptions do not catch it.
class TOLM_API Exception {
public:
    explicit Exception(TOLMError error) noexcept : error_(error) {}

    TOLMError getError() const noexcept { return error_; }
    // Static text of the code; "Unknown error" for values above 40. Never
    // fails and never allocates.
    const char* what() const noexcept;

private:
    TOLMError error_;
};

// Text of a code, as Exception::what() returns it.
TOLM_API const char* errorText(TOLMError error) noexcept;

}  // namespace tolm
