#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace tolm {

// Non-owning view of `size` consecutive elements. Inputs are spans of const
// elements; outputs are spans that the caller sizes. The count is 32 bits on
// every platform.
template <typename T>
class Span {
public:
    using value_type = std::remove_cv_t<T>;
    using iterator = T*;

    constexpr Span() noexcept = default;
    constexpr Span(T* data, uint32_t size) noexcept : data_(data), size_(data ? size : 0) {}
    template <uint32_t N>
    constexpr Span(T (&array)[N]) noexcept : data_(array), size_(N) {}
    // From a vector of the same element type (const or not).
    template <typename V, typename = std::enable_if_t<std::is_convertible_v<
                              decltype(std::declval<V&>().data()), T*>>>
    Span(V& container) noexcept
        : data_(container.data()), size_(static_cast<uint32_t>(container.size())) {}
    // A span of U converts to a span of const U.
    template <typename U, typename = std::enable_if_t<std::is_same_v<const U, T>>>
    constexpr Span(const Span<U>& other) noexcept : data_(other.data()), size_(other.size()) {}

    constexpr T* data() const noexcept { return data_; }
    constexpr uint32_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr T& operator[](uint32_t i) const noexcept { return data_[i]; }
    constexpr T* begin() const noexcept { return data_; }
    constexpr T* end() const noexcept { return data_ + size_; }
    constexpr Span subspan(uint32_t offset, uint32_t count) const noexcept {
        return Span(data_ + offset, count);
    }

private:
    T* data_ = nullptr;
    uint32_t size_ = 0;
};

// Plain two-component vector.
template <typename T>
struct Vector2 {
    T x{};
    T y{};

    constexpr Vector2() noexcept = default;
    constexpr Vector2(T x_, T y_) noexcept : x(x_), y(y_) {}
    template <typename U>
    constexpr explicit Vector2(const Vector2<U>& o) noexcept
        : x(static_cast<T>(o.x)), y(static_cast<T>(o.y)) {}

    constexpr bool operator==(const Vector2& o) const noexcept { return x == o.x && y == o.y; }
    constexpr bool operator!=(const Vector2& o) const noexcept { return !(*this == o); }
    constexpr Vector2 operator+(const Vector2& o) const noexcept { return {x + o.x, y + o.y}; }
    constexpr Vector2 operator-(const Vector2& o) const noexcept { return {x - o.x, y - o.y}; }
    constexpr Vector2 operator*(T s) const noexcept { return {x * s, y * s}; }
};

using Point2i = Vector2<int>;
using Point2f = Vector2<float>;

// Rectangle {x, y, width, height} over a numeric type; (x, y) is the top-left
// corner.
template <typename T>
struct BaseRect {
    T x{};
    T y{};
    T width{};
    T height{};

    constexpr BaseRect() noexcept = default;
    constexpr BaseRect(T x_, T y_, T w_, T h_) noexcept : x(x_), y(y_), width(w_), height(h_) {}
    template <typename U>
    constexpr explicit BaseRect(const BaseRect<U>& o) noexcept
        : x(static_cast<T>(o.x)),
          y(static_cast<T>(o.y)),
          width(static_cast<T>(o.width)),
          height(static_cast<T>(o.height)) {}

    constexpr T left() const noexcept { return x; }
    constexpr T top() const noexcept { return y; }
    constexpr T right() const noexcept { return x + width; }
    constexpr T bottom() const noexcept { return y + height; }
    constexpr T getArea() const noexcept { return width * height; }
    constexpr Vector2<T> size() const noexcept { return {width, height}; }
    constexpr bool operator==(const BaseRect& o) const noexcept {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    constexpr bool operator!=(const BaseRect& o) const noexcept { return !(*this == o); }
};

using Rect = BaseRect<int>;
using FloatRect = BaseRect<float>;

// Byte counter that size queries add their byte counts to.
struct Sizer {
    size_t value = 0;
    Sizer& operator<<(size_t bytes) noexcept {
        value += bytes;
        return *this;
    }
    size_t getBytes() const noexcept { return value; }
    void reset() noexcept { value = 0; }
};

// Byte sink and source implemented by the caller; not reference counted.
// `write` and `read` return false when the bytes could not be moved.
struct IArchive {
    virtual bool write(const void* data, size_t size) = 0;
    virtual bool read(void* data, size_t size) = 0;
    // Capacity hint before a sequence of writes; no result.
    virtual void setSizeHint(size_t size) = 0;
    virtual ~IArchive() = default;
};

}  // namespace tolm
