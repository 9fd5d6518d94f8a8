#pragma once

#include <tolm/Types.h>

#include <cstdint>
#include <vector>

namespace tolm_internal {

// Entry `index` of a detection batch's per-image `list`, or an empty span
// past its end.
template <typename T>
tolm::Span<const T> batchEntry(const std::vector<std::vector<T>>& list, uint32_t index) {
    if (index >= list.size()) return {};
    const std::vector<T>& entry = list[index];
    return tolm::Span<const T>(entry.data(), static_cast<uint32_t>(entry.size()));
}

}  // namespace tolm_internal
