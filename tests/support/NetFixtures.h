#pragma once

#include <onnx_writer/OnnxWriter.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TempDir.h"

// Small networks built in-process for runtime tests and benchmarks, with a
// naive reference implementation to compare results against.
namespace korvane_test {

// Saves `model` as `name` in `dir` and returns its path.
std::string writeModel(const TempDir& dir, const std::string& name,
                       const onnx_writer::Model& model);

// Deterministic values in [-1, 1).
std::vector<float> randomFloats(size_t count, uint32_t seed);

// data [N, 3, H, W] (N, H, W symbolic) -> Conv 4x3x3x3 (pads 1) -> Relu ->
// "feat" [N, 4, H, W]; feat -> GlobalAveragePool -> Reshape [0, -1] ->
// Gemm (transB, 2x4) -> Softmax -> "prob" [N, 2]. Outputs are declared
// "prob" first, then "feat" (not in name order).
struct TinyCnn {
    std::vector<float> convW, convB, fcW, fcB;

    explicit TinyCnn(uint32_t seed = 7);
    onnx_writer::Model model() const;
    // Reference outputs for a planar float input of n x 3 x h x w.
    void reference(const float* input, int n, int h, int w, std::vector<float>& prob,
                   std::vector<float>& feat) const;
};

// `layers` 3x3 convolutions with Relu over data [N, 3, size, size] (N
// symbolic), 16 channels, stride 2 after the first, then
// GlobalAveragePool -> "out" [N, 16, 1, 1]. For benchmarks.
onnx_writer::Model smallConvNet(int size, int layers = 5);

// The largest absolute difference of two equally long float arrays.
float maxAbsDiff(const float* a, const float* b, size_t count);

}  // namespace korvane_test
