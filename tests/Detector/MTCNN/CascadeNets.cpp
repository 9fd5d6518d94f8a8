/*
 * Builds tiny ONNX models in memory and turns them into loaded plans. Each builder averages its
 * input into a three-channel "mean" and hangs one 1x1 convolution per output on it, so an output
 * is its bias, plus a mean term on the face channel. The pooling node goes in before the
 * convolutions because ONNX wants nodes in topological order and they refer to "mean" by name.
 * loadNet comes last: it writes a finished model to disk and reads it back as a plan.
 */
#include "Detector/MTCNN/CascadeNets.h"

namespace mtcnn_test {

namespace {

// 1x1 convolution of the pooled window "mean" [N, 3, h, w] into `channels`
// outputs; channel `scoreChannel` (when >= 0) weighs the three inputs by
// gain / 3, the others by 0.
void pooledOutput(onnx_writer::Model& m, const std::string& name, const std::vector<float>& bias,
                  int scoreChannel = -1, float gain = 0.f) {
    const auto channels = static_cast<int64_t>(bias.size());
    // Conv weights are laid out as [output, input, 1, 1], so output channel c owns the three
    // values from c * 3 on. Left at zero, they make that output equal its bias whatever the
    // picture holds.
    std::vector<float> weights(static_cast<std::size_t>(channels) * 3, 0.f);
    if (scoreChannel >= 0) {
        // A third of the gain per input makes the sum equal gain times the mean over all channels:
        // bias 0.1, gain 0.6 and channel means 0.2, 0.5 and 0.8 give 0.1 + 0.2 * 1.5 = 0.4.
        for (int c = 0; c < 3; ++c) weights[scoreChannel * 3 + c] = gain / 3.f;
    }
    m.initializer(name + "_w", {channels, 3, 1, 1}, weights);
    m.initializer(name + "_b", {channels}, bias);
    m.node("Conv", {"mean", name + "_w", name + "_b"}, {name}).attr("kernel_shape", {1, 1});
}

onnx_writer::Model pooledNet(int side) {
    onnx_writer::Model m;
    if (side > 0) {
        m.input("data", onnx_writer::kFloat, {"N", 3, side, side});
    } else {
        // Using one symbol for height and width declares a square input whose size stays open;
        // fourthNet asks for this by passing 0.
        m.input("data", onnx_writer::kFloat, {"N", 3, "S", "S"});
    }
    m.node("GlobalAveragePool", {"data"}, {"mean"});
    return m;
}

}  // namespace

onnx_writer::Model firstNet(Score score, std::array<float, 4> regression) {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {1, 3, "H", "W"});
    // Without padding a side of H pixels yields (H - 12) / 2 + 1 cells, rounded down: 24 pixels
    // give 7.
    m.node("AveragePool", {"data"}, {"mean"})
        .attr("kernel_shape", {12, 12})
        .attr("strides", {2, 2});
    pooledOutput(m, "scores", {0.f, score.bias}, 1, score.gain);
    pooledOutput(m, "regressions", {regression.begin(), regression.end()});
    m.output("scores", onnx_writer::kFloat, {1, 2, "H1", "W1"});
    m.output("regressions", onnx_writer::kFloat, {1, 4, "H1", "W1"});
    return m;
}

onnx_writer::Model secondNet(Score score, std::array<float, 4> offsets) {
    onnx_writer::Model m = pooledNet(24);
    pooledOutput(m, "scores", {0.f, score.bias}, 1, score.gain);
    pooledOutput(m, "offsets", {offsets.begin(), offsets.end()});
    m.output("scores", onnx_writer::kFloat, {"N", 2, 1, 1});
    m.output("offsets", onnx_writer::kFloat, {"N", 4, 1, 1});
    return m;
}

onnx_writer::Model thirdNet(Score score, std::array<float, 4> offsets,
                            std::array<float, 10> landmarks, const ThirdExtras* extras) {
    onnx_writer::Model m = pooledNet(48);
    pooledOutput(m, "scores", {0.f, score.bias}, 1, score.gain);
    pooledOutput(m, "offsets", {offsets.begin(), offsets.end()});
    pooledOutput(m, "landmarks", {landmarks.begin(), landmarks.end()});
    m.output("scores", onnx_writer::kFloat, {"N", 2, 1, 1});
    m.output("offsets", onnx_writer::kFloat, {"N", 4, 1, 1});
    m.output("landmarks", onnx_writer::kFloat, {"N", 10, 1, 1});
    if (extras) {
        pooledOutput(m, "auxiliary", {extras->auxiliary.begin(), extras->auxiliary.end()});
        pooledOutput(m, "angles", {extras->angles.begin(), extras->angles.end()});
        pooledOutput(m, "code", {extras->code});
        m.output("auxiliary", onnx_writer::kFloat, {"N", 4, 1, 1});
        m.output("angles", onnx_writer::kFloat, {"N", 3, 1, 1});
        m.output("code", onnx_writer::kFloat, {"N", 1, 1, 1});
    }
    return m;
}

onnx_writer::Model fourthNet(float fx, float fy) {
    onnx_writer::Model m = pooledNet(0);
    std::vector<float> bias(136, fx);
    std::fill(bias.begin() + 68, bias.end(), fy);
    pooledOutput(m, "points", bias);
    m.output("points", onnx_writer::kFloat, {"N", 136, 1, 1});
    return m;
}

std::shared_ptr<nurlo::Plan> loadNet(const korvane_test::TempDir& dir, const std::string& name,
                                     const onnx_writer::Model& model) {
    nurlo::PlanLibrary library;
    std::shared_ptr<nurlo::Plan> plan;
    // The || stops at the first failure, so loadPlan runs only on a library that opened. The
    // library is local, so the returned plan outlives it.
    if (library.open(korvane_test::writeModel(dir, name, model)) != nurlo::Status::Success ||
        library.loadPlan(0, plan) != nurlo::Status::Success) {
        return nullptr;
    }
    return plan;
}

}  // namespace mtcnn_test
