/*
 * Decides whether a parsed ONNX model stays within the forms this runtime computes correctly, and
 * extracts its input and output declarations. A short-lived Checker tests the version numbers,
 * collects constants from initializers and Constant nodes, reads the declared inputs and outputs,
 * and last walks the nodes. That order matters, because the node rules use the operator set
 * version, the constant map and the input names left by the earlier steps. The first refusal ends
 * the check and puts its text in the caller's reason string. Constants are kept as pointers into
 * the model, which must stay unchanged meanwhile.
 */
#include "PlanChecker.h"

#include <cmath>
#include <map>
#include <set>

namespace nurlo {
namespace detail {
namespace {

constexpr int64_t kMinIrVersion = 3;
constexpr int64_t kMaxIrVersion = 9;
// Operator sets whose semantics the compute library implements for every
// allowed operator (Softmax changed at 13; ReduceMean's axes move to an
// input at 18).
constexpr int64_t kMinOpset = 13;
constexpr int64_t kMaxOpset = 17;

// ONNX treats the empty domain and "ai.onnx" as the same one, so both spellings have to match, for
// operator set imports and for nodes alike.
bool isDefaultDomain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// Operators computed correctly in the forms the checks below allow.
const std::set<std::string>& allowedOperators() {
    // Built once, on first use. A name listed here passes with no limits beyond the general ones
    // unless checkNode has a branch for it, so an operator that is correct only in some forms
    // needs an entry here and a rule there.
    static const std::set<std::string> ops = {
        "Abs",
        "Add",
        "ArgMax",
        "AveragePool",
        "BatchNormalization",
        "Concat",
        "Constant",
        "Conv",
        "ConvTranspose",
        "Div",
        "Dropout",
        "Exp",
        "Flatten",
        "Gather",
        "Gemm",
        "GlobalAveragePool",
        "GlobalMaxPool",
        "HardSigmoid",
        "HardSwish",
        "Identity",
        "LeakyRelu",
        "Log",
        "MatMul",
        "MaxPool",
        "Mul",
        "Neg",
        "PRelu",
        "Pad",
        "Pow",
        "ReduceL2",
        "ReduceMean",
        "Relu",
        "Reshape",
        "Resize",
        "Sigmoid",
        "Slice",
        "Softmax",
        "Split",
        "Sqrt",
        "Sub",
        "Tanh",
        "Transpose",
    };
    return ops;
}

// Bytes of one element of an ONNX element type; 0 for types that cannot be
// constants here (strings, complex, unknown).
uint64_t onnxElementSize(int32_t type) {
    // The result 0 doubles as a refusal signal, which consistentConstant tests before it
    // multiplies by the size.
    switch (type) {
        case 2:  // UINT8
        case 3:  // INT8
        case 9:  // BOOL
            return 1;
        case 4:   // UINT16
        case 5:   // INT16
        case 10:  // FLOAT16
            return 2;
        case 1:   // FLOAT
        case 6:   // INT32
        case 12:  // UINT32
            return 4;
        case 7:   // INT64
        case 11:  // DOUBLE
        case 13:  // UINT64
            return 8;
        default:
            return 0;
    }
}

// Whether a constant's stored values match its declared dimensions. The
// compute library copies the declared size from the stored bytes, so a
// mismatch would read past them.
bool consistentConstant(const OnnxTensor& t, std::string& why) {
    if (t.externalData) {
        why = "external data is not supported";
        return false;
    }
    const uint64_t size = onnxElementSize(t.dataType);
    if (size == 0) {
        why = "element type " + std::to_string(t.dataType) + " is not supported";
        return false;
    }
    // Starting at 1 makes a scalar, which has no dimensions, count as one element.
    uint64_t count = 1;
    for (int64_t d : t.dims) {
        // The limit is tested by division before multiplying, so count stays at or below 2^40 and
        // still fits 64 bits when multiplied by the largest element size, 8. A zero dimension
        // skips the division and makes count 0, which then demands empty storage.
        if (d < 0 || (d > 0 && count > (uint64_t{1} << 40) / static_cast<uint64_t>(d))) {
            why = "bad dimensions";
            return false;
        }
        count *= static_cast<uint64_t>(d);
    }
    // Values may sit in the raw bytes or in a typed list, not in both. A 3x4 float constant needs
    // exactly 48 raw bytes and no typed values or, without raw data, exactly 12 typed values.
    const bool ok =
        t.hasRawData ? (t.typedCount == 0 && t.rawDataSize == count * size) : t.typedCount == count;
    if (!ok) why = "its stored values do not match its dimensions";
    return ok;
}

// Holds references to the model and the caller's reason string, so both must outlive it. The
// collected names are never cleared, so another model needs a new instance.
class Checker {
public:
    Checker(const OnnxModel& model, std::string& reason) : model_(model), reason_(reason) {}

