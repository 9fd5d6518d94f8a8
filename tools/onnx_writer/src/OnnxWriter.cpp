/*
 * Collects a network as plain records and turns them into ONNX protobuf bytes. The building
 * methods of Model and Node store values and return a reference for chaining; encoding waits until
 * serialize, which save calls. Protobuf puts a length before a nested message, so serialize works
 * from the inside out: an inner Encoder is filled, then its string becomes a field of the outer
 * one. The type code set by an attr overload selects the case in serialize that writes the value,
 * so the two must change together.
 */
#include "onnx_writer/OnnxWriter.h"

#include <cstring>
#include <fstream>

namespace onnx_writer {
namespace {

// Protobuf wire encoding: varints, length-delimited fields and fixed32.
class Encoder {
public:
    // Writes seven bits per byte, lowest first, with the high bit set on all bytes but the last:
    // 300 becomes AC 02. Zero still takes one byte.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    // The low three bits hold the wire type. Field 8 with type 2 gives 66, one byte; field 20 with
    // type 0 gives 160, which needs two.
    void key(uint32_t field, uint32_t wireType) { varint((uint64_t{field} << 3) | wireType); }
    // A negative value becomes its 64-bit two's complement and takes ten bytes, as protobuf
    // expects for int64.
    void intField(uint32_t field, int64_t v) {
        key(field, 0);
        varint(static_cast<uint64_t>(v));
    }
    // Serves strings, raw data and nested messages alike. The length counts bytes, so zero bytes
    // inside the content are kept.
    void bytesField(uint32_t field, const std::string& bytes) {
        key(field, 2);
        varint(bytes.size());
        out_ += bytes;
    }
    void floatField(uint32_t field, float f) {
        key(field, 5);
        uint32_t bits = 0;
        // Copies the bit pattern without converting the number; the shifts then emit the low byte
        // first, so 1.0f becomes 00 00 80 3F.
        std::memcpy(&bits, &f, sizeof bits);
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
    void packedInts(uint32_t field, const std::vector<int64_t>& values) {
        // The byte length must come before the values and varints differ in size, so they are
        // encoded apart first. An empty list still writes a key and a zero length.
        Encoder packed;
        for (int64_t v : values) packed.varint(static_cast<uint64_t>(v));
        bytesField(field, packed.str());
    }
    void packedFloats(uint32_t field, const std::vector<float>& values) {
        std::string bytes;
        for (float f : values) {
            uint32_t bits = 0;
            std::memcpy(&bits, &f, sizeof bits);
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
        }
        bytesField(field, bytes);
    }
    const std::string& str() const { return out_; }

private:
    std::string out_;
};

// T can be at most eight bytes wide, the size of the word that holds its bits. A float adds four
// bytes, an int64_t eight.
template <typename T>
std::string littleEndian(const std::vector<T>& values) {
    std::string bytes;
    for (T v : values) {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof v);
        for (size_t i = 0; i < sizeof v; ++i)
            bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
    return bytes;
}

// TensorProto: dims 1, data_type 2, name 8, raw_data 9.
std::string encodeTensor(const std::string& name, const TensorValue& t) {
    Encoder e;
    // Without dims the field is left out, which ONNX reads as a scalar.
    if (!t.dims.empty()) e.packedInts(1, t.dims);
    e.intField(2, t.type);
    if (!name.empty()) e.bytesField(8, name);
    // The type picks the vector: kInt64 writes ints, any other code writes floats. The number of
    // values is not compared with dims.
    e.bytesField(9, t.type == kInt64 ? littleEndian(t.ints) : littleEndian(t.floats));
    return e.str();
}

}  // namespace

TensorValue TensorValue::ofFloats(std::vector<int64_t> dims, std::vector<float> values) {
    TensorValue t;
    t.type = kFloat;
    t.dims = std::move(dims);
    t.floats = std::move(values);
    return t;
}

TensorValue TensorValue::ofInts(std::vector<int64_t> dims, std::vector<int64_t> values) {
    TensorValue t;
    t.type = kInt64;
    t.dims = std::move(dims);
    t.ints = std::move(values);
    return t;
}

// AttributeProto types: FLOAT 1, INT 2, STRING 3, TENSOR 4, FLOATS 6, INTS 7.
Node& Node::attr(const std::string& name, int64_t value) {
    // Only the slot that belongs to the type code is filled; the others keep their defaults and
    // are not written. A second call with the same name appends another attribute instead of
    // replacing the first.
    Attribute a;
    a.name = name;
    a.type = 2;
    a.i = value;
    attributes_.push_back(std::move(a));
    return *this;
}

Node& Node::attr(const std::string& name, float value) {
    Attribute a;
    a.name = name;
    a.type = 1;
    a.f = value;
    attributes_.push_back(std::move(a));
    return *this;
}

Node& Node::attr(const std::string& name, const char* value) {
    Attribute a;
    a.name = name;
    a.type = 3;
    // The pointer must not be null, and the text ends at its first zero byte. This also holds for
    // the std::string overload, which forwards c_str().
    a.s = value;
    attributes_.push_back(std::move(a));
    return *this;
}

Node& Node::attr(const std::string& name, std::vector<int64_t> values) {
    Attribute a;
    a.name = name;
    a.type = 7;
    a.ints = std::move(values);
    attributes_.push_back(std::move(a));
    return *this;
}

Node& Node::attr(const std::string& name, std::vector<float> values) {
    Attribute a;
    a.name = name;
    a.type = 6;
    a.floats = std::move(values);
    attributes_.push_back(std::move(a));
    return *this;
}

Node& Node::attr(const std::string& name, TensorValue value) {
    Attribute a;
    a.name = name;
    a.type = 4;
    a.t = std::move(value);
    attributes_.push_back(std::move(a));
    return *this;
}

// Unlike attr, a repeated call overwrites the earlier value.
Node& Node::name(std::string value) {
    name_ = std::move(value);
    return *this;
}

Node& Node::domain(std::string value) {
    domain_ = std::move(value);
    return *this;
}

Model::Model(int64_t opset, int64_t irVersion) : opset_(opset), irVersion_(irVersion) {}

Model& Model::metadata(std::string key, std::string value) {
    metadata_.emplace_back(std::move(key), std::move(value));
    return *this;
}

Model& Model::input(std::string name, ElementType type, std::vector<Dim> dims) {
    inputs_.push_back({std::move(name), true, type, std::move(dims)});
    return *this;
}

Model& Model::output(std::string name, ElementType type, std::vector<Dim> dims) {
    outputs_.push_back({std::move(name), true, type, std::move(dims)});
    return *this;
}

Model& Model::untypedOutput(std::string name) {
    // kFloat only fills the slot here: with typed false, serialize skips the whole type message.
    outputs_.push_back({std::move(name), false, kFloat, {}});
    return *this;
}

Model& Model::initializer(std::string name, std::vector<int64_t> dims, std::vector<float> values) {
    initializers_.emplace_back(std::move(name),
                               TensorValue::ofFloats(std::move(dims), std::move(values)));
    return *this;
}

Model& Model::initializerInts(std::string name, std::vector<int64_t> dims,
                              std::vector<int64_t> values) {
    initializers_.emplace_back(std::move(name),
                               TensorValue::ofInts(std::move(dims), std::move(values)));
    return *this;
}

Node& Model::node(std::string opType, std::vector<std::string> inputs,
                  std::vector<std::string> outputs) {
    // Growing a deque at its end leaves references to its elements valid, so nodes returned
    // earlier can still be edited; a vector could move them. Nodes are written in call order, and
    // ONNX wants a producer before its consumers.
    nodes_.emplace_back();
    Node& n = nodes_.back();
    n.opType_ = std::move(opType);
    n.inputs_ = std::move(inputs);
    n.outputs_ = std::move(outputs);
    return n;
}

Model& Model::opsetImport(std::string domain, int64_t version) {
    extraOpsets_.emplace_back(std::move(domain), version);
    return *this;
}

// Changes nothing in the model, so it can be called again after further edits.
std::string Model::serialize() const {
    // ValueInfoProto{name 1, type 2} > TypeProto{tensor_type 1} >
    // Tensor{elem_type 1, shape 2} > TensorShapeProto{dim 1} >
    // Dimension{dim_value 1 | dim_param 2}.
    auto valueInfo = [](const ValueInfo& v) {
        Encoder info;
        info.bytesField(1, v.name);
        if (v.typed) {
            Encoder shape;
            for (const Dim& d : v.dims) {
                Encoder dim;
                // A symbolic name wins over the number: {"N", 3} gives dim_param N, then dim_value
                // 3.
                if (d.param.empty())
                    dim.intField(1, d.value);
                else
                    dim.bytesField(2, d.param);
                shape.bytesField(1, dim.str());
            }
            Encoder tensorType;
            tensorType.intField(1, v.type);
            // An empty shape message would declare a scalar, so an unknown rank is expressed by
            // leaving the field out.
            if (!v.dims.empty()) tensorType.bytesField(2, shape.str());
            Encoder type;
            type.bytesField(1, tensorType.str());
            info.bytesField(2, type.str());
        }
        return info.str();
    };

    // GraphProto: node 1, name 2, initializer 5, input 11, output 12.
    Encoder graph;
    for (const Node& n : nodes_) {
        // NodeProto: input 1, output 2, name 3, op_type 4, attribute 5, domain 7.
        Encoder node;
        // Empty names are written too: ONNX marks an omitted optional input this way, and dropping
        // one would shift the inputs after it.
        for (const auto& in : n.inputs_) node.bytesField(1, in);
        for (const auto& out : n.outputs_) node.bytesField(2, out);
        if (!n.name_.empty()) node.bytesField(3, n.name_);
        node.bytesField(4, n.opType_);
        for (const auto& a : n.attributes_) {
            // AttributeProto: name 1, f 2, i 3, s 4, t 5, floats 7, ints 8, type 20.
            Encoder attr;
            attr.bytesField(1, a.name);
            // The cases are attribute type codes, not field numbers: a float has type 1 but goes
            // into field 2.
            switch (a.type) {
                case 1:
                    attr.floatField(2, a.f);
                    break;
                case 2:
                    attr.intField(3, a.i);
                    break;
                case 3:
                    attr.bytesField(4, a.s);
                    break;
                case 4:
                    attr.bytesField(5, encodeTensor("", a.t));
                    break;
                case 6:
                    attr.packedFloats(7, a.floats);
                    break;
                case 7:
                    attr.packedInts(8, a.ints);
                    break;
            }
            attr.intField(20, a.type);
            node.bytesField(5, attr.str());
        }
        if (!n.domain_.empty()) node.bytesField(7, n.domain_);
        graph.bytesField(1, node.str());
    }
    graph.bytesField(2, "graph");
    for (const auto& init : initializers_)
        graph.bytesField(5, encodeTensor(init.first, init.second));
    // Initializers get no input entry of their own, which ONNX allows from IR version 4 on.
    for (const auto& v : inputs_) graph.bytesField(11, valueInfo(v));
    for (const auto& v : outputs_) graph.bytesField(12, valueInfo(v));

    // ModelProto: ir_version 1, producer_name 2, graph 7, opset_import 8,
    // metadata_props 14. OperatorSetIdProto: domain 1, version 2.
    Encoder model;
    model.intField(1, irVersion_);
    model.bytesField(2, "korvane-onnx-writer");
    model.bytesField(7, graph.str());
    Encoder opset;
    // No domain is written here, which makes this the entry for the default ONNX operators.
    opset.intField(2, opset_);
    model.bytesField(8, opset.str());
    for (const auto& extra : extraOpsets_) {
        Encoder o;
        o.bytesField(1, extra.first);
        o.intField(2, extra.second);
        model.bytesField(8, o.str());
    }
    for (const auto& kv : metadata_) {
        Encoder entry;
        entry.bytesField(1, kv.first);
        entry.bytesField(2, kv.second);
        model.bytesField(14, entry.str());
    }
    return model.str();
}

bool Model::save(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    const std::string bytes = serialize();
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing pushes out buffered bytes before the state is tested, so an error that appears only
    // then also returns false.
    return static_cast<bool>(file.flush());
}

}  // namespace onnx_writer
