// The variational refinement of one pyramid level.
//
// Energy: a robust data term on the linearised brightness-constancy residual
// of every feature channel, weighted by the noise model, plus alpha times a
// robust smoothness term on the flow gradient. Outer iterations re-linearise
// around a re-warped image, inner iterations freeze the robust weights, and
// the linear system of the increments (du, dv) is solved by SOR sweeps or by
// conjugate gradients. The flow liveness networks were trained on this exact
// flow, so every quantity is formed in the order given here.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "OpticalFlow/ImageBuffers.h"
#include "OpticalFlow/LevelSolver.h"
#include "OpticalFlow/OpticalFlow.h"

namespace {

constexpr double kTwoPi = 2 * 3.14159265358979323846;
constexpr double kSmoothEpsilon = 1e-6;  // of the smoothness weight
constexpr double kDataEpsilon = 1e-6;    // of the Laplacian data weight
constexpr double kChannelGuard = 1e-20;  // a smaller noise scale switches a channel off
constexpr double kSorDamping = 0.05;     // times alpha on the diagonal (SOR)
constexpr double kCgDamping = 0.5;       // times alpha on the diagonal (conjugate gradients)
constexpr double kMixturePrior = 0.9;    // prior weight of the mixture re-estimation
constexpr double kCgTolerance = 1e-10;   // squared residual that ends the CG loop
const double kSmoothing5[5] = {0.02, 0.11, 0.74, 0.11, 0.02};

// output = -div(weight * grad(input)) on a width x height grid: forward
// differences, no flux across the border. Per pixel the fluxes are applied
// in the order -f(x), +f(x-1), -g(y), +g(y-1).
void divergence(double* output, const double* input, const double* weight, int width, int height) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t p = static_cast<size_t>(y) * width + x;
            double o = 0;
            if (x < width - 1) o -= (input[p + 1] - input[p]) * weight[p];
            if (x > 0) o += (input[p] - input[p - 1]) * weight[p - 1];
            if (y < height - 1) o -= (input[p + width] - input[p]) * weight[p];
            if (y > 0) o += (input[p] - input[p - width]) * weight[p - width];
            output[p] = o;
        }
    }
}

// Working arrays, from the per-thread buffer cache like the images.
using Buffer = std::vector<double, ImageBuffers::CachedAllocator<double>>;

