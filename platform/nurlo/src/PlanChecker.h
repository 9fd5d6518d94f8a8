#pragma once

#include <nurlo/Plan.h>

#include <string>
#include <vector>

#include "OnnxModel.h"

namespace nurlo {
namespace detail {

// What the checker hands on: the graph inputs (initializers removed) and
// outputs as the runtime declares them.
struct CheckedModel {
    std::vector<TensorInfo> inputs;
    std::vector<TensorInfo> outputs;
};

// Checks a parsed model against what this runtime computes correctly: IR
// version, operator set, input and output types and ranks, and every node's
// operator and attribute form. False with a reason naming the operator (or
// the declaration) that is refused.
bool checkOnnxModel(const OnnxModel& model, CheckedModel& checked, std::string& reason);

}  // namespace detail
}  // namespace nurlo
