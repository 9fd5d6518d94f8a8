#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <nurlo/Tensor.h>
#include <tolm/LaunchOptions.h>
#include <tolm/Result.h>

#include <memory>
#include <opencv2/core.hpp>
#include <string>

// Helpers between the public types and the inference runtime: device-class
// and launch-option translations, device ids, launch-option dumps, OpenCV
// matrices to network input tensors, and input shapes from plan metadata.
// All are thread-safe (they keep no state).
namespace tolm_internal {

// The runtime class with the same number; a value outside 0 to 7 logs
// "Invalid device class %d!" and gives nurlo::DeviceClass::Invalid (-1).
nurlo::DeviceClass tolmToNurloDeviceClass(tolm::DeviceClass deviceClass);

// Batch division 0, GPU and NPU device ids -1, reserved 0, concurrent CPU
// launch from the public flag.
nurlo::runtime::LaunchOptions tolmToNurloLaunchOptions(const tolm::LaunchOptions& options);

// The device id of a memory residence: the NPU id for NPU and NPU_DPP
// memory, deviceId for GPU memory, -1 for every other residence.
int getDeviceId(nurlo::MemoryResidence residence, const nurlo::runtime::LaunchOptions& options);

// Where a device class's networks read their inputs: GPU memory for GPU and
// GPU_INT8, NPU memory for NPU_ASCEND, host memory for every other class.
nurlo::MemoryResidence memoryResidence(nurlo::DeviceClass deviceClass) noexcept;

// "CPU", "GPU", ..., "NPU_ASCEND"; "INVALID" outside 0 to 7.
const char* deviceClassName(nurlo::DeviceClass deviceClass);

// The plan-file suffix of a device class: "invalid" (-1), "cpu", "gpu",
// "arm", "cpu-avx2", "gpu-int8", "arm-int8", "gpu-mobile", "npu-ascend";
// "unknown" outside -1 to 7, and for GPU_MOBILE when the component has no
// mobile-GPU models.
const char* deviceClassPlanSuffix(nurlo::DeviceClass deviceClass, bool hasMobileGpuModels = true);

// Whether `name` may name a plan file inside the data directory: only
// letters, digits, '_', '-' and '.', and no "..".
bool isPlainPlanName(const char* name) noexcept;

// One plan loaded from the data directory, or the step at which it failed.
struct LoadedNetwork {
    enum class Failure {
        None,
        Name,  // not a plain plan name: nothing was opened
        Open,  // the library could not be opened
        Load,  // the library opened, the plan could not be loaded
    };
    Failure failure = Failure::None;
    std::string path;                   // planPath(dataDirectory, planName, deviceClass)
    std::shared_ptr<nurlo::Plan> plan;  // set only when failure is None
};

// dataDirectory + "/" + planName + "_" + deviceClassPlanSuffix(deviceClass)
// + ".plan"; a null data directory counts as "".
std::string planPath(const char* dataDirectory, const std::string& planName,
                     nurlo::DeviceClass deviceClass);

// The one plan loader of every component: opens the plan library at
// planPath(...) and loads its plan for `deviceClass`. Logs nothing: each
// caller logs its own messages from the failure and the path.
LoadedNetwork loadNetwork(const char* dataDirectory, const std::string& planName,
                          nurlo::DeviceClass deviceClass);
// The same for a plan file whose path the caller builds itself (a component
// given its device suffix apart from its class); no name check.
LoadedNetwork loadNetworkFile(const std::string& path, nurlo::DeviceClass deviceClass);

// Logs the options at debug level under `name`.
void dumpLaunchOptions(const char* name, nurlo::DeviceClass deviceClass,
                       const nurlo::runtime::LaunchOptions& options);

// A 32-bit float tensor (1, K, R, C) of one matrix: cvMatBatchToTensor with
// a count of 1.
nurlo::Tensor cvMatToTensor(const cv::Mat& matrix, bool transpose);

// A 32-bit float tensor (count, K, R, C), or (count, K, C, R) when
// `transpose` is set, holding all matrices in planar layout. Every matrix
// must have the first one's rows, columns, channel count and 32-bit float
// depth: a batch that does not (or a null array, or count < 1) is refused
// with a log line and an empty tensor. When memory runs out the tensor has
// the shape but no buffer ("Cant allocate buffer for tensor"). Callers check
// buf(0).
nurlo::Tensor cvMatBatchToTensor(const cv::Mat* matrices, int count, bool transpose);

// Copies a 32-bit float matrix of 1, 3 or 4 channels into `destination` as
// K planes of R x C floats (C x R when transposed), channel k to plane k;
// rows are read through the row step, so regions of interest work. Writes
// nothing for an empty matrix, a matrix of 2 or more than 4 channels, or
// another depth.
void cvMatAppendToTensor(const cv::Mat& matrix, float* destination, bool transpose);

// Shape lookups: Ok with the shape, or InvalidInput (code 2) with an empty
// shape, the reason logged.
using ShapeResult = tolm::ResultValue<tolm::TOLMError, nurlo::TensorShape>;

// The input shape of `bindName` from the metadata of the plan library file
// at `path`.
ShapeResult shapeFromPlan(const char* path, const char* bindName);
// The same from an opened library holding exactly one plan.
ShapeResult shapeFromPlan(const nurlo::PlanLibrary& library, const char* bindName);
// Looks up "shape:" + bindName, falling back to "shape".
ShapeResult shapeFromBindName(std::string bindName, const nurlo::Metadata& metadata);

// Reads a shape text: up to five decimal integers, each optionally negative
// (a leading "-"), separated by "," or "x"; blanks and parentheses are
// ignored, so "(1, 3, 112, 112)" and "1x3x112x112" read alike. Refused
// (false, `shape` unchanged): any other character, an empty text or one
// without a number, a sixth number, a separator without a number before it,
// a number longer than 31 characters or outside 32 bits.
bool parseShape(const std::string& text, nurlo::TensorShape& shape);

// The dimensions joined by "x" ("1x3x112x112"); "" for rank 0.
std::string shapeToStr(const nurlo::TensorShape& shape);

// Writes the tensor's elements (element count x element size bytes of
// buffer 0) to `path`. True only when every byte was written and the file
// closed; GPU tensors are refused. Failures are logged at error level.
bool dumpTensor(const char* path, const nurlo::Tensor& tensor);

// The number of suspicious elements of a 4-D 32-bit float tensor: non-zero
// values that are NaN, infinite or smaller in magnitude than the smallest
// normal float. Reads no further than the buffer holds; 0 without one.
int validateTensor(const nurlo::Tensor& tensor);

}  // namespace tolm_internal
