/*
 * Stateless conversions around the nurlo runtime, in three main chains. Plan loading builds a path
 * from a directory, a name and a device suffix, checks the name, then opens the library and loads
 * the plan. Input conversion checks a batch of OpenCV matrices, allocates one tensor and copies
 * each matrix into its own slot as separate channel planes. Shape lookup goes from a plan file to
 * its metadata and then to a parsed text. The device class number ties the parts together, as it
 * indexes the name and suffix tables. Failures come back as return values, and several functions
 * log the reason as well.
 */
#include "SDK/RuntimeHelpers.h"

#include <tolm/Log.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tolm_internal {
namespace {

// Indexed by the device class number, so the order must follow the enum: entry 3 is CPU_AVX2.
constexpr const char* kDeviceClassNames[] = {
    "CPU", "GPU", "CPU_ARM", "CPU_AVX2", "GPU_INT8", "CPU_ARM_INT8", "GPU_MOBILE", "NPU_ASCEND"};
// Shifted by one against the names above, to make room for class -1 at index 0: class 3 is found
// at index 4, "cpu-avx2". A new class needs an entry in both tables and a wider range check in the
// functions that read them.
constexpr const char* kPlanSuffixes[] = {
    "invalid", "cpu", "gpu", "arm", "cpu-avx2", "gpu-int8", "arm-int8", "gpu-mobile", "npu-ascend"};

// Longest accepted number text, sign included.
constexpr size_t kMaxNumberLength = 31;

ShapeResult shapeFailure() { return ShapeResult(tolm::TOLMError::InvalidInput); }

}  // namespace

// Works by number alone, so both enums must keep the same values for the same class. The range
// check comes before the cast, so an unknown number is turned into Invalid and not passed on.
nurlo::DeviceClass tolmToNurloDeviceClass(tolm::DeviceClass deviceClass) {
    const int32_t value = static_cast<int32_t>(deviceClass);
    if (value < 0 || value > 7) {
        tolm::log::error("Invalid device class %d!", value);
        return nurlo::DeviceClass::Invalid;
    }
    return static_cast<nurlo::DeviceClass>(value);
}

nurlo::runtime::LaunchOptions tolmToNurloLaunchOptions(const tolm::LaunchOptions& options) {
    nurlo::runtime::LaunchOptions out;
    out.batchDivisionSize = 0;
    out.deviceId = -1;
    out.npuDeviceId = -1;
    out.reserved = 0;
    // The only field taken from the public options; the others are fixed.
    out.concurrentLaunchOnCpu = options.runConcurrently;
    return out;
}

int getDeviceId(nurlo::MemoryResidence residence, const nurlo::runtime::LaunchOptions& options) {
    switch (residence) {
        case nurlo::MemoryResidence::NPU:
        case nurlo::MemoryResidence::NPU_DPP:
            return options.npuDeviceId;
        case nurlo::MemoryResidence::GPU:
            return options.deviceId;
        default:
            return -1;
    }
}

const char* deviceClassName(nurlo::DeviceClass deviceClass) {
    const int32_t value = static_cast<int32_t>(deviceClass);
    return value >= 0 && value <= 7 ? kDeviceClassNames[value] : "INVALID";
}

const char* deviceClassPlanSuffix(nurlo::DeviceClass deviceClass, bool hasMobileGpuModels) {
    const int32_t value = static_cast<int32_t>(deviceClass);
    if (value < -1 || value > 7) return "unknown";
    // Only GPU_MOBILE depends on the flag. planPath leaves it at its default of true, so paths
    // built there use "gpu-mobile".
    if (deviceClass == nurlo::DeviceClass::GPU_MOBILE && !hasMobileGpuModels) return "unknown";
    return kPlanSuffixes[value + 1];
}

nurlo::MemoryResidence memoryResidence(nurlo::DeviceClass deviceClass) noexcept {
    switch (deviceClass) {
        case nurlo::DeviceClass::GPU:
        case nurlo::DeviceClass::GPU_INT8:
            return nurlo::MemoryResidence::GPU;
        case nurlo::DeviceClass::NPU_ASCEND:
            return nurlo::MemoryResidence::NPU;
        default:
            return nurlo::MemoryResidence::Host;
    }
}

// No slash or backslash is in the accepted set, so a name cannot contain a directory part. The
// ".." test is separate because single dots are allowed: "net.v2" passes, "a..b" does not. An
// empty name passes, as it has no character to refuse.
bool isPlainPlanName(const char* name) noexcept {
    if (!name) return false;
    if (std::strstr(name, "..")) return false;
    for (const char* c = name; *c; ++c) {
        // isalnum is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        const unsigned char ch = static_cast<unsigned char>(*c);
        if (!std::isalnum(ch) && ch != '_' && ch != '-' && ch != '.') return false;
    }
    return true;
}