    bool run(CheckedModel& checked) {
        if (model_.irVersion < kMinIrVersion || model_.irVersion > kMaxIrVersion)
            return fail("IR version " + std::to_string(model_.irVersion) + " is not supported (" +
                        std::to_string(kMinIrVersion) + " to " + std::to_string(kMaxIrVersion) +
                        ")");
        if (!checkOpset()) return false;
        std::string why;
        for (const auto& t : model_.initializers) {
            if (!consistentConstant(t, why)) return fail("initializer '" + t.name + "': " + why);
            // The map points at the element inside the model, which is why the loop binds by
            // reference; the address of a copy would dangle.
            constants_[t.name] = &t;
        }
        for (const auto& n : model_.nodes) {
            for (const auto& a : n.attributes)
                if (a.hasTensor && !consistentConstant(a.t, why))
                    return failNode(n, "attribute '" + a.name + "': " + why);
            if (n.opType != "Constant" || n.outputs.size() != 1) continue;
            const OnnxAttribute* value = n.attribute("value");
            // A Constant in another form still enters the map, with a null pointer: the output is
            // known to be constant but its values are not. These outputs are collected before any
            // node rule runs, so the position of a Constant in the node list does not matter.
            constants_[n.outputs[0]] = value && value->hasTensor ? &value->t : nullptr;
        }
        if (!checkInputs(checked) || !checkOutputs(checked)) return false;
        for (const auto& n : model_.nodes)
            if (!checkNode(n)) return false;
        return true;
    }

private:
    bool fail(std::string why) {
        reason_ = std::move(why);
        return false;
    }

    // Puts the operator and, if there is one, the node name before the reason, as in "operator
    // Gemm (node fc1): B must be a constant".
    bool failNode(const OnnxNode& n, const std::string& why) {
        return fail("operator " + (n.opType.empty() ? std::string("(none)") : n.opType) +
                    (n.name.empty() ? std::string() : " (node " + n.name + ")") + ": " + why);
    }

    bool checkOpset() {
        bool found = false;
        for (const auto& opset : model_.opsets) {
            // Imports of other domains are passed over; a node that uses one is refused in
            // checkNode.
            if (!isDefaultDomain(opset.first)) continue;
            // Two imports would leave the version ambiguous. Because both spellings match, "" and
            // "ai.onnx" side by side count as a repeat.
            if (found) return fail("the default operator set is imported twice");
            found = true;
            opset_ = opset.second;
        }
        if (!found) return fail("no default operator set import");
        if (opset_ < kMinOpset || opset_ > kMaxOpset)
            return fail("operator set " + std::to_string(opset_) + " is not supported (" +
                        std::to_string(kMinOpset) + " to " + std::to_string(kMaxOpset) + ")");
        return true;
    }

    static bool validRank(const OnnxValueInfo& v) {
        return v.dims.size() >= 2 && v.dims.size() <= 5;
    }

    bool checkInputs(CheckedModel& checked) {
        std::set<std::string> names;
        for (const auto& v : model_.inputs) {
            // Has to come before the type and rank tests. IR version 3 requires initializers to be
            // listed among the graph inputs, and an int64 shape constant there would fail rules
            // meant for real inputs.
            if (constants_.count(v.name)) continue;  // an initializer listed as input
            const std::string what = "input '" + v.name + "'";
            if (v.name.empty()) return fail("an input has no name");
            if (!names.insert(v.name).second) return fail(what + " is declared twice");
            if (!v.hasTensorType || !v.hasShape) return fail(what + " has no tensor shape");
            if (v.elementType != kOnnxFloat && v.elementType != kOnnxUInt8)
                return fail(what + " must be float or uint8");
            if (!validRank(v)) return fail(what + " must have 2 to 5 dimensions");
            graphInputs_.insert(v.name);
            checked.inputs.push_back(
                {v.name, v.elementType == kOnnxFloat ? DataType::Float32 : DataType::UInt8,
                 v.dims});
        }
        if (checked.inputs.empty()) return fail("the graph has no input");
        return true;
    }