double sumOfProducts(const Buffer& a, const Buffer& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

bool sameShape(const Image<double>& a, const Image<double>& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels;
}

// The derivatives of one level's pair: Ix, Iy of the blend 0.4 S1 + 0.6 S2
// and It = S2 - S1, S1 and S2 the two images smoothed with kSmoothing5 both
// ways. S1 stays the same over a level's outer iterations, so it is made
// once; the buffers are kept from one outer iteration to the next.
class LevelDerivatives {
public:
    explicit LevelDerivatives(const Image<double>& first) : first_(first) {}

    void compute(const Image<double>& second, Image<double>& Ix, Image<double>& Iy,
                 Image<double>& It) {
        if (!sameShape(first_, second))
            throw std::invalid_argument("getDxs: the two images differ in size");
        if (!firstReady_) {
            smooth(first_, smooth1_);
            firstReady_ = true;
        }
        smooth(second, smooth2_);
        const int32_t count = first_.elementCount;
        if (!sameShape(blend_, first_))
            blend_.allocate(first_.width, first_.height, first_.channels);
        if (!sameShape(It, first_)) It.allocate(first_.width, first_.height, first_.channels);
        for (int32_t i = 0; i < count; ++i) {
            blend_.data[i] = smooth1_.data[i] * 0.4 + 0.6 * smooth2_.data[i];
            It.data[i] = smooth2_.data[i] - smooth1_.data[i];
        }
        blend_.dx(Ix, true);
        LevelSolver::verticalDerivative(blend_, Iy);
        Ix.imageType = Iy.imageType = It.imageType = 1;
    }

private:
    void smooth(const Image<double>& image, Image<double>& output) {
        if (!sameShape(output, image)) output.allocate(image.width, image.height, image.channels);
        if (image.elementCount <= 0) return;
        temp_.resize(static_cast<size_t>(image.elementCount));
        ImageProcessing::hfiltering(image.data, temp_.data(), image.width, image.height,
                                    image.channels, kSmoothing5, 2);
        ImageProcessing::vfiltering(temp_.data(), output.data, image.width, image.height,
                                    image.channels, kSmoothing5, 2);
    }

    const Image<double>& first_;
    Image<double> smooth1_, smooth2_, blend_;
    Buffer temp_;
    bool firstReady_ = false;
};

// The per-level working state of one refinement.
struct Level {
    int width, height, channels;
    size_t pixels;
    double alpha;
    // Channel averages of the weighted products and the right-hand sides.
    Buffer a11, a12, a22, b1, b2;
    Buffer du, dv, uu, vv, phi, lu, lv, diagonalU, diagonalV;

    Level(const Image<double>& first, double alpha)
        : width(first.width),
          height(first.height),
          channels(first.channels),
          pixels(static_cast<size_t>(first.width) * first.height),
          alpha(alpha),
          a11(pixels),
          a12(pixels),
          a22(pixels),
          b1(pixels),
          b2(pixels),
          du(pixels),
          dv(pixels),
          uu(pixels),
          vv(pixels),
          phi(pixels),
          lu(pixels),
          lv(pixels),
          diagonalU(pixels),
          diagonalV(pixels) {}

    // Phi = 0.5 / sqrt(ux^2 + uy^2 + vx^2 + vy^2 + eps) of the forward
    // differences of the current total flow (uu, vv).
    void smoothnessWeight() {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const size_t p = static_cast<size_t>(y) * width + x;
                const bool right = x < width - 1, down = y < height - 1;
                const double ux = right ? uu[p + 1] - uu[p] : 0;
                const double uy = down ? uu[p + width] - uu[p] : 0;
                const double vx = right ? vv[p + 1] - vv[p] : 0;
                const double vy = down ? vv[p + width] - vv[p] : 0;
                phi[p] =
                    0.5 / std::sqrt(((ux * ux + uy * uy) + vx * vx) + vy * vy + kSmoothEpsilon);
            }
        }
    }

    // The data weight Psi of every channel at the current increments, and
    // the channel averages of Psi Ix Iy, Psi Ix^2, Psi Iy^2, Psi Ix It,
    // Psi Iy It.
    void dataTerms(LevelSolver::Method method, const LevelSolver::Switches& switches,
                   const LevelSolver::NoiseState& noise, const Image<double>& Ix,
                   const Image<double>& Iy, const Image<double>& It) {
        const double* scale = noise.laplacian.values;
        const GaussianMixture& mixture = noise.mixture;
        for (size_t p = 0; p < pixels; ++p) {
            double s12 = 0, s11 = 0, s22 = 0, s1t = 0, s2t = 0;
            for (int k = 0; k < channels; ++k) {
                const size_t i = p * channels + k;
                const double ix = Ix.data[i], iy = Iy.data[i], it = It.data[i];
                const double r = (ix * du[p] + it) + iy * dv[p];
                const double r2 = r * r;
                double psi = 0;
                if (switches.noiseModel == 1) {
                    if (scale[k] >= kChannelGuard) {
                        psi = method == LevelSolver::Method::SOR
                                  ? 1 / (2 * std::sqrt(r2 + kDataEpsilon))
                                  : 1 / (2 * std::sqrt(r2 + kDataEpsilon) * scale[k]);
                    }
                } else if (switches.noiseModel == 0) {
                    const double w = mixture.inlierWeight[k];
                    const double var1 = mixture.inlierVariance[k];
                    const double var2 = mixture.outlierVariance[k];
                    const double p1 =
                        w * std::exp(-r2 / (2 * var1)) / (kTwoPi * mixture.inlierSigma[k]);
                    const double p2 =
                        (1 - w) * std::exp(-r2 / (2 * var2)) / (kTwoPi * mixture.outlierSigma[k]);
                    // Both densities underflow only for a residual the model
                    // rules out entirely: such a pixel carries no weight.
                    if (p1 + p2 > 0) psi = (p1 / (2 * var1) + p2 / (2 * var2)) / (p1 + p2);
                }
                const double t12 = psi * ix * iy, t11 = psi * ix * ix, t22 = psi * iy * iy;
                const double t1t = psi * ix * it, t2t = psi * iy * it;
                if (k == 0) {
                    s12 = t12, s11 = t11, s22 = t22, s1t = t1t, s2t = t2t;
                } else {
                    s12 += t12, s11 += t11, s22 += t22, s1t += t1t, s2t += t2t;
                }
            }
            if (channels >= 2) {
                s12 /= channels, s11 /= channels, s22 /= channels, s1t /= channels, s2t /= channels;
            }
            a12[p] = s12, a11[p] = s11, a22[p] = s22, b1[p] = s1t, b2[p] = s2t;
        }
    }

    void rightHandSides(const Image<double>& u, const Image<double>& v) {
        divergence(lu.data(), u.data, phi.data(), width, height);
        divergence(lv.data(), v.data, phi.data(), width, height);
        for (size_t p = 0; p < pixels; ++p) {
            b1[p] = -b1[p] - alpha * lu[p];
            b2[p] = -b2[p] - alpha * lv[p];
        }
    }

    // The sum S of the neighbour weights of every pixel (left Phi(p-1),
    // right Phi(p), up Phi(p-W), down Phi(p), each where the neighbour
    // exists, summed in that order) and the SOR diagonals
    // A11 + 0.05 alpha + alpha S and A22 + 0.05 alpha + alpha S.
    void sorDiagonals() {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const size_t p = static_cast<size_t>(y) * width + x;
                double weights = 0;
                if (x > 0) weights += phi[p - 1];
                if (x < width - 1) weights += phi[p];
                if (y > 0) weights += phi[p - width];
                if (y < height - 1) weights += phi[p];
                diagonalU[p] = a11[p] + kSorDamping * alpha + alpha * weights;
                diagonalV[p] = a22[p] + kSorDamping * alpha + alpha * weights;
            }
        }
    }

    // One SOR update (omega 1.8) of pixel p from its neighbours' current
    // increments, neighbours taken in the order left, right, up, down.
    template <bool kInterior>
