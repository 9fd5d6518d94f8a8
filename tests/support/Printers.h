#pragma once

#include <tolm/Types.h>

#include <ostream>

// GoogleTest printers of public value types, found by argument-dependent
// lookup, so failed comparisons show values instead of bytes.
namespace tolm {

template <typename T>
void PrintTo(const BaseRect<T>& r, std::ostream* os) {
    *os << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

}  // namespace tolm