    bool checkOutputs(CheckedModel& checked) {
        std::set<std::string> names;
        for (const auto& v : model_.outputs) {
            const std::string what = "output '" + v.name + "'";
            if (v.name.empty()) return fail("an output has no name");
            if (!names.insert(v.name).second) return fail(what + " is declared twice");
            if (!v.hasTensorType || !v.hasShape) return fail(what + " has no tensor shape");
            if (v.elementType != kOnnxFloat && v.elementType != kOnnxInt64 &&
                v.elementType != kOnnxInt32)
                return fail(what + " must be float (or integer, returned as float)");
            if (!validRank(v)) return fail(what + " must have 2 to 5 dimensions");
            // Integer outputs, such as the int64 result of ArgMax, are declared as Float32 too,
            // because results are converted to float before they are returned.
            checked.outputs.push_back({v.name, DataType::Float32, v.dims});
        }
        if (checked.outputs.empty()) return fail("the graph has no output");
        return true;
    }

    // Input `index` of the node, or "" when absent.
    static const std::string& input(const OnnxNode& n, size_t index) {
        // Static because a reference to it is returned and must stay valid after the call. ONNX
        // marks a skipped optional input with an empty name, so skipped and missing trailing
        // inputs look the same to callers.
        static const std::string none;
        return index < n.inputs.size() ? n.inputs[index] : none;
    }

    // Also true for an entry with a null pointer: it tells whether a value is fixed, not whether
    // its content can be read.
    bool isConstant(const std::string& name) const { return constants_.count(name) != 0; }

    // The values of a constant 64-bit integer input, or null when not known.
    const std::vector<int64_t>* constantInts(const std::string& name) const {
        auto it = constants_.find(name);
        // Null covers a name that is not constant, a constant without a readable tensor, and one
        // without 64-bit integer values. Callers refuse the node in each case, so a shape computed
        // at run time is turned away.
        if (it == constants_.end() || !it->second || !it->second->hasInt64Values) return nullptr;
        return &it->second->int64Values;
    }

    // The fallback has to be the default that ONNX gives the attribute, since a model may leave it
    // out and mean that value.
    static int64_t intAttr(const OnnxNode& n, const char* name, int64_t fallback) {
        const OnnxAttribute* a = n.attribute(name);
        return a ? a->i : fallback;
    }
    static float floatAttr(const OnnxNode& n, const char* name, float fallback) {
        const OnnxAttribute* a = n.attribute(name);
        return a ? a->f : fallback;
    }
    static std::string stringAttr(const OnnxNode& n, const char* name, const char* fallback) {
        const OnnxAttribute* a = n.attribute(name);
        return a ? a->s : std::string(fallback);
    }

    // An absent input fails as well, since its name comes back empty; for an optional input,
    // callers test for absence first.
    bool requireConstant(const OnnxNode& n, size_t index, const char* what) {
        const std::string& name = input(n, index);
        if (name.empty() || !isConstant(name))
            return failNode(n, std::string(what) + " must be a constant");
        return true;
    }

