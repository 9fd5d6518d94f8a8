#pragma once

#include <cstdint>

namespace tolm {

// Where a network runs; the inference runtime's own numbering. Any other
// value is invalid (-1 after translation).
enum class DeviceClass : int32_t {
    CPU = 0,
    GPU = 1,
    CPU_ARM = 2,
    CPU_AVX2 = 3,
    GPU_INT8 = 4,
    CPU_ARM_INT8 = 5,
    GPU_MOBILE = 6,
    NPU_ASCEND = 7,
};

// How a component's networks are launched: the device class and whether
// concurrent launches on the CPU are allowed.
struct LaunchOptions {
    DeviceClass deviceClass = DeviceClass::CPU;
    bool runConcurrently = true;
};

}  // namespace tolm