#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    inline void
    sorUpdate(int x, int y) {
        const size_t p = static_cast<size_t>(y) * width + x;
        double sigmaU = 0, sigmaV = 0;
        if (kInterior || x > 0) {
            const double w = phi[p - 1];
            sigmaU += w * du[p - 1], sigmaV += w * dv[p - 1];
        }
        if (kInterior || x < width - 1) {
            const double w = phi[p];
            sigmaU += w * du[p + 1], sigmaV += w * dv[p + 1];
        }
        if (kInterior || y > 0) {
            const double w = phi[p - width];
            sigmaU += w * du[p - width], sigmaV += w * dv[p - width];
        }
        if (kInterior || y < height - 1) {
            const double w = phi[p];
            sigmaU += w * du[p + width], sigmaV += w * dv[p + width];
        }
        du[p] = -0.8 * du[p] + 1.8 * (b1[p] - a12[p] * dv[p] + alpha * sigmaU) / diagonalU[p];
        dv[p] = -0.8 * dv[p] + 1.8 * (b2[p] - a12[p] * du[p] + alpha * sigmaV) / diagonalV[p];
    }

#if defined(__SSE2__)
    // sorUpdate<true> of the interior pixels (x, y) and (x - 1, y + 1) at
    // once, one per lane; neither reads the other, and each lane performs
    // the scalar operations in their order.
#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    inline void
    sorUpdatePair(int x, int y) {
        const size_t p = static_cast<size_t>(y) * width + x, q = p + width - 1;
        auto load = [p, q](const Buffer& a, ptrdiff_t offset) {
            return _mm_loadh_pd(_mm_load_sd(&a[p + offset]), &a[q + offset]);
        };
        const ptrdiff_t w = width;
        const __m128d left = load(phi, -1), own = load(phi, 0), up = load(phi, -w);
        __m128d sigmaU = _mm_setzero_pd(), sigmaV = _mm_setzero_pd();
        sigmaU = _mm_add_pd(sigmaU, _mm_mul_pd(left, load(du, -1)));
        sigmaV = _mm_add_pd(sigmaV, _mm_mul_pd(left, load(dv, -1)));
        sigmaU = _mm_add_pd(sigmaU, _mm_mul_pd(own, load(du, 1)));
        sigmaV = _mm_add_pd(sigmaV, _mm_mul_pd(own, load(dv, 1)));
        sigmaU = _mm_add_pd(sigmaU, _mm_mul_pd(up, load(du, -w)));
        sigmaV = _mm_add_pd(sigmaV, _mm_mul_pd(up, load(dv, -w)));
        sigmaU = _mm_add_pd(sigmaU, _mm_mul_pd(own, load(du, w)));
        sigmaV = _mm_add_pd(sigmaV, _mm_mul_pd(own, load(dv, w)));
        const __m128d a12p = load(a12, 0), alphaV = _mm_set1_pd(alpha);
        const __m128d keep = _mm_set1_pd(-0.8), relax = _mm_set1_pd(1.8);
        const __m128d duOld = load(du, 0), dvOld = load(dv, 0);
        const __m128d duNew = _mm_add_pd(
            _mm_mul_pd(keep, duOld),
            _mm_div_pd(
                _mm_mul_pd(relax, _mm_add_pd(_mm_sub_pd(load(b1, 0), _mm_mul_pd(a12p, dvOld)),
                                             _mm_mul_pd(alphaV, sigmaU))),
                load(diagonalU, 0)));
        _mm_store_sd(&du[p], duNew);
        _mm_storeh_pd(&du[q], duNew);
        const __m128d dvNew = _mm_add_pd(
            _mm_mul_pd(keep, dvOld),
            _mm_div_pd(
                _mm_mul_pd(relax, _mm_add_pd(_mm_sub_pd(load(b2, 0), _mm_mul_pd(a12p, duNew)),
                                             _mm_mul_pd(alphaV, sigmaV))),
                load(diagonalV, 0)));
        _mm_store_sd(&dv[p], dvNew);
        _mm_storeh_pd(&dv[q], dvNew);
    }
