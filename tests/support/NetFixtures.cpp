/*
 * Builds small ONNX networks with repeatable pseudo-random weights and computes the expected
 * outputs of TinyCnn in plain loops. TinyCnn::model() and TinyCnn::reference() read the same
 * weight arrays, so a change to the graph needs the same change in the loops. maxAbsDiff() reduces
 * the comparison of two outputs to one number.
 */
#include "support/NetFixtures.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace korvane_test {

std::string writeModel(const TempDir& dir, const std::string& name,
                       const onnx_writer::Model& model) {
    return dir.write(name, model.serialize());
}

std::vector<float> randomFloats(size_t count, uint32_t seed) {
    std::vector<float> values(count);
    // Unsigned arithmetic wraps modulo 2^32, so the sequence for a seed is the same on all
    // platforms.
    uint32_t state = seed * 2654435761u + 1;
    for (float& v : values) {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly; divided by 2^23 they lie in [0, 2), so the result
        // lies in [-1, 1). A state of 0x80000000 gives 0.
        v = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return values;
}

TinyCnn::TinyCnn(uint32_t seed)
    : convW(randomFloats(4 * 3 * 3 * 3, seed)),
      convB(randomFloats(4, seed + 1)),
      fcW(randomFloats(2 * 4, seed + 2)),
      fcB(randomFloats(2, seed + 3)) {}

onnx_writer::Model TinyCnn::model() const {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 3, "H", "W"});
    m.initializer("conv_w", {4, 3, 3, 3}, convW);
    m.initializer("conv_b", {4}, convB);
    m.initializer("fc_w", {2, 4}, fcW);
    m.initializer("fc_b", {2}, fcB);
    // In Reshape, 0 keeps the batch dimension and -1 takes the rest, so N x 4 x 1 x 1 becomes N x
    // 4.
    m.initializerInts("flat_shape", {2}, {0, -1});
    m.node("Conv", {"data", "conv_w", "conv_b"}, {"conv"})
        .attr("kernel_shape", {3, 3})
        .attr("pads", {1, 1, 1, 1});
    m.node("Relu", {"conv"}, {"feat"});
    m.node("GlobalAveragePool", {"feat"}, {"pooled"});
    m.node("Reshape", {"pooled", "flat_shape"}, {"flat"});
    // fc_w is stored as 2 x 4, one row per output; transB turns it so that N x 4 input gives N x 2
    // logits.
    m.node("Gemm", {"flat", "fc_w", "fc_b"}, {"logits"}).attr("transB", 1);
    m.node("Softmax", {"logits"}, {"prob"}).attr("axis", 1);
    m.output("prob", onnx_writer::kFloat, {"N", 2});
    m.output("feat", onnx_writer::kFloat, {"N", 4, "H", "W"});
    return m;
}

// Input and feat are laid out as batch, channel, row, column. Sums are kept in double and narrowed
// only when stored, so the reference adds little rounding of its own.
void TinyCnn::reference(const float* input, int n, int h, int w, std::vector<float>& prob,
                        std::vector<float>& feat) const {
    feat.assign(static_cast<size_t>(n) * 4 * h * w, 0.0f);
    prob.assign(static_cast<size_t>(n) * 2, 0.0f);
    for (int b = 0; b < n; ++b) {
        double pooled[4] = {};
        for (int o = 0; o < 4; ++o) {
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    double sum = convB[o];
                    for (int c = 0; c < 3; ++c)
                        for (int ky = 0; ky < 3; ++ky)
                            for (int kx = 0; kx < 3; ++kx) {
                                const int iy = y + ky - 1, ix = x + kx - 1;
                                // Skipping positions outside the image equals the model's zero
                                // padding of 1: at y = 0 the top kernel row falls on iy = -1.
                                if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
                                sum += static_cast<double>(
                                           input[((static_cast<size_t>(b) * 3 + c) * h + iy) * w +
                                                 ix]) *
                                       convW[((o * 3 + c) * 3 + ky) * 3 + kx];
                            }
                    const double v = std::max(0.0, sum);
                    feat[((static_cast<size_t>(b) * 4 + o) * h + y) * w + x] =
                        static_cast<float>(v);
                    pooled[o] += v;
                }
            }
            pooled[o] /= static_cast<double>(h) * w;
        }
        double logits[2];
        for (int k = 0; k < 2; ++k) {
            logits[k] = fcB[k];
            for (int o = 0; o < 4; ++o) logits[k] += pooled[o] * fcW[k * 4 + o];
        }
        // Subtracting the larger logit leaves the ratio unchanged and keeps both exponents at or
        // below 0, so exp cannot overflow.
        const double m = std::max(logits[0], logits[1]);
        const double e0 = std::exp(logits[0] - m), e1 = std::exp(logits[1] - m);
        prob[b * 2] = static_cast<float>(e0 / (e0 + e1));
        prob[b * 2 + 1] = static_cast<float>(e1 / (e0 + e1));
    }
}

// Needs at least one layer, because the declared output has 16 channels and the input only 3.
onnx_writer::Model smallConvNet(int size, int layers) {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 3, size, size});
    std::string previous = "data";
    int channels = 3;
    for (int l = 0; l < layers; ++l) {
        const std::string w = "w" + std::to_string(l), b = "b" + std::to_string(l);
        const std::string conv = "conv" + std::to_string(l), relu = "relu" + std::to_string(l);
        m.initializer(w, {16, channels, 3, 3},
                      randomFloats(static_cast<size_t>(16) * channels * 9, 100 + l));
        m.initializer(b, {16}, randomFloats(16, 200 + l));
        // The first layer keeps the size and each later one halves it, rounding up: size 32 with
        // three layers gives 32, 16, 8.
        const int64_t stride = l == 0 ? 1 : 2;
        m.node("Conv", {previous, w, b}, {conv})
            .attr("kernel_shape", {3, 3})
            .attr("pads", {1, 1, 1, 1})
            .attr("strides", {stride, stride});
        m.node("Relu", {conv}, {relu});
        previous = relu;
        channels = 16;
    }
    m.node("GlobalAveragePool", {previous}, {"out"});
    m.output("out", onnx_writer::kFloat, {"N", 16, 1, 1});
    return m;
}

float maxAbsDiff(const float* a, const float* b, size_t count) {
    float worst = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        const float d = std::fabs(a[i] - b[i]);
        // std::max(worst, d) would keep `worst` for a NaN and hide it, so a NaN is reported as an
        // infinite difference. Two equal infinities also end here, since their difference is NaN.
        if (std::isnan(d)) return INFINITY;
        worst = std::max(worst, d);
    }
    return worst;
}

}  // namespace korvane_test