// Joins the parts without checking them: "models", "face" and CPU_AVX2 give
// "models/face_cpu-avx2.plan". A class outside the suffix table gives a path ending in
// "_unknown.plan".
std::string planPath(const char* dataDirectory, const std::string& planName,
                     nurlo::DeviceClass deviceClass) {
    return std::string(dataDirectory ? dataDirectory : "") + "/" + planName + "_" +
           deviceClassPlanSuffix(deviceClass) + ".plan";
}

LoadedNetwork loadNetwork(const char* dataDirectory, const std::string& planName,
                          nurlo::DeviceClass deviceClass) {
    LoadedNetwork loaded;
    // Filled in before the name check, so a caller can log the path for a refused name too.
    loaded.path = planPath(dataDirectory, planName, deviceClass);
    // Names may come from settings files: they name files in the data
    // directory, never elsewhere.
    if (!isPlainPlanName(planName.c_str())) {
        loaded.failure = LoadedNetwork::Failure::Name;
        return loaded;
    }
    return loadNetworkFile(loaded.path, deviceClass);
}

LoadedNetwork loadNetworkFile(const std::string& path, nurlo::DeviceClass deviceClass) {
    LoadedNetwork loaded;
    loaded.path = path;
    // One library object opens one file; the plan outlives it.
    nurlo::PlanLibrary library;
    if (library.open(loaded.path) != nurlo::Status::Success) {
        loaded.failure = LoadedNetwork::Failure::Open;
        return loaded;
    }
    // A success status with a null plan also counts as a failure. The reset keeps the rule that a
    // plan is present only when failure is None.
    if (library.loadPlan(deviceClass, loaded.plan, nullptr) != nurlo::Status::Success ||
        !loaded.plan) {
        loaded.plan.reset();
        loaded.failure = LoadedNetwork::Failure::Load;
    }
    return loaded;
}

void dumpLaunchOptions(const char* name, nurlo::DeviceClass deviceClass,
                       const nurlo::runtime::LaunchOptions& options) {
    tolm::log::debug(
        "[%s] LaunchOptions are :\n\tdeviceClass=%s\n\tdeviceId=%d\n\tconcurrentLaunchOnCpu=%d\n\t"
        "batchDivisionSize=%d",
        name ? name : "", deviceClassName(deviceClass), options.deviceId,
        options.concurrentLaunchOnCpu ? 1 : 0, options.batchDivisionSize);
}

nurlo::Tensor cvMatToTensor(const cv::Mat& matrix, bool transpose) {
    return cvMatBatchToTensor(&matrix, 1, transpose);
}

// Validates the whole batch before allocating, so a mismatch in a late matrix leaves no
// half-filled tensor behind. The first matrix sets the size for the rest.
nurlo::Tensor cvMatBatchToTensor(const cv::Mat* matrices, int count, bool transpose) {
    if (!matrices || count < 1) {
        tolm::log::error("[cvMatBatchToTensor] no matrices given");
        return nurlo::Tensor();
    }
    const cv::Mat& first = matrices[0];
    const int rows = first.rows, cols = first.cols, channels = first.channels();
    if (first.dims > 2 || first.depth() != CV_32F) {
        tolm::log::error("[cvMatBatchToTensor] matrices must be 2-D and hold 32-bit floats");
        return nurlo::Tensor();
    }
    // Every matrix is copied into a slot sized by the first: one that differs
    // would write past its slot (and past the tensor for the last one).
    for (int i = 1; i < count; ++i) {
        const cv::Mat& m = matrices[i];
        if (m.dims > 2 || m.rows != rows || m.cols != cols || m.channels() != channels ||
            m.depth() != CV_32F) {
            tolm::log::error(
                "[cvMatBatchToTensor] matrix %d (%dx%d, %d channels, depth %d) differs from the "
                "first (%dx%d, %d channels, depth %d)",
                i, m.cols, m.rows, m.channels(), m.depth(), cols, rows, channels, first.depth());
            return nurlo::Tensor();
        }
    }
    // Order is count, channels, height, width. Two matrices of 112 rows, 96 columns and 3 channels
    // give 2x3x112x96, or 2x3x96x112 when transposed.
    nurlo::TensorShape shape{count, channels, transpose ? cols : rows, transpose ? rows : cols};
    nurlo::Tensor tensor(nurlo::DataType::Float32, shape);
    float* buffer = static_cast<float*>(tensor.bufMut(0));
    if (!buffer) {
        tolm::log::error("Cant allocate buffer for tensor");
        return tensor;
    }
    // Counted in floats, not bytes, because it offsets a float pointer: 112 x 96 x 3 is 32256, so
    // the second matrix starts at float 32256. The cast comes first so that the product is
    // computed in size_t and not in int.
    const size_t itemSize = static_cast<size_t>(rows) * cols * channels;
    for (int i = 0; i < count; ++i)
        cvMatAppendToTensor(matrices[i], buffer + static_cast<size_t>(i) * itemSize, transpose);
    return tensor;
}

