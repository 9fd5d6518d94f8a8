#pragma once

// The coarse-to-fine optical flow: level loops, the SOR and conjugate-
// gradient solvers of one level, noise estimation, warps and masks, the
// 16-bit flow file and two diagnostics. Static members only.
//
// Thread-safety: flow computations may run concurrently on different
// threads. The noise estimate that weights the data term belongs to one
// computation: a level loop initialises its own at its start and carries it
// from level to level; a direct call of a solver starts from a copy of
// LapPara (or GMPara). When it ends, a computation leaves its final
// estimate in LapPara (or GMPara), under a lock; these two are for reading
// and setting while no computation runs. The switches (IsDisplay,
// noiseModel, interpolation) are process-wide atomics; a level loop reads
// noiseModel and interpolation once, at its start.
//
// Images handed to one computation must agree in size: the two images of a
// pair (and a warped image) share width, height and channels, and flow
// images are one-channel images of that width and height. The entry points
// throw std::invalid_argument otherwise rather than read out of bounds.
// Progress and diagnostic texts go to standard output.

#include <atomic>
#include <fstream>

#include "OpticalFlow/Image.h"
#include "OpticalFlow/NoiseModel.h"

class OpticalFlow {
public:
    OpticalFlow() {}
    ~OpticalFlow() {}

    // Progress text of the level loops; true until the first call of
    // OpticalFlowLib::Interface::Coarse2FineFlow, which clears it.
    static std::atomic<bool> IsDisplay;
    // Data-term noise model: 1 Laplacian, 0 Gaussian mixture, other none.
    static std::atomic<int> noiseModel;
    // Warping: 0 bilinear, other bicubic.
    static std::atomic<int> interpolation;
    // The last noise estimate: per feature channel the Laplacian scale, or
    // the mixture parameters (see above). A direct solver call with fewer
    // values than feature channels starts from 0.02 (a reset mixture).
    static GaussianMixture GMPara;
    static Vector<double> LapPara;

    // Level loop: flow (u, v) from `first` to `second`, pyramids built with
    // pyramidRatio and coarsestWidth; at level k (0 the finest) the solver
    // runs outer + k outer, inner inner and sor + 3k SOR iterations. The
    // flow between levels is resized and multiplied by 1 / pyramidRatio as
    // given. No pyramid level (or an empty image) leaves u and v as they
    // were.
    static void Coarse2FineFlow(Image<double>& u, Image<double>& v, const Image<double>& first,
                                const Image<double>& second, double alpha, double pyramidRatio,
                                int coarsestWidth, int outerIterations, int innerIterations,
                                int sorIterations);
    // The same, then `warped` = second warped onto first by the final flow
    // (bicubic), clamped to [0, 1].
    static void Coarse2FineFlow(Image<double>& u, Image<double>& v, Image<double>& warped,
                                const Image<double>& first, const Image<double>& second,
                                double alpha, double pyramidRatio, int coarsestWidth,
                                int outerIterations, int innerIterations, int sorIterations);
    // Level loop from the initial flow (u, v) at the first image's size,
    // with levelCount levels, SmoothFlowPDE and constant iteration counts.
    // A levelCount below 1 refines nothing: the flow stays as given and
    // `warped` is computed from it.
    static void Coarse2FineFlowLevel(Image<double>& u, Image<double>& v, Image<double>& warped,
                                     const Image<double>& first, const Image<double>& second,
                                     double alpha, double ratio, int levelCount,
                                     int outerIterations, int innerIterations, int iterations);

    // Refines (u, v) for one level; `warped` is second warped towards first
    // with the incoming flow and is rewritten after every outer iteration.
    static void SmoothFlowSOR(const Image<double>& first, const Image<double>& second,
                              Image<double>& warped, Image<double>& u, Image<double>& v,
                              double alpha, int outerIterations, int innerIterations,
                              int sorIterations);
    // The same with the linear system solved by conjugate gradients, at most
    // `iterations` steps, stopping on a squared residual below 1e-10 or a
    // direction the system gives no curvature along.
    static void SmoothFlowPDE(const Image<double>& first, const Image<double>& second,
                              Image<double>& warped, Image<double>& u, Image<double>& v,
                              double alpha, int outerIterations, int innerIterations,
                              int iterations);

    // Ix, Iy of the blend 0.4 S1 + 0.6 S2 and It = S2 - S1, where S1, S2 are
    // the images smoothed with [0.02, 0.11, 0.74, 0.11, 0.02] both ways.
    static void getDxs(Image<double>& Ix, Image<double>& Iy, Image<double>& It,
                       const Image<double>& first, const Image<double>& second);
    // output = -div(weight * grad(input)) with forward differences and no
    // flux across the border (single-channel images).
    static void Laplacian(Image<double>& output, const Image<double>& input,
                          const Image<double>& weight);
    // Feature channels per pixel: I, Ix, Iy for one channel; grey, grey_x,
    // grey_y, c1 - c0, c1 - c2 for three; a copy otherwise.
    static void im2feature(Image<double>& feature, const Image<double>& image);

    // Per-channel mean absolute non-zero residual first - second.
    static void estLaplacianNoise(const Image<double>& first, const Image<double>& second,
                                  Vector<double>& scale);
    // Three expectation-maximisation passes over the residual first - second.
    static void estGaussianMixture(const Image<double>& first, const Image<double>& second,
                                   GaussianMixture& mixture, double prior);

    // Bilinear warp of `source` by the flow into `output` (given the
    // source's shape); targets outside take the reference pixel.
    static void warpFL(Image<double>& output, const Image<double>& reference,
                       const Image<double>& source, const Image<double>& u, const Image<double>& v);
    static void warpFL(Image<double>& output, const Image<double>& reference,
                       const Image<double>& source, const Image<double>& flow);
    // 1 where (x + u, y + v) lies inside the image by `margin`, else 0.
    static void genInImageMask(Image<double>& mask, const Image<double>& u, const Image<double>& v,
                               int margin = 0);
    static void genInImageMask(Image<double>& mask, const Image<double>& flow, int margin = 0);

    // 16-bit flow file: a raw image file of Image<unsigned short> holding
    // trunc((clamp(v, -200, 200) + 200) * 160) per value (NaN stored as 0),
    // read back as u / 160 - 200; codes above 64000 read as 200.
    // Only two-channel flow images are saved or loaded; false otherwise, on
    // an open or stream failure, or a refused file (flow left unchanged).
    static bool SaveOpticalFlow(const Image<double>& flow, const char* path);
    static bool SaveOpticalFlow(const Image<double>& flow, std::ofstream& stream);
    static bool LoadOpticalFlow(const char* path, Image<double>& flow);
    static bool LoadOpticalFlow(std::ifstream& stream, Image<double>& flow);

    // Prints the matrix of Laplacian() with unit weights on a d x d image.
    static void testLaplacian(int d);
    // Prints the mean |Ix * u + Iy * v + It| for the constant flow (u, v).
    static void SanityCheck(const Image<double>& Ix, const Image<double>& Iy,
                            const Image<double>& It, double u, double v);
};
