#pragma once

#include <cmath>
#include <limits>

namespace tolm_internal {

// v truncated toward zero as int, saturated to the int range; NaN gives 0.
// Every v inside the int range gives exactly static_cast<int>(v). Floats from
// callers and networks are not trusted to stay in range, and converting one
// that does not is undefined.
inline int truncToInt(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(v);
}

}  // namespace tolm_internal
