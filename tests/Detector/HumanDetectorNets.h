#pragma once

#include <onnx_writer/OnnxWriter.h>

#include <array>

// Stand-in body finder and re-finder networks with controlled output maps.
namespace detector_test {

// data [B, 3, H, W] -> per level l (stride s = 8 << l): "score<l>" [B, 1,
// ceil(H / s), ceil(W / s)] = gain[l] * (mean of channel 0 over the s x s
// cell, or its part inside the input) +
// bias[l], then "box<l>" [B, 4, H / s, W / s] with every value boxValue;
// `outputs` score and box maps in all (10 by default; more repeat level 0's
// score map).
onnx_writer::Model bodyNet(const std::array<float, 5>& gain, const std::array<float, 5>& bias,
                           float boxValue, int outputs = 10);

// Level 0 only finds: one unit of score per 255 of channel 0 in a stride-8
// cell, boxes of 32 x 32 pixels about the cell centre at level 0; the other
// levels score -1.
onnx_writer::Model level0BodyNet(int outputs = 10);

// data [K, 3, 110, 110] -> two zero maps [K, 6, 13, 13] and [K, 6, 6, 6].
onnx_writer::Model redetectNet();

}  // namespace detector_test
