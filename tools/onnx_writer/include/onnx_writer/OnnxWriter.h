#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

// Builds ONNX model files in memory, so tests and tools make their plans
// in-process: no committed binary models, no Python.
//
//   onnx_writer::Model m;                       // opset 13, IR version 7
//   m.input("data", onnx_writer::kFloat, {"N", 3, 8, 8});
//   m.initializer("w", {4, 3, 3, 3}, weights);
//   m.node("Conv", {"data", "w"}, {"y"}).attr("pads", {1, 1, 1, 1});
//   m.output("y", onnx_writer::kFloat, {"N", 4, 8, 8});
//   m.metadata("shape:data", "1x3x8x8");
//   m.save(path);
//
// Nothing is checked here: a model can be built wrong on purpose.
namespace onnx_writer {

// ONNX element type codes.
enum ElementType : int32_t { kFloat = 1, kUInt8 = 2, kInt8 = 3, kInt32 = 6, kInt64 = 7 };

// A dimension of a declared input or output: a number, or a symbolic name.
struct Dim {
    int64_t value = -1;
    std::string param;

    Dim(int v) : value(v) {}
    Dim(int64_t v) : value(v) {}
    Dim(const char* name) : param(name) {}
    Dim(std::string name) : param(std::move(name)) {}
};

// A constant tensor (initializer or Constant node value). Float tensors use
// `floats`, 64-bit integer tensors `ints`; values are stored as raw data.
struct TensorValue {
    ElementType type = kFloat;
    std::vector<int64_t> dims;
    std::vector<float> floats;
    std::vector<int64_t> ints;

    static TensorValue ofFloats(std::vector<int64_t> dims, std::vector<float> values);
    static TensorValue ofInts(std::vector<int64_t> dims, std::vector<int64_t> values);
};

class Node {
public:
    Node& attr(const std::string& name, int64_t value);
    Node& attr(const std::string& name, int value) { return attr(name, int64_t{value}); }
    Node& attr(const std::string& name, float value);
    Node& attr(const std::string& name, const char* value);
    Node& attr(const std::string& name, const std::string& value) {
        return attr(name, value.c_str());
    }
    Node& attr(const std::string& name, std::vector<int64_t> values);
    Node& attr(const std::string& name, std::initializer_list<int64_t> values) {
        return attr(name, std::vector<int64_t>(values));
    }
    Node& attr(const std::string& name, std::vector<float> values);
    Node& attr(const std::string& name, TensorValue value);
    // A node name (optional) and operator domain ("" by default).
    Node& name(std::string value);
    Node& domain(std::string value);

private:
    friend class Model;
    struct Attribute {
        std::string name;
        int32_t type = 0;
        int64_t i = 0;
        float f = 0.0f;
        std::string s;
        std::vector<int64_t> ints;
        std::vector<float> floats;
        TensorValue t;
    };
    std::string opType_;
    std::string name_;
    std::string domain_;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    std::vector<Attribute> attributes_;
};

class Model {
public:
    explicit Model(int64_t opset = 13, int64_t irVersion = 7);

    Model& metadata(std::string key, std::string value);
    // Empty `dims`: the type without a shape (rank unknown).
    Model& input(std::string name, ElementType type, std::vector<Dim> dims);
    Model& output(std::string name, ElementType type, std::vector<Dim> dims);
    // An output declared without any type (as some exporters write them).
    Model& untypedOutput(std::string name);
    Model& initializer(std::string name, std::vector<int64_t> dims, std::vector<float> values);
    Model& initializerInts(std::string name, std::vector<int64_t> dims,
                           std::vector<int64_t> values);
    // The returned node stays valid while the model lives.
    Node& node(std::string opType, std::vector<std::string> inputs,
               std::vector<std::string> outputs);
    // Adds an operator set import of another domain.
    Model& opsetImport(std::string domain, int64_t version);

    // The model in the protobuf wire format.
    std::string serialize() const;
    // Writes serialize() to `path`; false when the file cannot be written.
    bool save(const std::string& path) const;

private:
    struct ValueInfo {
        std::string name;
        bool typed = true;
        ElementType type = kFloat;
        std::vector<Dim> dims;
    };
    int64_t opset_;
    int64_t irVersion_;
    std::vector<std::pair<std::string, int64_t>> extraOpsets_;
    std::vector<std::pair<std::string, std::string>> metadata_;
    std::vector<ValueInfo> inputs_;
    std::vector<ValueInfo> outputs_;
    std::vector<std::pair<std::string, TensorValue>> initializers_;
    std::deque<Node> nodes_;
};

}  // namespace onnx_writer
