/*
 * Turns the bytes of a model file into an OnnxModel. A Wire is a cursor over one message;
 * parseOnnxModel walks the top level and hands submessages to the parse functions, each as a Wire
 * limited to that submessage, from graph to node to attribute to tensor. forEachField drives those
 * functions: it reads a tag, and the callback must then consume exactly that field's value. A
 * false result at one level stops the levels above it too, and the model may then be partly
 * filled.
 */
#include <cstring>

#include "OnnxModel.h"

// A reader of the protobuf wire format for the ONNX messages the runtime
// needs. It trusts no length or count in the file: every field is bounded by
// the bytes of its enclosing message.
namespace nurlo {
namespace detail {
namespace {

// The low three bits of a tag. Values 3 and 4, the groups, have no name here, and skip refuses
// them.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Caps on what one file may hold; beyond them the file is refused rather
// than parsed into unbounded memory.
constexpr size_t kMaxNodes = 200000;
// Applies to one list at a time, not to the whole file: the dims of each tensor, for example, may
// reach 1048576 entries.
constexpr size_t kMaxRepeated = 1u << 20;

// A cursor that owns nothing: the bytes must outlive it and every copy of it. Copies share the
// bytes but move separately. A failed read may leave the cursor in the middle of a value, so the
// caller has to give up on the message.
class Wire {
public:
    Wire(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool atEnd() const { return p_ == end_; }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }

    // Seven bits per byte, lowest group first, with the high bit set while more follow. The bytes
    // AC 02 give 0x2C + (2 << 7) = 300.
    bool varint(uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) return false;
            const uint8_t byte = *p_++;
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return true;
        }
        return false;  // more than ten bytes
    }

    // Splits a key into field number and wire type: 0x3A is 58, so the field is 58 >> 3 = 7 and
    // the type 58 & 7 = 2, a length-delimited value.
    bool tag(uint32_t& field, uint32_t& wireType) {
        uint64_t key = 0;
        if (!varint(key)) return false;
        field = static_cast<uint32_t>(key >> 3);
        wireType = static_cast<uint32_t>(key & 7);
        // Protobuf field numbers run from 1 to 2^29 - 1. The upper limit is tested on the 64-bit
        // key, because the narrowed field could have lost high bits and look valid.
        return field != 0 && (key >> 3) <= 0x1fffffff;
    }

    // Gives a view into the buffer rather than a copy, and moves past the whole block.
    bool bytes(const uint8_t*& data, size_t& size) {
        uint64_t length = 0;
        if (!varint(length)) return false;
        // Compared in 64 bits before the length is narrowed or added to the pointer, so a huge
        // length can neither wrap nor move the cursor past the end.
        if (length > static_cast<uint64_t>(end_ - p_)) return false;
        data = p_;
        size = static_cast<size_t>(length);
        p_ += size;
        return true;
    }

    // Assembles a little-endian value byte by byte, whatever the host's byte order or the
    // alignment: 00 00 80 3F gives 0x3F800000, the bits of 1.0f.
    bool fixed(size_t width, uint64_t& value) {
        if (static_cast<size_t>(end_ - p_) < width) return false;
        value = 0;
        for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(p_[i]) << (8 * i);
        p_ += width;
        return true;
    }

