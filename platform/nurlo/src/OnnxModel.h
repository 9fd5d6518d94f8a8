#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What the runtime reads of an ONNX model file: enough to check it against
// the allowed operator set and to validate bound inputs, never the weights.
namespace nurlo {
namespace detail {

// ONNX element type codes (TensorProto.DataType).
enum OnnxElementType : int32_t {
    kOnnxUndefined = 0,
    kOnnxFloat = 1,
    kOnnxUInt8 = 2,
    kOnnxInt8 = 3,
    kOnnxInt32 = 6,
    kOnnxInt64 = 7,
};

// ONNX attribute type codes (AttributeProto.AttributeType).
enum OnnxAttributeType : int32_t {
    kAttrUndefined = 0,
    kAttrFloat = 1,
    kAttrInt = 2,
    kAttrString = 3,
    kAttrTensor = 4,
    kAttrGraph = 5,
    kAttrFloats = 6,
    kAttrInts = 7,
    kAttrStrings = 8,
};

struct OnnxTensor {
    std::string name;
    int32_t dataType = kOnnxUndefined;
    std::vector<int64_t> dims;
    // The values of a small 64-bit integer tensor (shapes, axes); only kept
    // when the tensor has at most kMaxKeptValues of them.
    static constexpr size_t kMaxKeptValues = 64;
    bool hasInt64Values = false;
    std::vector<int64_t> int64Values;
    // How the values are stored: raw bytes, or elements of the typed fields
    // (float_data, int32_data, int64_data, double_data, uint64_data).
    bool hasRawData = false;
    uint64_t rawDataSize = 0;
    uint64_t typedCount = 0;
    bool externalData = false;
};

struct OnnxAttribute {
    std::string name;
    int32_t type = kAttrUndefined;
    int64_t i = 0;
    float f = 0.0f;
    std::string s;
    std::vector<int64_t> ints;
    std::vector<float> floats;
    bool hasTensor = false;
    OnnxTensor t;
    bool hasGraph = false;
};

struct OnnxNode {
    std::string name;
    std::string opType;
    std::string domain;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<OnnxAttribute> attributes;

    const OnnxAttribute* attribute(const char* attributeName) const;
};

struct OnnxValueInfo {
    std::string name;
    bool hasTensorType = false;
    int32_t elementType = kOnnxUndefined;
    bool hasShape = false;
    // Dimensions, -1 for a symbolic or unset one.
    std::vector<int64_t> dims;
};

struct OnnxModel {
    int64_t irVersion = 0;
    // (domain, version) of each operator set import.
    std::vector<std::pair<std::string, int64_t>> opsets;
    std::vector<std::pair<std::string, std::string>> metadata;
    bool hasGraph = false;
    std::vector<OnnxNode> nodes;
    std::vector<OnnxTensor> initializers;
    std::vector<OnnxValueInfo> inputs;  // as listed: initializers may be among them
    std::vector<OnnxValueInfo> outputs;
};

// Parses the wire format. Every length and count is checked against the
// bytes left; false, with a reason in `error`, for anything malformed.
bool parseOnnxModel(const uint8_t* data, size_t size, OnnxModel& model, std::string& error);

}  // namespace detail
}  // namespace nurlo
