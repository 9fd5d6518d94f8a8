/*
 * Builds small ONNX models whose output maps can be worked out by hand from channel 0 of the
 * input. Average pooling turns pixels into grid cells, then 1 x 1 convolutions turn a cell's mean
 * into a score and emit constant box values through their biases. The order in which outputs are
 * declared matters, because the decoder's views are taken by position.
 */
#include "Detector/HumanDetectorNets.h"

#include <cmath>
#include <string>
#include <vector>

namespace detector_test {

onnx_writer::Model bodyNet(const std::array<float, 5>& gain, const std::array<float, 5>& bias,
                           float boxValue, int outputs) {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"B", 3, "H", "W"});
    std::vector<std::string> scores, boxes;
    for (int l = 0; l < 5; ++l) {
        const std::string n = std::to_string(l);
        // Level 0 averages 8 x 8 cells, each further level 2 x 2 cells of
        // the level before, rounding up, so every level keeps a cell.
        if (l == 0)
            m.node("AveragePool", {"data"}, {"cells0"})
                .attr("kernel_shape", {8, 8})
                .attr("strides", {8, 8});
        else
            m.node("AveragePool", {"cells" + std::to_string(l - 1)}, {"cells" + n})
                .attr("kernel_shape", {2, 2})
                .attr("strides", {2, 2})
                .attr("pads", {0, 0, 1, 1});
        // Zero weights on channels 1 and 2 make the score depend on channel 0 alone.
        m.initializer("score_w" + n, {1, 3, 1, 1}, {gain[l], 0.0f, 0.0f});
        m.initializer("score_b" + n, {1}, {bias[l]});
        m.node("Conv", {"cells" + n, "score_w" + n, "score_b" + n}, {"score" + n})
            .attr("kernel_shape", {1, 1});
        // With zero weights the bias is the whole result, so the box map is constant whatever the
        // image holds.
        m.initializer("box_w" + n, {4, 3, 1, 1}, std::vector<float>(12, 0.0f));
        m.initializer("box_b" + n, {4}, std::vector<float>(4, boxValue));
        m.node("Conv", {"cells" + n, "box_w" + n, "box_b" + n}, {"box" + n})
            .attr("kernel_shape", {1, 1});
        scores.push_back("score" + n);
        boxes.push_back("box" + n);
    }
    // Two passes put the five score maps at positions 0 to 4 and the five box maps at 5 to 9.
    for (int planes : {1, 4}) {
        for (int l = 0; l < 5; ++l) {
            const std::string n = std::to_string(l);
            m.output(planes == 1 ? scores[l] : boxes[l], onnx_writer::kFloat,
                     {"B", planes, "H" + n, "W" + n});
        }
    }
    // A count of 12 adds two maps; a count below 10 adds none and still leaves ten.
    for (int extra = 10; extra < outputs; ++extra) {
        const std::string name = "extra" + std::to_string(extra);
        m.node("Relu", {"score0"}, {name});
        m.output(name, onnx_writer::kFloat, {"B", 1, "H0", "W0"});
    }
    return m;
}

onnx_writer::Model level0BodyNet(int outputs) {
    // A full red cell scores 255 / 255 = 1. The decoder takes 48 * e^t as the distance from centre
    // to edge at level 0, so t = log(1/3) gives 16 and a 32 x 32 box.
    return bodyNet({1.0f / 255.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, -1.0f, -1.0f, -1.0f, -1.0f},
                   std::log(1.0f / 3.0f), outputs);
}

onnx_writer::Model redetectNet(int outputs, int planes) {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"K", 3, 110, 110});
    std::vector<float> w0(static_cast<size_t>(planes) * 3, 0.0f);
    // Element 0 is plane 0, channel 0. A full red cell gives 200 - 100 = 100 and a black one gives
    // -100, so scores are almost 1 or almost 0.
    w0[0] = 200.0f / 255.0f;
    std::vector<float> b0(static_cast<size_t>(planes), 0.0f), b1(static_cast<size_t>(planes), 0.0f);
    b0[0] = -100.0f;
    // With a single plane there is no element 1 to write.
    if (planes > 1) b0[1] = 10.0f;
    b1[0] = -10.0f;
    if (planes > 1) b1[1] = -10.0f;
    m.initializer("w0", {planes, 3, 1, 1}, w0);
    m.initializer("b0", {planes}, b0);
    m.initializer("w1", {planes, 3, 1, 1}, std::vector<float>(w0.size(), 0.0f));
    m.initializer("b1", {planes}, b1);
    m.node("AveragePool", {"data"}, {"p0"}).attr("kernel_shape", {8, 8}).attr("strides", {8, 8});
    m.node("AveragePool", {"data"}, {"p1"})
        .attr("kernel_shape", {16, 16})
        .attr("strides", {16, 16});
    m.node("Conv", {"p0", "w0", "b0"}, {"level0"}).attr("kernel_shape", {1, 1});
    m.node("Conv", {"p1", "w1", "b1"}, {"level1"}).attr("kernel_shape", {1, 1});
    m.output("level0", onnx_writer::kFloat, {"K", planes, 13, 13});
    if (outputs > 1) m.output("level1", onnx_writer::kFloat, {"K", planes, 6, 6});
    for (int extra = 2; extra < outputs; ++extra) {
        const std::string name = "extra" + std::to_string(extra);
        m.node("Relu", {"level0"}, {name});
        m.output(name, onnx_writer::kFloat, {"K", planes, 13, 13});
    }
    return m;
}

}  // namespace detector_test