#endif

    // Gauss-Seidel sweeps in strict row-major order: every update sees the
    // new values of the pixels before it (left, up) and the old values of
    // those after it (right, down). A chain of updates along a row is bound
    // by its latency, so bands of kBand rows advance together, each row one
    // column behind the row above: pixel (x, y) is then updated after (x-1, y)
    // and (x, y-1) and before (x+1, y) and (x, y+1), exactly as in row-major
    // order, and the rows of a band form independent chains.
    void sorSweeps(int sweeps) {
        constexpr int kBand = 8;
        sorDiagonals();
        for (int s = 0; s < sweeps; ++s) {
            for (int top = 0; top < height; top += kBand) {
                const int rows = height - top < kBand ? height - top : kBand;
                // A full band clear of the top and bottom rows: at the times
                // when its columns t - 7 .. t all lie inside, no test is
                // needed.
                const bool innerBand = rows == kBand && top > 0 && top + kBand < height;
                for (int t = 0; t < width + rows - 1; ++t) {
                    if (innerBand && t >= kBand && t <= width - 2) {
#if defined(__SSE2__)
                        for (int r = 0; r < kBand; r += 2) sorUpdatePair(t - r, top + r);
#else
                        for (int r = 0; r < kBand; ++r) sorUpdate<true>(t - r, top + r);
#endif
                        continue;
                    }
                    for (int r = 0; r < rows; r += 2) {
                        const int x = t - r, y = top + r;
#if defined(__SSE2__)
                        // Rows r and r + 1 (one column behind) together when
                        // both pixels are interior.
                        if (r + 1 < rows && x - 1 >= 1 && x <= width - 2 && y >= 1 &&
                            y + 1 <= height - 2) {
                            sorUpdatePair(x, y);
                            continue;
                        }
#endif
                        sorUpdateAny(x, y);
                        if (r + 1 < rows) sorUpdateAny(x - 1, y + 1);
                    }
                }
            }
        }
    }

    // sorUpdate of (x, y) when it is inside the image.
    void sorUpdateAny(int x, int y) {
        if (x < 0 || x >= width) return;
        if (x > 0 && x < width - 1 && y > 0 && y < height - 1)
            sorUpdate<true>(x, y);
        else
            sorUpdate<false>(x, y);
    }

    // Conjugate gradients on A(p1, p2) = ((A11 + 0.5 alpha) p1 + A12 p2 +
    // alpha L(p1), A12 p1 + (A22 + 0.5 alpha) p2 + alpha L(p2)), L the
    // weighted divergence with Phi, from du = dv = 0.
    void conjugateGradients(int iterations) {
        Buffer r1(b1), r2(b2), p1(pixels), p2(pixels), q1(pixels), q2(pixels);
        Buffer l1(pixels), l2(pixels);
        double previousRho = 0;
        for (int k = 0; k < iterations; ++k) {
            const double rho = sumOfProducts(r1, r1) + sumOfProducts(r2, r2);
            if (rho < kCgTolerance) break;
            if (k == 0) {
                p1 = r1;
                p2 = r2;
            } else {
                const double beta = rho / previousRho;
                for (size_t i = 0; i < pixels; ++i) {
                    p1[i] = r1[i] + beta * p1[i];
                    p2[i] = r2[i] + beta * p2[i];
                }
            }
            divergence(l1.data(), p1.data(), phi.data(), width, height);
            divergence(l2.data(), p2.data(), phi.data(), width, height);
            for (size_t i = 0; i < pixels; ++i) {
                const double m11 = a11[i] + kCgDamping * alpha;
                const double m22 = a22[i] + kCgDamping * alpha;
                q1[i] = m11 * p1[i] + a12[i] * p2[i];
                q1[i] += alpha * l1[i];
                q2[i] = a12[i] * p1[i] + m22 * p2[i];
                q2[i] += alpha * l2[i];
            }
            const double curvature = sumOfProducts(p1, q1) + sumOfProducts(p2, q2);
            // No curvature along the direction: the step would be infinite,
            // so the increments found so far are kept.
            if (curvature == 0 || !std::isfinite(curvature)) break;
            const double step = rho / curvature;
            for (size_t i = 0; i < pixels; ++i) {
                du[i] += step * p1[i];
                dv[i] += step * p2[i];
                r1[i] -= step * q1[i];
                r2[i] -= step * q2[i];
            }
            previousRho = rho;
        }
    }
};

}  // namespace

