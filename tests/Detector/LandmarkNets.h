#pragma once

#include <onnx_writer/OnnxWriter.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

// Stand-in landmark networks with controlled outputs.
namespace detector_test {

// data [N, 3, size, size] -> per item `values.size()` outputs, output r being
// values[r] + gain * mean(channel 0 of the item).
onnx_writer::Model landmarkNet(int size, const std::vector<float>& values, float gain = 0.0f);

// 2 x 68 outputs: x fractions fx[i] = x0 + i * dx, y fractions fy[i] = y0 + i * dy.
std::vector<float> landmarkFractions(float x0, float dx, float y0, float dy);

// Writes `model` as `name` in `dir`; returns the path.
std::string writeNet(const korvane_test::TempDir& dir, const std::string& name,
                     const onnx_writer::Model& model);

}  // namespace detector_test
