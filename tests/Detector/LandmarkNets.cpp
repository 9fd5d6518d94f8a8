/*
 * Builds a tiny ONNX model whose outputs are fixed by its bias, plus an optional share of the mean
 * of channel 0, and the output values and plan files that go with it.
 */
#include "Detector/LandmarkNets.h"

#include <cstdint>

namespace detector_test {

onnx_writer::Model landmarkNet(int size, const std::vector<float>& values, float gain) {
    const int64_t outputs = static_cast<int64_t>(values.size());
    std::vector<float> weights(static_cast<size_t>(outputs) * 3, 0.0f);
    for (int64_t r = 0; r < outputs; ++r) weights[static_cast<size_t>(r) * 3] = gain;

    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 3, size, size});
    m.initializer("fc_w", {outputs, 3}, weights);
    m.initializer("fc_b", {outputs}, values);
    // In an ONNX Reshape, 0 keeps the batch dimension and -1 takes the rest, so [N, 3, 1, 1]
    // becomes [N, 3]. That fits the transposed [outputs, 3] weights, of which only column 0 is
    // set.
    m.initializerInts("flat_shape", {2}, {0, -1});
    m.node("GlobalAveragePool", {"data"}, {"pooled"});
    m.node("Reshape", {"pooled", "flat_shape"}, {"flat"});
    m.node("Gemm", {"flat", "fc_w", "fc_b"}, {"points"}).attr("transB", 1);
    m.output("points", onnx_writer::kFloat, {"N", outputs});
    return m;
}

std::vector<float> landmarkFractions(float x0, float dx, float y0, float dy) {
    std::vector<float> v(136);
    for (int i = 0; i < 68; ++i) {
        v[i] = x0 + i * dx;
        v[68 + i] = y0 + i * dy;
    }
    return v;
}

std::string writeNet(const korvane_test::TempDir& dir, const std::string& name,
                     const onnx_writer::Model& model) {
    return dir.write(name, model.serialize());
}

}  // namespace detector_test