namespace LevelSolver {

Switches Switches::current() {
    return Switches{OpticalFlow::noiseModel.load(), OpticalFlow::interpolation.load()};
}

namespace {

std::mutex& sharedNoiseLock() {
    static std::mutex lock;
    return lock;
}

void copyVector(const Vector<double>& from, Vector<double>& to) {
    to.allocate(from.count);
    for (int k = 0; k < from.count; ++k) to[k] = from[k];
}

void copyMixture(const GaussianMixture& from, GaussianMixture& to) {
    to.reset(from.channelCount);
    for (int k = 0; k < from.channelCount; ++k) {
        to.inlierWeight[k] = from.inlierWeight[k];
        to.inlierSigma[k] = from.inlierSigma[k];
        to.outlierSigma[k] = from.outlierSigma[k];
        to.inlierVariance[k] = from.inlierVariance[k];
        to.outlierVariance[k] = from.outlierVariance[k];
    }
}

}  // namespace

void loadShared(const Switches& switches, NoiseState& noise) {
    std::lock_guard<std::mutex> hold(sharedNoiseLock());
    if (switches.noiseModel == 1)
        copyVector(OpticalFlow::LapPara, noise.laplacian);
    else if (switches.noiseModel == 0)
        copyMixture(OpticalFlow::GMPara, noise.mixture);
}

void publish(const Switches& switches, const NoiseState& noise) {
    std::lock_guard<std::mutex> hold(sharedNoiseLock());
    if (switches.noiseModel == 1)
        copyVector(noise.laplacian, OpticalFlow::LapPara);
    else if (switches.noiseModel == 0)
        copyMixture(noise.mixture, OpticalFlow::GMPara);
}

void initNoise(const Switches& switches, int channels, NoiseState& noise) {
    if (switches.noiseModel == 1)
        noise.laplacian.allocate(channels, 0.02);
    else if (switches.noiseModel == 0)
        noise.mixture.reset(channels);
}

void warpTowards(const Switches& switches, const Image<double>& first, const Image<double>& second,
                 Image<double>& warped, const Image<double>& u, const Image<double>& v,
                 bool clampBicubic) {
    if (switches.interpolation == 0) {
        OpticalFlow::warpFL(warped, first, second, u, v);
        return;
    }
    second.warpImageBicubicRef(first, warped, u, v);
    if (!clampBicubic) return;
    for (int32_t i = 0; i < warped.elementCount; ++i)
        warped.data[i] = warped.data[i] < 0 ? 0 : (warped.data[i] > 1 ? 1 : warped.data[i]);
}

void verticalDerivative(const Image<double>& image, Image<double>& output) {
    if (!sameShape(output, image)) output.allocate(image.width, image.height, image.channels);
    if (image.elementCount > 0)
        ImageProcessing::vfiltering(image.data, output.data, image.width, image.height,
                                    image.channels, ImageProcessing::kDerivativeKernel, 2);
}

void checkLevelImages(const Image<double>& first, const Image<double>& second,
                      const Image<double>& warped, const Image<double>& u, const Image<double>& v) {
    const bool flowFits =
        u.width == first.width && u.height == first.height && u.channels == 1 && sameShape(u, v);
    if (!sameShape(first, second) || !sameShape(first, warped) || !flowFits)
        throw std::invalid_argument(
            "OpticalFlow: images of one level must share their size and channel count");
}

void refine(Method method, const Switches& switches, NoiseState& noise, const Image<double>& first,
            const Image<double>& second, Image<double>& warped, Image<double>& u, Image<double>& v,
            double alpha, int outerIterations, int innerIterations, int iterations) {
    checkLevelImages(first, second, warped, u, v);
    if (outerIterations <= 0) return;
    const int channels = first.channels;
    if ((switches.noiseModel == 1 && noise.laplacian.count < channels) ||
        (switches.noiseModel == 0 && noise.mixture.channelCount < channels))
        initNoise(switches, channels, noise);

    Level level(first, alpha);
    LevelDerivatives derivatives(first);
    Image<double> Ix, Iy, It;
    for (int outer = 0; outer < outerIterations; ++outer) {
        derivatives.compute(warped, Ix, Iy, It);
        std::fill(level.du.begin(), level.du.end(), 0.0);
        std::fill(level.dv.begin(), level.dv.end(), 0.0);
        for (int inner = 0; inner < innerIterations; ++inner) {
            for (size_t p = 0; p < level.pixels; ++p) {
                level.uu[p] = inner == 0 ? u.data[p] : u.data[p] + level.du[p];
                level.vv[p] = inner == 0 ? v.data[p] : v.data[p] + level.dv[p];
            }
            level.smoothnessWeight();
            level.dataTerms(method, switches, noise, Ix, Iy, It);
            level.rightHandSides(u, v);
            std::fill(level.du.begin(), level.du.end(), 0.0);
            std::fill(level.dv.begin(), level.dv.end(), 0.0);
            if (method == Method::SOR)
                level.sorSweeps(iterations);
            else
                level.conjugateGradients(iterations);
        }
        for (size_t p = 0; p < level.pixels; ++p) {
            u.data[p] += level.du[p];
            v.data[p] += level.dv[p];
        }
        warpTowards(switches, first, second, warped, u, v, true);
        if (switches.noiseModel == 1)
            OpticalFlow::estLaplacianNoise(first, warped, noise.laplacian);
        else if (switches.noiseModel == 0)
            OpticalFlow::estGaussianMixture(first, warped, noise.mixture, kMixturePrior);
    }
}

}  // namespace LevelSolver