    // Moves past a value without keeping it. This is how fields the runtime does not use are
    // passed over, but their lengths are still checked.
    bool skip(uint32_t wireType) {
        uint64_t ignored = 0;
        const uint8_t* data = nullptr;
        size_t size = 0;
        switch (wireType) {
            case kVarint:
                return varint(ignored);
            case kFixed64:
                return fixed(8, ignored);
            case kFixed32:
                return fixed(4, ignored);
            case kLengthDelimited:
                return bytes(data, size);
            default:
                return false;  // groups are not used by ONNX
        }
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

bool readString(Wire& wire, uint32_t wireType, std::string& out) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (wireType != kLengthDelimited || !wire.bytes(data, size)) return false;
    out.assign(reinterpret_cast<const char*>(data), size);
    return true;
}

// The outer cursor moves past the whole submessage at once, so it stands on the next field however
// much of sub is read later.
bool readSubmessage(Wire& wire, uint32_t wireType, Wire& sub) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (wireType != kLengthDelimited || !wire.bytes(data, size)) return false;
    sub = Wire(data, size);
    return true;
}

// A negative number is stored as its 64-bit two's complement in a ten-byte varint; the cast gives
// the sign back.
bool readInt(Wire& wire, uint32_t wireType, int64_t& out) {
    uint64_t v = 0;
    if (wireType != kVarint || !wire.varint(v)) return false;
    out = static_cast<int64_t>(v);
    return true;
}

// A repeated varint field, packed or not.
bool readInts(Wire& wire, uint32_t wireType, std::vector<int64_t>& out) {
    if (wireType == kVarint) {
        int64_t v = 0;
        if (!readInt(wire, wireType, v) || out.size() >= kMaxRepeated) return false;
        out.push_back(v);
        return true;
    }
    // The packed form is one block of varints: 0A 03 03 AC 02 is field 1 with three bytes that
    // hold 3 and 300. Values are appended, so several blocks of one field join up.
    Wire packed(nullptr, 0);
    if (!readSubmessage(wire, wireType, packed)) return false;
    while (!packed.atEnd()) {
        uint64_t v = 0;
        // The cap is tested for each value, since a one-byte varint in the file takes eight bytes
        // in the vector.
        if (!packed.varint(v) || out.size() >= kMaxRepeated) return false;
        out.push_back(static_cast<int64_t>(v));
    }
    return true;
}

float floatFromBits(uint64_t bits) {
    const uint32_t b = static_cast<uint32_t>(bits);
    float f = 0.0f;
    // Copies the bits, because reading the integer through a float pointer would break the
    // aliasing rules.
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// A repeated float field, packed or not.
bool readFloats(Wire& wire, uint32_t wireType, std::vector<float>& out) {
    uint64_t bits = 0;
    if (wireType == kFixed32) {
        if (!wire.fixed(4, bits) || out.size() >= kMaxRepeated) return false;
        out.push_back(floatFromBits(bits));
        return true;
    }
    Wire packed(nullptr, 0);
    if (!readSubmessage(wire, wireType, packed)) return false;
    while (!packed.atEnd()) {
        // A block whose length is not a multiple of four fails here, on its incomplete last value.
        if (!packed.fixed(4, bits) || out.size() >= kMaxRepeated) return false;
        out.push_back(floatFromBits(bits));
    }
    return true;
}

// Counts the elements of a repeated numeric field, packed or not, without
// keeping them. `width` is 4 or 8 for fixed-width fields, 0 for varints.
bool countElements(Wire& wire, uint32_t wireType, size_t width, uint64_t& count) {
    if (wireType != kLengthDelimited) {
        // An unpacked element must have the wire type that belongs to the width, or the field is
        // malformed.
        const uint32_t expected = width == 4 ? kFixed32 : width == 8 ? kFixed64 : kVarint;
        if (wireType != expected || !wire.skip(wireType)) return false;
        ++count;
        return true;
    }
    Wire packed(nullptr, 0);
    if (!readSubmessage(wire, wireType, packed)) return false;
    if (width) {
        // Fixed-width elements are counted by division: with width 4, 12 bytes are 3 elements and
        // 10 bytes are refused.
        if (packed.remaining() % width) return false;
        count += packed.remaining() / width;
        return true;
    }
    // Varints differ in length, so they have to be decoded one by one to be counted.
    while (!packed.atEnd()) {
        uint64_t ignored = 0;
        if (!packed.varint(ignored)) return false;
        ++count;
    }
    return true;
}

// Reads every field of one message in turn: `onField(field, wireType)`
// consumes that field's value and returns false when it is malformed.
template <typename OnField>
bool forEachField(Wire& wire, OnField&& onField) {
    // The callback must read from this same cursor. The parse functions see to that by passing
    // their own wire parameter, which their lambdas capture by reference.
    while (!wire.atEnd()) {
        uint32_t field = 0, type = 0;
        if (!wire.tag(field, type) || !onField(field, type)) return false;
    }
    return true;
}

// TensorProto: dims 1, data_type 2, float_data 4, int32_data 5, int64_data 7,
// name 8, raw_data 9, double_data 10, uint64_data 11, data_location 14.
bool parseTensor(Wire wire, OnnxTensor& t) {
    // Held here until the whole message is read: fields may come in any order, so data_type can
    // follow the values, and only then is it known whether to keep them.
    std::vector<int64_t> int64Data;
    const uint8_t* raw = nullptr;
    size_t rawSize = 0;
    const bool complete = forEachField(wire, [&](uint32_t field, uint32_t type) {
        bool ok = true;
        int64_t v = 0;
        switch (field) {
            case 1:
                ok = readInts(wire, type, t.dims);
                break;
            case 2:
                ok = readInt(wire, type, v);
                t.dataType = static_cast<int32_t>(v);
                break;
            case 4:
            case 5:
            case 10:
            case 11:
                // Field 4 holds 4-byte floats and field 10 holds 8-byte doubles; fields 5 and 11
                // are varints, given as width 0.
                ok = countElements(wire, type, field == 4 ? 4 : field == 10 ? 8 : 0, t.typedCount);
                break;
            case 7:
                ok = readInts(wire, type, int64Data);
                break;
            case 8:
                ok = readString(wire, type, t.name);
                break;
            case 9:
                // raw points into the file's bytes and is used only before this function returns.
                // If the field is repeated, the last one counts.
                ok = type == kLengthDelimited && wire.bytes(raw, rawSize);
                t.hasRawData = true;
                t.rawDataSize = rawSize;
                break;
            case 14:
                ok = readInt(wire, type, v);
                t.externalData = v != 0;
                break;
            default:
                ok = wire.skip(type);
                break;
        }
        return ok;
    });
    if (!complete) return false;
    // int64_data was collected rather than counted, so its elements join the total here.
    t.typedCount += int64Data.size();
    if (t.dataType != kOnnxInt64) return true;
    if (!int64Data.empty()) {
        // A longer list is dropped and hasInt64Values stays false, which tells the user of the
        // tensor that the values are unknown, not that there are none.
        if (int64Data.size() <= OnnxTensor::kMaxKeptValues) {
            t.int64Values = std::move(int64Data);
            t.hasInt64Values = true;
        }
    } else if (raw && rawSize % 8 == 0 && rawSize / 8 <= OnnxTensor::kMaxKeptValues) {
        // Raw data is little-endian, eight bytes a value: 24 bytes give three values.
        for (size_t i = 0; i < rawSize; i += 8) {
            uint64_t u = 0;
            for (size_t b = 0; b < 8; ++b) u |= static_cast<uint64_t>(raw[i + b]) << (8 * b);
            t.int64Values.push_back(static_cast<int64_t>(u));
        }
        t.hasInt64Values = true;
    } else if (!raw) {
        t.hasInt64Values = true;  // no values: an empty tensor
    }
    return true;
}

// AttributeProto: name 1, f 2, i 3, s 4, t 5, g 6, floats 7, ints 8, type 20.
bool parseAttribute(Wire wire, OnnxAttribute& a) {
    return forEachField(wire, [&](uint32_t field, uint32_t type) {
        bool ok = true;
        uint64_t bits = 0;
        int64_t v = 0;
        Wire sub(nullptr, 0);
        switch (field) {
            case 1:
                ok = readString(wire, type, a.name);
                break;
            case 2:
                ok = type == kFixed32 && wire.fixed(4, bits);
                a.f = floatFromBits(bits);
                break;
            case 3:
                ok = readInt(wire, type, a.i);
                break;
            case 4:
                ok = readString(wire, type, a.s);
                break;
            case 5:
                ok = readSubmessage(wire, type, sub) && parseTensor(sub, a.t);
                a.hasTensor = ok;
                break;
            case 6:
                // A subgraph is noted but not parsed. The nesting of parse calls therefore has a
                // fixed depth, whatever the file contains.
                ok = wire.skip(type);
                a.hasGraph = true;
                break;
            case 7:
                ok = readFloats(wire, type, a.floats);
                break;
            case 8:
                ok = readInts(wire, type, a.ints);
                break;
            case 20:
                ok = readInt(wire, type, v);
                a.type = static_cast<int32_t>(v);
                break;
            default:
                ok = wire.skip(type);
                break;
        }
        return ok;
    });
}

// NodeProto: input 1, output 2, name 3, op_type 4, attribute 5, domain 7.
bool parseNode(Wire wire, OnnxNode& n) {
    return forEachField(wire, [&](uint32_t field, uint32_t type) {
        bool ok = true;
        Wire sub(nullptr, 0);
        switch (field) {
            case 1:
            case 2: {
                auto& list = field == 1 ? n.inputs : n.outputs;
                if (list.size() >= kMaxRepeated) return false;
                // Added before the string is read, so an empty name keeps its place. ONNX marks an
                // omitted optional input with an empty name, and later inputs are found by
                // position.
                list.emplace_back();
                ok = readString(wire, type, list.back());
                break;
            }
            case 3:
                ok = readString(wire, type, n.name);
                break;
            case 4:
                ok = readString(wire, type, n.opType);
                break;
            case 5:
                if (n.attributes.size() >= kMaxRepeated) return false;
                n.attributes.emplace_back();
                ok = readSubmessage(wire, type, sub) && parseAttribute(sub, n.attributes.back());
                break;
            case 7:
                ok = readString(wire, type, n.domain);
                break;
            default:
                ok = wire.skip(type);
                break;
        }
        return ok;
    });
}

// TensorShapeProto.Dimension: dim_value 1, dim_param 2.
bool parseDimension(Wire wire, int64_t& dim) {
    // Stays -1 when the message has no dim_value: a dimension with only a dim_param is -1, one
    // with dim_value 224 is 224.
    dim = -1;
    return forEachField(wire, [&](uint32_t field, uint32_t type) {
        bool ok = true;
        if (field == 1) {
            ok = readInt(wire, type, dim);
            // A negative size carries no usable extent and is folded into the one marker for
            // unknown.
            if (ok && dim < 0) dim = -1;
        } else {
            ok = wire.skip(type);  // dim_param and denotation: symbolic
        }
        return ok;
    });
}

// ValueInfoProto{name 1, type 2} > TypeProto{tensor_type 1} >
// TypeProto.Tensor{elem_type 1, shape 2} > TensorShapeProto{dim 1}.
bool parseShape(Wire wire, OnnxValueInfo& info) {
    // Set even if no dimension follows, which separates a scalar (a shape with no dimensions) from
    // a value without a shape.
    info.hasShape = true;
    return forEachField(wire, [&](uint32_t field, uint32_t type) {
        if (field != 1) return wire.skip(type);
        if (info.dims.size() >= kMaxRepeated) return false;
        Wire sub(nullptr, 0);
        int64_t dim = -1;
        if (!readSubmessage(wire, type, sub) || !parseDimension(sub, dim)) return false;
        info.dims.push_back(dim);
        return true;
    });
}

bool parseTensorType(Wire wire, OnnxValueInfo& info) {
    info.hasTensorType = true;
    return forEachField(wire, [&](uint32_t field, uint32_t type) {
        bool ok = true;
        int64_t v = 0;
        Wire sub(nullptr, 0);
        if (field == 1) {
            ok = readInt(wire, type, v);
            info.elementType = static_cast<int32_t>(v);
        } else if (field == 2) {
            ok = readSubmessage(wire, type, sub) && parseShape(sub, info);
        } else {
            ok = wire.skip(type);
        }
        return ok;
    });
}

bool parseType(Wire wire, OnnxValueInfo& info) {
    return forEachField(wire, [&](uint32_t field, uint32_t type) {
        Wire sub(nullptr, 0);
        // Other kinds of type, such as sequences, are skipped and leave hasTensorType false.
        bool ok = field == 1 ? readSubmessage(wire, type, sub) && parseTensorType(sub, info)
                             : wire.skip(type);
        return ok;
    });
}

bool parseValueInfo(Wire wire, OnnxValueInfo& info) {
    return forEachField(wire, [&](uint32_t field, uint32_t type) {
        Wire sub(nullptr, 0);
        bool ok = true;
        if (field == 1)
            ok = readString(wire, type, info.name);
        else if (field == 2)
            ok = readSubmessage(wire, type, sub) && parseType(sub, info);
        else
            ok = wire.skip(type);
        return ok;
    });
}

// GraphProto: node 1, initializer 5, input 11, output 12.
bool parseGraph(Wire wire, OnnxModel& m, std::string& error) {
    return forEachField(wire, [&](uint32_t field, uint32_t type) {
        Wire sub(nullptr, 0);
        bool ok = true;
        switch (field) {
            case 1:
                if (m.nodes.size() >= kMaxNodes) {
                    // Set here because the caller only writes its general message when error is
                    // still empty.
                    error = "too many nodes";
                    return false;
                }
                m.nodes.emplace_back();
                ok = readSubmessage(wire, type, sub) && parseNode(sub, m.nodes.back());
                break;
            case 5:
                if (m.initializers.size() >= kMaxRepeated) return false;
                m.initializers.emplace_back();
                ok = readSubmessage(wire, type, sub) && parseTensor(sub, m.initializers.back());
                break;
            case 11:
            case 12: {
                auto& list = field == 11 ? m.inputs : m.outputs;
                if (list.size() >= kMaxRepeated) return false;
                list.emplace_back();
                ok = readSubmessage(wire, type, sub) && parseValueInfo(sub, list.back());
                break;
            }
            default:
                ok = wire.skip(type);
                break;
        }
        return ok;
    });
}

// OperatorSetIdProto: domain 1, version 2. StringStringEntryProto: key 1, value 2.
bool parsePair(Wire wire, std::string& first, std::string& secondText, int64_t* secondInt) {
    // secondInt chooses how field 2 is read: as an integer when it is set, otherwise as text. An
    // absent field leaves its output unchanged, so an operator set without a domain keeps the
    // empty string.
    return forEachField(wire, [&](uint32_t field, uint32_t type) {
        bool ok = true;
        if (field == 1)
            ok = readString(wire, type, first);
        else if (field == 2)
            ok = secondInt ? readInt(wire, type, *secondInt) : readString(wire, type, secondText);
        else
            ok = wire.skip(type);
        return ok;
    });
}

}  // namespace

// A linear search that returns the first match. The pointer goes into attributes and is valid only
// until that vector changes.
const OnnxAttribute* OnnxNode::attribute(const char* attributeName) const {
    for (const auto& a : attributes)
        if (a.name == attributeName) return &a;
    return nullptr;
}

// ModelProto: ir_version 1, graph 7, opset_import 8, metadata_props 14.
bool parseOnnxModel(const uint8_t* data, size_t size, OnnxModel& m, std::string& error) {
    // Clears what an earlier parse left, since the parsers below append to the lists. error is not
    // cleared, so callers pass in an empty string.
    m = OnnxModel();
    Wire wire(data, size);
    while (!wire.atEnd()) {
        uint32_t field = 0, type = 0;
        if (!wire.tag(field, type)) {
            error = "malformed field";
            return false;
        }
        Wire sub(nullptr, 0);
        bool ok = true;
        std::string text;
        int64_t version = 0;
        switch (field) {
            case 1:
                ok = readInt(wire, type, m.irVersion);
                break;
            case 7:
                // A second graph would be appended to the lists of the first, so it is refused.
                if (m.hasGraph) {
                    error = "more than one graph";
                    return false;
                }
                m.hasGraph = true;
                ok = readSubmessage(wire, type, sub) && parseGraph(sub, m, error);
                break;
            case 8:
                // text can stand for both strings, because the second is not touched when an
                // integer is wanted.
                ok = readSubmessage(wire, type, sub) && parsePair(sub, text, text, &version);
                if (ok) m.opsets.emplace_back(text, version);
                break;
            case 14: {
                std::string key, value;
                ok = readSubmessage(wire, type, sub) && parsePair(sub, key, value, nullptr);
                if (ok) {
                    if (m.metadata.size() >= kMaxRepeated) return false;
                    m.metadata.emplace_back(std::move(key), std::move(value));
                }
                break;
            }
            default:
                ok = wire.skip(type);
                break;
        }
        if (!ok) {
            // Names the top-level field: a fault deep inside a node is reported as field 7, the
            // graph.
            if (error.empty()) error = "malformed field " + std::to_string(field);
            return false;
        }
    }
    // An empty input also ends here, as the loop above never runs for it.
    if (!m.hasGraph) {
        error = "no graph";
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace nurlo
