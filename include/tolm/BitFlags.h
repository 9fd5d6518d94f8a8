#pragma once

#include <type_traits>

namespace tolm {

// Bit-set operators for the flag enumerations of the interface: an
// enumeration E of namespace tolm gets |, & and hasFlag once
// EnableBitFlags<E> derives from std::true_type.
template <typename E>
struct EnableBitFlags : std::false_type {};

template <typename E, typename = std::enable_if_t<EnableBitFlags<E>::value>>
constexpr E operator|(E a, E b) noexcept {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) | static_cast<U>(b));
}
template <typename E, typename = std::enable_if_t<EnableBitFlags<E>::value>>
constexpr E operator&(E a, E b) noexcept {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) & static_cast<U>(b));
}
// Whether `type` has every bit of `flag`.
template <typename E, typename = std::enable_if_t<EnableBitFlags<E>::value>>
constexpr bool hasFlag(E type, E flag) noexcept {
    return (type & flag) == flag;
}

}  // namespace tolm
