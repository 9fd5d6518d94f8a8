#pragma once

#include <onnx_writer/OnnxWriter.h>

#include <string>

#include "Estimator/Frame/PlanContracts.h"
#include "support/TempDir.h"

// Fixture plans built from a plan contract: the contract's input, and each
// output value an affine function of the item's mean input value, scaled by
// the contract's input range:
//   output k, value j = mean / inputRange * (1 + 0.1 * j) + 0.01 * k
// so images of different brightness give different records.
namespace korvane_test {

enum class ContractVariant {
    Full,       // as the contract says
    FewValues,  // the last output one value per item short (when it has two or more)
    OneRow,     // every output a single row, whatever the batch
};

float contractValue(const tolm_plans::PlanContract& contract, uint32_t output, uint32_t value,
                    float mean);

onnx_writer::Model contractPlan(const tolm_plans::PlanContract& contract,
                                ContractVariant variant = ContractVariant::Full);

// Writes "<name>_<suffix>.plan" into `dir`; returns its path.
std::string writeContractPlan(const TempDir& dir, const tolm_plans::PlanContract& contract,
                              const char* suffix, ContractVariant variant = ContractVariant::Full);

}  // namespace korvane_test