    bool checkNode(const OnnxNode& n) {
        if (!isDefaultDomain(n.domain))
            return failNode(n, "domain '" + n.domain + "' is not supported");
        if (!allowedOperators().count(n.opType)) return failNode(n, "not in the allowed set");
        // Flag and declared type are both tested, so an attribute typed as a graph is refused even
        // when it carries none.
        for (const auto& a : n.attributes)
            if (a.hasGraph || a.type == kAttrGraph)
                return failNode(n, "subgraphs are not supported");
        const std::string& op = n.opType;

        if (op == "Gemm") {
            // ONNX's default for transB is 0, so a Gemm that leaves it out is refused.
            if (intAttr(n, "transA", 0) != 0 || intAttr(n, "transB", 0) != 1 ||
                floatAttr(n, "alpha", 1.0f) != 1.0f || floatAttr(n, "beta", 1.0f) != 1.0f)
                return failNode(n,
                                "only transA=0, transB=1, alpha=beta=1 is computed correctly "
                                "(use MatMul and Add)");
            if (!requireConstant(n, 1, "B")) return false;
            return input(n, 2).empty() || requireConstant(n, 2, "C");
        }
        if (op == "Split") {
            // From operator set 13 on, the sizes arrive as the second input, so its absence means
            // an equal split: 6 channels over 3 outputs give 2 each.
            if (!input(n, 1).empty()) return failNode(n, "only equal splits (no 'split' input)");
            return true;
        }
        if (op == "Reshape") {
            if (intAttr(n, "allowzero", 0) != 0) return failNode(n, "allowzero is not supported");
            const std::vector<int64_t>* shape = constantInts(input(n, 1));
            if (!shape || shape->empty()) return failNode(n, "the shape must be an int64 constant");
            // The first slot must leave the batch size open: 0 copies it from the input, a meaning
            // that holds because allowzero was refused above, and -1 infers it. {-1, 256} passes,
            // while {1, 256} would fix the batch at one.
            if ((*shape)[0] != 0 && (*shape)[0] != -1)
                return failNode(n, "the batch slot of the shape must be 0 or -1");
            return true;
        }
        if (op == "Slice") {
            // Input 0 is the data and may vary, hence the start at 1. Empty names are skipped
            // because axes and steps are optional.
            for (size_t i = 1; i < n.inputs.size(); ++i)
                if (!input(n, i).empty() && !isConstant(input(n, i)))
                    return failNode(n, "starts, ends, axes and steps must be constants");
            // There is one start value per sliced axis, so starts of {0} pass and {0, 0} is
            // refused.
            const std::vector<int64_t>* starts = constantInts(input(n, 1));
            if (!starts || starts->size() != 1) return failNode(n, "only one axis per Slice");
            return true;
        }
        if (op == "Gather") {
            const std::vector<int64_t>* index = constantInts(input(n, 1));
            if (!index || index->size() != 1)
                return failNode(n, "the index must be one int64 constant");
            return true;
        }
        if (op == "Resize") {
            // ONNX takes nearest when the mode is left out, so such a node must meet the nearest
            // rules below.
            const std::string mode = stringAttr(n, "mode", "nearest");
            // The compute library refuses the mode when it is left implicit.
            if (!n.attribute("coordinate_transformation_mode"))
                return failNode(n, "coordinate_transformation_mode must be given");
            const std::string coords = stringAttr(n, "coordinate_transformation_mode", "");
            if (mode == "linear") {
                if (coords != "half_pixel") return failNode(n, "linear mode needs half_pixel");
            } else if (mode == "nearest") {
                if (coords != "half_pixel" && coords != "asymmetric")
                    return failNode(n, "nearest mode needs half_pixel or asymmetric");
            } else {
                return failNode(n, "mode '" + mode + "' is not supported");
            }
            for (size_t i = 1; i < n.inputs.size(); ++i)
                if (!input(n, i).empty() && !isConstant(input(n, i)))
                    return failNode(n, "roi, scales and sizes must be constants");
            return true;
        }
        if (op == "Pad") {
            if (stringAttr(n, "mode", "constant") != "constant")
                return failNode(n, "only constant padding");
            return requireConstant(n, 1, "pads");
        }
        if (op == "Conv" || op == "ConvTranspose") {
            if (!requireConstant(n, 1, "the weight")) return false;
            // An absent bias passes; one that is given has to be constant like the weight.
            return input(n, 2).empty() || requireConstant(n, 2, "the bias");
        }
        if (op == "BatchNormalization") {
            for (size_t i = 1; i <= 4; ++i)
                if (!requireConstant(n, i, "scale, bias, mean and variance")) return false;
            if (n.outputs.size() > 1) return failNode(n, "training outputs are not supported");
            return true;
        }
        if (op == "PRelu") return requireConstant(n, 1, "the slope");
        if (op == "Pow") return requireConstant(n, 1, "the exponent");
        if (op == "MaxPool" && n.outputs.size() > 1)
            return failNode(n, "the indices output is not supported");
        // HardSwish entered ONNX with operator set 14, one above the minimum that checkOpset
        // accepts.
        if (op == "HardSwish" && opset_ < 14) return failNode(n, "needs operator set 14");
        if (op == "Constant") {
            // Refusing the other value forms here also settles the null entries that run put in
            // the constant map.
            const OnnxAttribute* value = n.attribute("value");
            if (!value || !value->hasTensor) return failNode(n, "only the 'value' tensor form");
            return true;
        }
        if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") {
            // Two direct graph inputs are refused; an input combined with a constant or with
            // another node's output passes.
            if (graphInputs_.count(input(n, 0)) && graphInputs_.count(input(n, 1)))
                return failNode(n, "both operands are graph inputs");
            return true;
        }
        return true;
    }

    const OnnxModel& model_;
    std::string& reason_;
    int64_t opset_ = 0;
    // Keyed by initializer or Constant output name; null marks a constant whose values are not
    // available.
    std::map<std::string, const OnnxTensor*> constants_;
    std::set<std::string> graphInputs_;
};

}  // namespace

// Clearing first keeps entries of an earlier call out of the result. After a refusal it may hold
// the declarations accepted so far, so use it only when this returns true.
bool checkOnnxModel(const OnnxModel& model, CheckedModel& checked, std::string& reason) {
    checked = CheckedModel();
    return Checker(model, reason).run(checked);
}

}  // namespace detail
}  // namespace nurlo
