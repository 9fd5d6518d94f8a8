#pragma once

#include <onnx_writer/OnnxWriter.h>

#include <vector>

// Stand-in body keypoint networks with controlled heat maps.
namespace detector_test {

// data [M, 3, 192, 128] -> "heatmaps" [M, maps, 48, 32]: heat map k of item i
// at (row, col) is pattern[(k * 48 + row) * 32 + col] + gain * the mean of
// channel 0 of item i over the 4 x 4 pixels of that cell.
onnx_writer::Model keypointNet(int maps, const std::vector<float>& pattern, float gain = 0.0f);

// maps x 48 x 32 values of `base`, with `peak` at (row, col) of every map.
std::vector<float> peakPattern(int maps, int row, int col, float base = 0.0f, float peak = 1.0f);

}  // namespace detector_test