// The destination must have room for rows x cols x channels floats; its size is not known here and
// cannot be checked. Unsupported input returns silently, with the destination untouched.
void cvMatAppendToTensor(const cv::Mat& matrix, float* destination, bool transpose) {
    const int rows = matrix.rows, cols = matrix.cols, channels = matrix.channels();
    if (!destination || rows <= 0 || cols <= 0 || matrix.dims > 2) return;
    if (matrix.depth() != CV_32F || (channels != 1 && channels != 3 && channels != 4)) return;
    const size_t plane = static_cast<size_t>(rows) * cols;
    for (int r = 0; r < rows; ++r) {
        const float* row = matrix.ptr<float>(r);
        for (int c = 0; c < cols; ++c) {
            // The position inside one plane. With 2 rows and 3 columns, the element at row 0,
            // column 2 goes to 2 normally and to 2 x 2 + 0 = 4 when transposed.
            const size_t at =
                transpose ? static_cast<size_t>(c) * rows + r : static_cast<size_t>(r) * cols + c;
            // OpenCV stores the channels of a pixel side by side, while the tensor wants one plane
            // per channel. For 3 channels and a plane of 6, channel 2 of column 2 is read from
            // row[8] and written 12 floats further on than channel 0.
            for (int k = 0; k < channels; ++k)
                destination[k * plane + at] = row[static_cast<size_t>(c) * channels + k];
        }
    }
}

ShapeResult shapeFromPlan(const char* path, const char* bindName) {
    nurlo::PlanLibrary library;
    // The null test comes first, so open is not called with a null path.
    if (!path || library.open(path) != nurlo::Status::Success) {
        tolm::log::error("Failed to open model by path = %s", path ? path : "(null)");
        return shapeFailure();
    }
    return shapeFromPlan(library, bindName);
}

ShapeResult shapeFromPlan(const nurlo::PlanLibrary& library, const char* bindName) {
    if (!library.isOpen()) {
        tolm::log::error("PlanLibrary has not been opened!");
        return shapeFailure();
    }
    // The metadata is read for the library as a whole, so the lookup is accepted only when exactly
    // one plan is open.
    if (library.openedPlans().size() != 1) {
        tolm::log::error("plan library should have only 1 opened plan");
        return shapeFailure();
    }
    // A null name becomes "", which looks up the key "shape:" and then falls back to "shape".
    return shapeFromBindName(bindName ? bindName : "", library.metadata());
}

ShapeResult shapeFromBindName(std::string bindName, const nurlo::Metadata& metadata) {
    const std::string key = "shape:" + bindName;
    nurlo::TensorShape shape;
    auto it = metadata.find(key);
    if (it != metadata.end()) {
        // An entry for this name that cannot be parsed ends the lookup. The general "shape" entry
        // is used only when the specific key is absent, so a broken specific entry is reported and
        // not hidden.
        if (!parseShape(it->second, shape)) {
            tolm::log::error("Failed to parse shape %s from metadata entry %s", it->second.c_str(),
                             key.c_str());
            return shapeFailure();
        }
        return ShapeResult(tolm::TOLMError::Ok, shape);
    }
    it = metadata.find("shape");
    if (it == metadata.end()) {
        tolm::log::error("Failed to find %s entry in provided metadata table", key.c_str());
        return shapeFailure();
    }
    if (!parseShape(it->second, shape)) {
        tolm::log::error("Failed to parse shape %s from fallback metadata entry %s",
                         it->second.c_str(), "shape");
        return shapeFailure();
    }
    return ShapeResult(tolm::TOLMError::Ok, shape);
}

