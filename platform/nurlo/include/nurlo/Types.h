#pragma once

#include <cstddef>
#include <cstdint>

#define NURLO_API __attribute__((visibility("default")))

// Basic enumerations of the inference runtime.
namespace nurlo {

// Outcome of a runtime operation; 0 is success.
enum class Status : int32_t {
    Success = 0,
    Error = 1,
    OutOfMemory = 2,
    CuDNNError = 3,
    ArgumentsError = 4,
    DeviceInitializationError = 5,
    ComputeDevicesUnavailable = 6,
    CUDAError = 7,
    InvalidPlan = 8,
    NotImplemented = 9,
    NotSupported = 10,
    NotInitialized = 11,
    NPUError = 12,
};

// Static text of a status ("Error", "Out of Memory", ..., "NPU Error");
// "Unknown" for 0 and for any value outside 1 to 12. Never null.
NURLO_API const char* getStatusString(Status status) noexcept;
NURLO_API const char* getStatusString(int32_t status) noexcept;

// Where a network runs. The numbering is shared with the SDK's public device
// class; Invalid (-1) is the result of translating anything outside 0 to 7.
// This runtime computes on the host CPU for every class.
enum class DeviceClass : int32_t {
    Invalid = -1,
    CPU = 0,
    GPU = 1,
    CPU_ARM = 2,
    CPU_AVX2 = 3,
    GPU_INT8 = 4,
    CPU_ARM_INT8 = 5,
    GPU_MOBILE = 6,
    NPU_ASCEND = 7,
};

// Where memory lives. Only Host memory exists in this runtime; 2 is unused.
enum class MemoryResidence : int32_t {
    Host = 0,
    GPU = 1,
    NPU = 3,
    NPU_DPP = 4,  // NPU image pre-processing memory
};

// Element types of tensors.
enum class DataType : int32_t {
    Unknown = 0,
    UInt8 = 1,
    Int8 = 2,
    UInt16 = 3,
    Int16 = 4,
    UInt32 = 5,
    Int32 = 6,
    UInt64 = 7,
    Int64 = 8,
    Float16 = 9,
    Float32 = 10,
    Float64 = 11,
};

// Size in bytes of one element; 0 for Unknown and for values outside the
// enumeration.
NURLO_API size_t getDataTypeSize(DataType type) noexcept;

// Memory layout of image tensors: channel-first (N, C, H, W) or channel-last
// (N, H, W, C). Elements are always row-major over the shape; the format
// tells only what the dimensions mean.
enum class TensorFormat : int32_t {
    NCHW = 0,
    NHWC = 1,
};

}  // namespace nurlo
