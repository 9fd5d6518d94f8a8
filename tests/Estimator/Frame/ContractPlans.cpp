/*
 * Builds small ONNX models whose outputs can be worked out by hand from a plan contract, and saves
 * them where the estimators look for their plans. The input is averaged per channel and flattened,
 * and one dense layer per output then turns the channel means into that output's values. The
 * layer's weights and biases are derived from the same formula that gives the expected values, so
 * the two can't drift apart. The variants bend the result shapes on purpose, to produce plans that
 * load but break the contract.
 */
#include "Estimator/Frame/ContractPlans.h"

#include <vector>

namespace korvane_test {

// With an input range of 255 and a mean of 220, output 0 gives 220 / 255 = 0.863 for value 0 and
// 0.863 * 1.1 = 0.949 for value 1. Output 1 adds 0.01 to each.
float contractValue(const tolm_plans::PlanContract& contract, uint32_t output, uint32_t value,
                    float mean) {
    return mean / contract.inputRange * (1.0f + 0.1f * static_cast<float>(value)) +
           0.01f * static_cast<float>(output);
}

onnx_writer::Model contractPlan(const tolm_plans::PlanContract& contract, ContractVariant variant) {
    onnx_writer::Model m;
    const int channels = contract.channels;
    m.input(contract.input, onnx_writer::kFloat, {"N", channels, contract.height, contract.width});
    m.node("GlobalAveragePool", {contract.input}, {"gap"});
    m.node("Flatten", {"gap"}, {"flat"}).attr("axis", 1);
    for (uint32_t k = 0; k < contract.outputCount; ++k) {
        const tolm_plans::OutputContract& out = contract.outputs[k];
        int values = static_cast<int>(out.valuesPerItem);
        // An output is never made empty: a plan whose last output holds one value
        // stays whole.
        if (variant == ContractVariant::FewValues && k + 1 == contract.outputCount && values > 1)
            --values;
        std::vector<float> weights, biases;
        // The formula is affine in the mean, so its value at 0 is the bias and the step from 0 to
        // 1 is the slope. Splitting the slope evenly over the channels makes the weighted sum
        // equal slope times the overall mean.
        for (int j = 0; j < values; ++j) {
            // The mean over channels of the per-channel means, scaled.
            const float slope =
                contractValue(contract, k, j, 1.0f) - contractValue(contract, k, j, 0.0f);
            for (int c = 0; c < channels; ++c) weights.push_back(slope / channels);
            biases.push_back(contractValue(contract, k, j, 0.0f));
        }
        const std::string name = out.name;
        // The contract's output name must belong to the last node, so in the one-row variant the
        // dense layer takes a "_rows" name and leaves the real one to ReduceMean.
        const std::string dense = variant == ContractVariant::OneRow ? name + "_rows" : name;
        m.initializer(name + "_w", {values, channels}, weights);
        m.initializer(name + "_b", {values}, biases);
        // The weights are stored as {values, channels}, while the flattened input is {N,
        // channels}. transB turns them so that the product is {N, values}.
        m.node("Gemm", {"flat", name + "_w", name + "_b"}, {dense}).attr("transB", 1);
        if (variant == ContractVariant::OneRow) {
            // Averages over the batch axis and keeps it with size 1, so a batch of three still
            // yields {1, values}.
            m.node("ReduceMean", {dense}, {name}).attr("axes", {0}).attr("keepdims", 1);
            m.output(name, onnx_writer::kFloat, {1, values});
        } else {
            m.output(name, onnx_writer::kFloat, {"N", values});
        }
    }
    return m;
}

std::string writeContractPlan(const TempDir& dir, const tolm_plans::PlanContract& contract,
                              const char* suffix, ContractVariant variant) {
    const std::string path = dir.file(std::string(contract.name) + "_" + suffix + ".plan");
    contractPlan(contract, variant).save(path);
    return path;
}

}  // namespace korvane_test