void OpticalFlow::getDxs(Image<double>& Ix, Image<double>& Iy, Image<double>& It,
                         const Image<double>& first, const Image<double>& second) {
    LevelDerivatives(first).compute(second, Ix, Iy, It);
}

void OpticalFlow::Laplacian(Image<double>& output, const Image<double>& input,
                            const Image<double>& weight) {
    if (!sameShape(output, input)) {
        output.allocate(input.width, input.height, input.channels);
        output.imageType = input.imageType;
        output.channelOrder = input.channelOrder;
    }
    output.reset();
    if (!sameShape(input, weight)) {
        std::cout << "Error in image dimension matching OpticalFlow::Laplacian()!" << std::endl;
        return;
    }
    if (input.elementCount > 0)
        divergence(output.data, input.data, weight.data, input.width, input.height);
}

void OpticalFlow::SmoothFlowSOR(const Image<double>& first, const Image<double>& second,
                                Image<double>& warped, Image<double>& u, Image<double>& v,
                                double alpha, int outerIterations, int innerIterations,
                                int sorIterations) {
    const LevelSolver::Switches switches = LevelSolver::Switches::current();
    LevelSolver::NoiseState noise;
    LevelSolver::loadShared(switches, noise);
    LevelSolver::refine(LevelSolver::Method::SOR, switches, noise, first, second, warped, u, v,
                        alpha, outerIterations, innerIterations, sorIterations);
    LevelSolver::publish(switches, noise);
}

void OpticalFlow::SmoothFlowPDE(const Image<double>& first, const Image<double>& second,
                                Image<double>& warped, Image<double>& u, Image<double>& v,
                                double alpha, int outerIterations, int innerIterations,
                                int iterations) {
    const LevelSolver::Switches switches = LevelSolver::Switches::current();
    LevelSolver::NoiseState noise;
    LevelSolver::loadShared(switches, noise);
    LevelSolver::refine(LevelSolver::Method::ConjugateGradient, switches, noise, first, second,
                        warped, u, v, alpha, outerIterations, innerIterations, iterations);
    LevelSolver::publish(switches, noise);
}
