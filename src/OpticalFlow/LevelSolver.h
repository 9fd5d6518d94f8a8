#pragma once

// The shared machinery of the level loops and the two solvers of one level.

#include "OpticalFlow/Image.h"
#include "OpticalFlow/NoiseModel.h"

namespace LevelSolver {

// The process-wide switches as read once by one computation.
struct Switches {
    int noiseModel;     // 1 Laplacian, 0 Gaussian mixture, other none
    int interpolation;  // 0 bilinear, other bicubic
    static Switches current();
};

enum class Method { SOR, ConjugateGradient };

// The noise estimate of one flow computation: the Laplacian scale of every
// feature channel, or the mixture parameters. Each computation owns one, so
// concurrent computations share nothing.
struct NoiseState {
    Vector<double> laplacian;
    GaussianMixture mixture;
};

// Initialises the estimate for `channels` feature channels: Laplacian
// scales of 0.02, or a reset mixture.
void initNoise(const Switches& switches, int channels, NoiseState& noise);

// The process-wide copy of the last estimate (OpticalFlow::LapPara and
// GMPara), under a lock: `loadShared` copies the selected model's one into
// `noise`, `publish` replaces it with `noise`'s.
void loadShared(const Switches& switches, NoiseState& noise);
void publish(const Switches& switches, const NoiseState& noise);

// warped = second warped towards first by (u, v): bilinear (warped given the
// second image's shape) or bicubic, then clamped to [0, 1] when asked.
void warpTowards(const Switches& switches, const Image<double>& first, const Image<double>& second,
                 Image<double>& warped, const Image<double>& u, const Image<double>& v,
                 bool clampBicubic);

// output = image filtered vertically with the 5-tap derivative kernel (edge
// replication), given the image's shape.
void verticalDerivative(const Image<double>& image, Image<double>& output);

// Throws std::invalid_argument unless first, second and warped share one
// shape and u, v are one-channel images of its width and height.
void checkLevelImages(const Image<double>& first, const Image<double>& second,
                      const Image<double>& warped, const Image<double>& u, const Image<double>& v);

// One level's refinement (OpticalFlow::SmoothFlowSOR / SmoothFlowPDE): it
// weights the data term by `noise` and re-estimates it after every outer
// iteration. An estimate not yet covering the feature channels starts from
// the initial values of initNoise.
void refine(Method method, const Switches& switches, NoiseState& noise, const Image<double>& first,
            const Image<double>& second, Image<double>& warped, Image<double>& u, Image<double>& v,
            double alpha, int outerIterations, int innerIterations, int iterations);

}  // namespace LevelSolver
