#pragma once

// Small stand-ins for the cascade's four networks whose outputs the tests
// control: each output is a constant (a bias) plus, for face scores, a gain
// times the mean of the normalised input window (all channels), so a bright
// crop can pass where a dark one fails.

#include <nurlo/Plan.h>
#include <onnx_writer/OnnxWriter.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "support/NetFixtures.h"

namespace mtcnn_test {

// Face score = bias + gain * mean(window); the background score is 0.
struct Score {
    float bias = 0.9f;
    float gain = 0.f;
};

// Proposal network: 12 x 12 windows at stride 2 over data [1, 3, H, W];
// outputs scores [1, 2, H1, W1] and regressions [1, 4, H1, W1].
onnx_writer::Model firstNet(Score score, std::array<float, 4> regression = {});

// Refinement network over data [N, 3, 24, 24]: scores [N, 2, 1, 1] and
// offsets [N, 4, 1, 1].
onnx_writer::Model secondNet(Score score, std::array<float, 4> offsets = {});

// Optional outputs of the third network.
struct ThirdExtras {
    std::array<float, 4> auxiliary = {1.f, 2.f, 3.f, 4.f};
    std::array<float, 3> angles = {0.5f, -1.f, 0.25f};
    float code = 7.f;
};

// Output network over data [N, 3, 48, 48]: scores, offsets and ten landmark
// fractions (five x, then five y), plus the three optional outputs when
// `extras` is given.
onnx_writer::Model thirdNet(Score score, std::array<float, 4> offsets,
                            std::array<float, 10> landmarks, const ThirdExtras* extras = nullptr);

// 68-point network over data [N, 3, S, S]: 68 x fractions fx, then 68 y
// fractions fy, per box.
onnx_writer::Model fourthNet(float fx, float fy);

// Writes the model into `dir` and loads its plan; null on failure.
std::shared_ptr<nurlo::Plan> loadNet(const korvane_test::TempDir& dir, const std::string& name,
                                     const onnx_writer::Model& model);

}  // namespace mtcnn_test
