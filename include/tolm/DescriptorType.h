#pragma once

#include <cstdint>

namespace tolm {

// What a descriptor, a descriptor batch or an extractor describes; the
// settings values are "face" and "human". Face descriptors come from 250x250
// face warps, human descriptors from 128x256 human warps.
enum class DescriptorType : uint32_t {
    Face = 0,
    Human = 1,
};

}  // namespace tolm
