/*
 * Runs the coarse-to-fine flow: both images become pyramids, and from the smallest level to the
 * largest each level is turned into features, the second is warped by the flow so far, and
 * LevelSolver refines that flow. One noise estimate travels through all levels of a computation
 * and is published at its end. One loop starts from nothing, the other from a flow the caller
 * supplies. The rest warps images by a flow and marks the pixels whose targets stay inside the
 * image.
 */
#include "OpticalFlow/OpticalFlow.h"

#include <climits>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "OpticalFlow/GaussianPyramid.h"
#include "OpticalFlow/LevelSolver.h"

template class Image<unsigned short>;

std::atomic<bool> OpticalFlow::IsDisplay{true};
std::atomic<int> OpticalFlow::noiseModel{1};
std::atomic<int> OpticalFlow::interpolation{0};
GaussianMixture OpticalFlow::GMPara;
Vector<double> OpticalFlow::LapPara;

namespace {

// Compares dimensions only, so two empty images of equal dimensions match whatever their data
// pointers are.
bool sameShape(const Image<double>& a, const Image<double>& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels;
}

// The pyramid ratio also rescales the flow between levels (by its inverse,
// as given), so it must be a usable divisor.
void requireUsableRatio(double ratio) {
    // Written as a negated comparison so that NaN, for which ratio > 0 is false, is rejected too.
    if (!(ratio > 0) || !std::isfinite(ratio))
        throw std::invalid_argument("OpticalFlow: the pyramid ratio must be positive and finite");
}

void requireSamePair(const Image<double>& first, const Image<double>& second) {
    if (!sameShape(first, second))
        throw std::invalid_argument("OpticalFlow: the two images differ in size or channel count");
}

// base + step, saturated: iteration counts grow with the level index.
int grown(int base, long long step) {
    // The sum is taken in 64 bits, as INT_MAX + 3 would overflow an int. Only the upper end is
    // limited; a negative base passes through.
    const long long value = static_cast<long long>(base) + step;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

void scaleValues(Image<double>& image, double factor) {
    for (int32_t i = 0; i < image.elementCount; ++i) image.data[i] *= factor;
}

// The flow of a coarser level carried to a finer one: resized to
// width x height and every value multiplied by `rescale`.
void carryFlow(Image<double>& u, Image<double>& v, int width, int height, double rescale) {
    // Displacements are measured in pixels of their own level, so they must grow with the grid: at
    // a ratio of 0.5, a shift of 3 pixels becomes 6 on the next finer level.
    u.imresize(width, height);
    scaleValues(u, rescale);
    v.imresize(width, height);
    scaleValues(v, rescale);
}

// NaN fails both comparisons and is kept as it is.
void clampToUnit(Image<double>& image) {
    for (int32_t i = 0; i < image.elementCount; ++i)
        image.data[i] = image.data[i] < 0 ? 0 : (image.data[i] > 1 ? 1 : image.data[i]);
}

}  // namespace

// The gradients are taken from the grey image for colour input and from the image itself for one
// channel. Other channel counts get no gradients, so their features have as many channels as the
// image.
void OpticalFlow::im2feature(Image<double>& feature, const Image<double>& image) {
    const int32_t pixels = image.pixelCount;
    if (image.channels == 3) {
        Image<double> grey, gradX, gradY;
        image.desaturate(grey);
        feature.allocate(image.width, image.height, 5);
        grey.dx(gradX, true);
        LevelSolver::verticalDerivative(grey, gradY);
        for (int32_t p = 0; p < pixels; ++p) {
            const double* c = image.data + static_cast<size_t>(p) * 3;
            double* f = feature.data + static_cast<size_t>(p) * 5;
            f[0] = grey.data[p];
            f[1] = gradX.data[p];
            f[2] = gradY.data[p];
            // Differences between colour channels do not change when all three shift by the same
            // amount: (0.2, 0.5, 0.1) gives 0.3 and 0.4, and so does (0.3, 0.6, 0.2).
            f[3] = c[1] - c[0];
            f[4] = c[1] - c[2];
        }
    } else if (image.channels == 1) {
        Image<double> gradX, gradY;
        feature.allocate(image.width, image.height, 3);
        image.dx(gradX, true);
        LevelSolver::verticalDerivative(image, gradY);
        for (int32_t p = 0; p < pixels; ++p) {
            double* f = feature.data + static_cast<size_t>(p) * 3;
            f[0] = image.data[p];
            f[1] = gradX.data[p];
            f[2] = gradY.data[p];
        }
    } else {
        feature.copyData(image);
    }
}

void OpticalFlow::Coarse2FineFlow(Image<double>& u, Image<double>& v, const Image<double>& first,
                                  const Image<double>& second, double alpha, double pyramidRatio,
                                  int coarsestWidth, int outerIterations, int innerIterations,
                                  int sorIterations) {
    requireUsableRatio(pyramidRatio);
    // An image without data skips the shape check and leaves both pyramids empty, which leads to
    // the early return below instead of an exception.
    const bool bothHold = first.data != nullptr && second.data != nullptr;
    if (bothHold) requireSamePair(first, second);
    const LevelSolver::Switches switches = LevelSolver::Switches::current();
    const bool display = IsDisplay.load();

    if (display) std::cout << "Constructing pyramid...";
    GaussianPyramid pyramid1, pyramid2;
    if (bothHold) {
        pyramid1.ConstructPyramid(first, pyramidRatio, coarsestWidth);
        pyramid2.ConstructPyramid(second, pyramidRatio, coarsestWidth);
    }
    if (display) std::cout << "done!" << std::endl;
    // Initialised once: each level's solver goes on from the estimate the
    // previous level left.
    LevelSolver::NoiseState noise;
    // The + 2 follows im2feature, which turns 1 channel into 3 and 3 channels into 5.
    LevelSolver::initNoise(switches, first.channels + 2, noise);
    // u and v have not been touched yet, so they keep the caller's contents. The initial noise
    // values are still published and replace those of an earlier computation.
    if (pyramid1.levelCount < 1) {
        LevelSolver::publish(switches, noise);
        return;
    }

    // The caller's ratio, not the pyramid's guarded one: a ratio of 1.0
    // builds a 0.75 pyramid and carries the flow between levels unscaled.
    const double rescale = 1.0 / pyramidRatio;
    Image<double> feature1, feature2, warped;
    for (int k = pyramid1.levelCount - 1; k >= 0; --k) {
        if (display) std::cout << "Pyramid level " << k;
        im2feature(feature1, pyramid1[k]);
        im2feature(feature2, pyramid2[k]);
        const int width = pyramid1[k].width, height = pyramid1[k].height;
        // The coarsest level has no earlier flow to build on, so a plain copy of feature2 serves
        // as the warped image that refine expects.
        if (k == pyramid1.levelCount - 1) {
            u.allocate(width, height, 1);
            v.allocate(width, height, 1);
            warped.copyData(feature2);
        } else {
            // The flow has to be resized and rescaled before the warp, which reads one
            // displacement for each pixel of this level.
            carryFlow(u, v, width, height, rescale);
            LevelSolver::warpTowards(switches, feature1, feature2, warped, u, v, false);
        }
        // Coarser levels get more work: with 7 outer and 30 SOR iterations asked for, level 2 runs
        // 9 and 36, and level 0 runs 7 and 30.
        LevelSolver::refine(LevelSolver::Method::SOR, switches, noise, feature1, feature2, warped,
                            u, v, alpha, grown(outerIterations, k), innerIterations,
                            grown(sorIterations, 3LL * k));
        if (display) std::cout << std::endl;
    }
    LevelSolver::publish(switches, noise);
}

void OpticalFlow::Coarse2FineFlow(Image<double>& u, Image<double>& v, Image<double>& warped,
                                  const Image<double>& first, const Image<double>& second,
                                  double alpha, double pyramidRatio, int coarsestWidth,
                                  int outerIterations, int innerIterations, int sorIterations) {
    Coarse2FineFlow(u, v, first, second, alpha, pyramidRatio, coarsestWidth, outerIterations,
                    innerIterations, sorIterations);
    // The final warp works on the caller's full images, not on the features used inside the loop.
    // If no level was built, it uses u and v just as they were passed in.
    second.warpImageBicubicRef(first, warped, u, v);
    // Bicubic interpolation can overshoot its samples near sharp edges, so warped values may lie
    // outside [0, 1] even when the input does not.
    clampToUnit(warped);
}

void OpticalFlow::Coarse2FineFlowLevel(Image<double>& u, Image<double>& v, Image<double>& warped,
                                       const Image<double>& first, const Image<double>& second,
                                       double alpha, double ratio, int levelCount,
                                       int outerIterations, int innerIterations, int iterations) {
    requireUsableRatio(ratio);
    requireSamePair(first, second);
    // Checked before anything is read, because the loops below index both u and v by the pixel
    // count of u.
    if (u.width != first.width || u.height != first.height || u.channels != 1 || !sameShape(u, v))
        throw std::invalid_argument(
            "OpticalFlow: the initial flow must be one-channel at the first image's size");

    if (levelCount >= 1) {
        const LevelSolver::Switches switches = LevelSolver::Switches::current();
        const bool display = IsDisplay.load();
        // Interleaving u and v into one two-channel image lets a single pyramid shrink both
        // components the same way.
        Image<double> flow(u.width, u.height, 2);
        for (int32_t p = 0; p < u.pixelCount; ++p) {
            flow.data[2 * p] = u.data[p];
            flow.data[2 * p + 1] = v.data[p];
        }
        if (display) std::cout << "Constructing pyramid...";
        GaussianPyramid pyramid1, pyramid2, flowPyramid;
        pyramid1.ConstructPyramidLevels(first, ratio, levelCount);
        pyramid2.ConstructPyramidLevels(second, ratio, levelCount);
        flowPyramid.ConstructPyramidLevels(flow, ratio, levelCount);

        // Shrinking the flow image does not shorten the displacements stored in it, so they are
        // scaled to the coarsest level as well. With a ratio of 0.5 and 3 levels the factor is
        // 0.25, and 8 pixels become 2; the two carryFlow steps later multiply by 2 each and undo
        // it.
        flow.copyData(flowPyramid[levelCount - 1]);
        scaleValues(flow, std::pow(ratio, levelCount - 1));
        // Testing u alone is enough, since u and v were required to share one shape on entry. With
        // a single level the sizes normally agree and the caller's buffers are reused.
        if (u.width != flow.width || u.height != flow.height || u.channels != 1) {
            u.allocate(flow.width, flow.height, 1);
            v.allocate(flow.width, flow.height, 1);
        }
        for (int32_t p = 0; p < flow.pixelCount; ++p) {
            u.data[p] = flow.data[2 * p];
            v.data[p] = flow.data[2 * p + 1];
        }
        if (display) std::cout << "done!" << std::endl;
        LevelSolver::NoiseState noise;
        LevelSolver::initNoise(switches, first.channels + 2, noise);

        const double rescale = 1.0 / ratio;
        Image<double> feature1, feature2, levelWarped;
        for (int k = pyramid1.levelCount - 1; k >= 0; --k) {
            if (display) std::cout << "Pyramid level " << k;
            im2feature(feature1, pyramid1[k]);
            im2feature(feature2, pyramid2[k]);
            // At the coarsest level u and v already have the right size and scale from the step
            // before the loop; carrying them here would scale them once too often.
            if (k != pyramid1.levelCount - 1)
                carryFlow(u, v, pyramid1[k].width, pyramid1[k].height, rescale);
            // The warp is needed at the coarsest level too, because this loop begins with a flow
            // that need not be zero.
            LevelSolver::warpTowards(switches, feature1, feature2, levelWarped, u, v, false);
            LevelSolver::refine(LevelSolver::Method::ConjugateGradient, switches, noise, feature1,
                                feature2, levelWarped, u, v, alpha, outerIterations,
                                innerIterations, iterations);
            if (display) std::cout << std::endl;
        }
        LevelSolver::publish(switches, noise);
    }
    // Stands outside the level block so that warped is also filled when levelCount is below 1,
    // then from the unrefined flow.
    second.warpImageBicubicRef(first, warped, u, v);
    clampToUnit(warped);
}

void OpticalFlow::warpFL(Image<double>& output, const Image<double>& reference,
                         const Image<double>& source, const Image<double>& u,
                         const Image<double>& v) {
    // The warp works on raw pointers with the source's dimensions alone, so the reference and the
    // flow must be proved to match here.
    if (!sameShape(reference, source) || u.width != source.width || u.height != source.height ||
        u.channels != 1 || !sameShape(u, v))
        throw std::invalid_argument("warpFL: reference and flow must match the source");
    // An output that already has the source's shape keeps its buffer, which spares an allocation
    // when frames are warped repeatedly.
    if (!sameShape(output, source)) output.allocate(source.width, source.height, source.channels);
    if (source.elementCount > 0)
        ImageProcessing::warpImage(output.data, reference.data, source.data, u.data, v.data,
                                   source.width, source.height, source.channels);
}

void OpticalFlow::warpFL(Image<double>& output, const Image<double>& reference,
                         const Image<double>& source, const Image<double>& flow) {
    // Same contract as the overload with separate u and v, but both components come interleaved in
    // one image, hence exactly two channels.
    if (!sameShape(reference, source) || flow.width != source.width ||
        flow.height != source.height || flow.channels != 2)
        throw std::invalid_argument("warpFL: reference and flow must match the source");
    if (!sameShape(output, source)) output.allocate(source.width, source.height, source.channels);
    if (source.elementCount > 0)
        ImageProcessing::warpImageFlow(output.data, reference.data, source.data, flow.data,
                                       source.width, source.height, source.channels);
}

namespace {

// Shared by both mask functions: flowAt(p, du, dv) fetches the displacement of pixel p, which
// hides whether the flow is stored as two images or one.
template <class FlowAt>
void inImageMask(Image<double>& mask, int width, int height, int margin, FlowAt flowAt) {
    mask.allocate(width, height, 1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t p = static_cast<size_t>(y) * width + x;
            double du, dv;
            flowAt(p, du, dv);
            // Both ends are inclusive: with a width of 10 and a margin of 1, tx may run from 1 to
            // 8. A NaN displacement fails the comparisons, so its pixel is not marked.
            const double tx = x + du, ty = y + dv;
            if (tx >= margin && ty >= margin && tx <= width - 1 - margin &&
                ty <= height - 1 - margin)
                mask.data[p] = 1;
        }
    }
}

}  // namespace

void OpticalFlow::genInImageMask(Image<double>& mask, const Image<double>& u,
                                 const Image<double>& v, int margin) {
    if (!sameShape(u, v) || (u.pixelCount > 0 && u.channels < 1))
        throw std::invalid_argument("genInImageMask: u and v differ in size");
    // The mask takes its size from u; v is read with the same index, which the shape check above
    // makes valid.
    inImageMask(mask, u.width, u.height, margin, [&](size_t p, double& du, double& dv) {
        du = u.data[p];
        dv = v.data[p];
    });
}

void OpticalFlow::genInImageMask(Image<double>& mask, const Image<double>& flow, int margin) {
    if (flow.channels != 2)
        throw std::invalid_argument("genInImageMask: the flow image must have two channels");
    // Pixel p has its horizontal part at 2p and its vertical part at 2p + 1, so pixel 3 reads
    // values 6 and 7.
    inImageMask(mask, flow.width, flow.height, margin, [&](size_t p, double& du, double& dv) {
        du = flow.data[2 * p];
        dv = flow.data[2 * p + 1];
    });
}