// Reads the text in one pass, collecting a pending number and storing it at each separator and at
// the end. Values stay in a local array until the whole text is accepted, which is what leaves the
// caller's shape unchanged on failure.
bool parseShape(const std::string& text, nurlo::TensorShape& shape) {
    int32_t values[nurlo::TensorShape::kMaxDims] = {};
    int count = 0;
    // The pending number: its digits so far, sign and value.
    size_t length = 0;
    bool negative = false;
    int64_t value = 0;
    bool haveDigit = false;

    // Moves the pending number into the array and resets the state for the next one. It fails
    // without a digit, which refuses texts such as ",3" and "1,,3".
    auto store = [&]() {
        if (!haveDigit || count >= nurlo::TensorShape::kMaxDims) return false;
        values[count++] = static_cast<int32_t>(negative ? -value : value);
        length = 0;
        negative = false;
        value = 0;
        haveDigit = false;
        return true;
    };

    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            // Limits leading zeros, which the value check below would let through without end
            // because they do not make the value grow.
            if (++length > kMaxNumberLength) return false;
            value = value * 10 + (ch - '0');
            // Bounded before it can overflow: 2^31 fits a negative number only.
            if (value > int64_t{std::numeric_limits<int32_t>::max()} + (negative ? 1 : 0))
                return false;
            haveDigit = true;
        } else if (ch == '-') {
            if (length != 0) return false;  // a sign only leads a number
            ++length;
            negative = true;
        } else if (ch == ',' || ch == 'x') {
            // A separator after the fifth number would start a sixth.
            if (count >= nurlo::TensorShape::kMaxDims - 1 || !store()) return false;
        } else if (ch == ' ' || ch == '\t' || ch == '(' || ch == ')') {
            // Skipped without ending the pending number, so "1 2" reads as 12; only "," and "x"
            // separate numbers.
            continue;
        } else {
            return false;
        }
    }
    // A text may end in a separator: in "1,2," nothing is pending here, and the result is 1x2.
    if (length != 0 && !store()) return false;  // also a lone "-"
    if (count == 0) return false;
    // Reset first so that dimensions beyond the new count do not keep values from the caller's
    // earlier shape.
    shape = nurlo::TensorShape();
    shape.numDims = count;
    for (int i = 0; i < count; ++i) shape.dimensions[i] = values[i];
    return true;
}

std::string shapeToStr(const nurlo::TensorShape& shape) {
    std::string text;
    for (int i = 0; i < shape.rank() && i < nurlo::TensorShape::kMaxDims; ++i) {
        if (i) text += "x";
        text += std::to_string(shape.dimensions[i]);
    }
    return text;
}

// The file is opened for writing, and so emptied, before the element count is checked. A failed
// dump can therefore leave an empty or partial file behind.
bool dumpTensor(const char* path, const nurlo::Tensor& tensor) {
    if (tensor.residence() == nurlo::MemoryResidence::GPU) {
        tolm::log::error("Failed to save cuda tensor on disk!");
        return false;
    }
    std::FILE* file = path ? std::fopen(path, "wb") : nullptr;
    if (!file) {
        tolm::log::error("Failed to create/open file by path %s", path ? path : "(null)");
        return false;
    }
    const size_t elementSize = nurlo::getDataTypeSize(tensor.dataType());
    const uint64_t expected = tensor.elementCount();
    size_t written = 0;
    if (tensor.buf(0) && elementSize != 0 && expected <= std::numeric_limits<size_t>::max())
        written = std::fwrite(tensor.buf(0), elementSize, static_cast<size_t>(expected), file);
    // fwrite returns whole elements, not bytes, so it compares directly with the element count. A
    // tensor without elements counts as a failure even though nothing was left unwritten.
    bool ok = written == expected && expected != 0;
    if (!ok)
        tolm::log::error(
            "tensor and file size mismatch! %d elements written, tensor element size = %d",
            static_cast<int>(written), static_cast<int>(expected));
    // Buffered bytes can still fail to reach the file.
    const bool flushed = std::fflush(file) == 0;
    // Runs whatever the earlier results were, so the handle is released on failures too.
    const bool closed = std::fclose(file) == 0;
    if (ok && !(flushed && closed)) {
        tolm::log::error("Failed to write file by path %s", path);
        ok = false;
    }
    return ok;
}

// A tensor without a buffer gives 0, the same result as one with no suspicious values, so callers
// that need to tell them apart must check buf(0) themselves.
int validateTensor(const nurlo::Tensor& tensor) {
    const float* data = static_cast<const float*>(tensor.buf(0));
    if (!data) return 0;
    const nurlo::TensorShape& s = tensor.shape();
    uint64_t count = 1;
    // A zero or negative dimension counts as 0 and makes the product 0, so nothing is read; cast
    // directly, a negative one would become a huge count.
    for (int i = 0; i < 4; ++i) count *= static_cast<uint64_t>(s[i] > 0 ? s[i] : 0);
    // Never past the buffer, whatever the shape or element type claims.
    count = std::min<uint64_t>(count, tensor.capacity() / sizeof(float));
    int suspicious = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const float v = data[i];
        // Zero is excluded first because its magnitude is also below FLT_MIN. NaN still gets past
        // that test, since NaN compares unequal to everything. 1e-40 is counted as too small to be
        // a normal float, 1e-30 is not.
        if (v != 0.0f && (std::isnan(v) || std::isinf(v) || std::fabs(v) < FLT_MIN)) ++suspicious;
    }
    return suspicious;
}

}  // namespace tolm_internal
