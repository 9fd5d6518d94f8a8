/*
 * Builds in memory a small ONNX graph whose output is a caller's pattern plus a scaled input
 * channel, and fills patterns with one peak per map, so tests know the heat maps beforehand.
 */
#include "Detector/HumanKeypointNets.h"

#include <cstdint>

namespace detector_test {

onnx_writer::Model keypointNet(int maps, const std::vector<float>& pattern, float gain) {
    // Laid out as [map, input channel, 1, 1], so index k * 3 is channel 0 of map k; channels 1 and
    // 2 keep weight zero.
    std::vector<float> weights(static_cast<size_t>(maps) * 3, 0.0f);
    for (int k = 0; k < maps; ++k) weights[static_cast<size_t>(k) * 3] = gain;

    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"M", 3, 192, 128});
    m.initializer("cell_w", {maps, 3, 1, 1}, weights);
    m.initializer("cell_b", {maps}, std::vector<float>(static_cast<size_t>(maps), 0.0f));
    m.initializer("pattern", {maps, 48, 32}, pattern);
    m.node("AveragePool", {"data"}, {"cells"}).attr("kernel_shape", {4, 4}).attr("strides", {4, 4});
    m.node("Conv", {"cells", "cell_w", "cell_b"}, {"gained"}).attr("kernel_shape", {1, 1});
    // The Relu keeps the compute library from folding the pattern into the
    // convolution's bias, which takes one value per channel only.
    m.node("Relu", {"gained"}, {"rectified"});
    // The pattern has no batch axis, so Add broadcasts it over all M items.
    m.node("Add", {"rectified", "pattern"}, {"heatmaps"});
    m.output("heatmaps", onnx_writer::kFloat, {"M", maps, 48, 32});
    return m;
}

std::vector<float> peakPattern(int maps, int row, int col, float base, float peak) {
    std::vector<float> v(static_cast<size_t>(maps) * 48 * 32, base);
    // For row 10 and col 20, map 0 is set at index 340 and map 1 at 1876.
    for (int k = 0; k < maps; ++k) v[(static_cast<size_t>(k) * 48 + row) * 32 + col] = peak;
    return v;
}

}  // namespace detector_test
