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

// data [K, 3, 110, 110] -> "level0" [K, planes, 13, 13] and "level1" [K,
// planes, 6, 6]. Level 0 finds red: a = 200 / 255 * (mean of channel 0 over
// the 8 x 8 cell) - 100, b = 10, the offset and size planes 0 (32 x 32 boxes
// about the cell centre); level 1 scores nothing (a = b = -10). `outputs`
// maps in all: 1 gives level 0 alone, more repeat level 0.
onnx_writer::Model redetectNet(int outputs = 2, int planes = 6);

}  // namespace detector_test
