/*
 * Measures per channel how large the residual between two images is. One estimator averages
 * absolute residuals into a Laplacian scale; the other fits a narrow and a wide zero-mean Gaussian
 * by alternating between sharing residuals out to the two and recomputing their parameters. Both
 * write into an object of the caller, which the mixture estimator also reads as its starting
 * point.
 */
#include "OpticalFlow/NoiseModel.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "OpticalFlow/OpticalFlow.h"

void GaussianMixture::release() {
    delete[] inlierWeight;
    delete[] inlierSigma;
    delete[] outlierSigma;
    delete[] inlierVariance;
    delete[] outlierVariance;
    inlierWeight = inlierSigma = outlierSigma = inlierVariance = outlierVariance = nullptr;
    channelCount = 0;
}

// The channel count is set after all five allocations, and the arrays hold no usable values until
// resetChannel fills them. With n <= 0 the mixture stays empty with null arrays, so no channel may
// be indexed.
void GaussianMixture::reset(int n) {
    release();
    if (n <= 0) return;
    inlierWeight = new double[n];
    inlierSigma = new double[n];
    outlierSigma = new double[n];
    inlierVariance = new double[n];
    outlierVariance = new double[n];
    channelCount = n;
    for (int k = 0; k < n; ++k) resetChannel(k);
}

// Needs 0 <= k < channelCount; nothing is checked here.
void GaussianMixture::resetChannel(int k) {
    inlierWeight[k] = kInlierWeight;
    inlierSigma[k] = kInlierSigma;
    outlierSigma[k] = kOutlierSigma;
    inlierVariance[k] = kInlierVariance;
    outlierVariance[k] = kOutlierVariance;
}

namespace {

// The estimators index both images with the first one's counts, so a smaller second image would be
// read past its end.
void requireSameShape(const Image<double>& first, const Image<double>& second,
                      const char* operation) {
    if (first.width != second.width || first.height != second.height ||
        first.channels != second.channels)
        throw std::invalid_argument(std::string(operation) + ": images differ in size");
}

// Divides both densities alike, so it cancels when they are normalised to shares.
constexpr double kTwoPi = 2 * 3.14159265358979323846;

}  // namespace

// Residuals of 0, 0.02 and -0.04 give (0.02 + 0.04) / 2 = 0.03, because the zero is left out of
// the count as well as the sum.
void OpticalFlow::estLaplacianNoise(const Image<double>& first, const Image<double>& second,
                                    Vector<double>& scale) {
    requireSameShape(first, second, "estLaplacianNoise");
    const int channels = first.channels;
    // Allocation already fills with zeros; an array of the right size is kept and cleared, since
    // the loop below adds onto it.
    if (scale.count != channels)
        scale.allocate(channels);
    else
        for (int k = 0; k < channels; ++k) scale[k] = 0;
    std::vector<int32_t> totals(channels > 0 ? channels : 0, 0);
    for (int32_t p = 0; p < first.pixelCount; ++p) {
        for (int k = 0; k < channels; ++k) {
            const int32_t i = p * channels + k;
            const double d = first.data[i] - second.data[i];
            // Exact zeros are pixels the residual says nothing about; huge and
            // NaN residuals are broken pixels.
            if (d != 0 && !std::isnan(d) && std::fabs(d) < 1000000) {
                scale[k] += std::fabs(d);
                ++totals[k];
            }
        }
    }
    for (int k = 0; k < channels; ++k) {
        if (totals[k] != 0) {
            scale[k] /= totals[k];
        } else {
            // Identical images also end up here, as their residuals are all zero; the scale
            // becomes a small positive value instead of 0 / 0.
            std::cout << "All the pixels are invalid in estimation Laplacian noise!!!" << std::endl;
            std::cout << "Something severely wrong happened!!!" << std::endl;
            scale[k] = 0.001;
        }
    }
}

// Each pass computes every residual's shares from the current mixture, then re-estimates the
// mixture from those shares. The prior sets how far the weight and the outlier sigma are pulled to
// fixed values: 0 takes them from the data alone, 1 gives exactly 0.95 and 0.3.
void OpticalFlow::estGaussianMixture(const Image<double>& first, const Image<double>& second,
                                     GaussianMixture& mixture, double prior) {
    requireSameShape(first, second, "estGaussianMixture");
    const int channels = first.channels;
    // The per-pixel steps index the mixture by the images' channels.
    if (mixture.channelCount != channels) mixture.reset(channels);
    const size_t count = first.elementCount > 0 ? static_cast<size_t>(first.elementCount) : 0;
    std::vector<double> q1(count), q2(count), total1(channels), total2(channels);
    for (int pass = 0; pass < 3; ++pass) {
        for (int k = 0; k < channels; ++k) total1[k] = total2[k] = 0;
        for (int32_t p = 0; p < first.pixelCount; ++p) {
            for (int k = 0; k < channels; ++k) {
                const int32_t i = p * channels + k;
                const double d = first.data[i] - second.data[i];
                const double r2 = d * d;
                const double w = mixture.inlierWeight[k];
                // With the reset values, a residual of 0.1 gets an inlier share of about 0.96,
                // while 0.2 gets only about 0.06, so the split between the two components falls
                // between them.
                const double p1 = w * std::exp(r2 / (-2 * mixture.inlierVariance[k])) /
                                  (mixture.inlierSigma[k] * kTwoPi);
                const double p2 = (1 - w) * std::exp(-r2 / (2 * mixture.outlierVariance[k])) /
                                  (mixture.outlierSigma[k] * kTwoPi);
                const double sum = p1 + p2;
                // A residual both components rule out (densities underflowed,
                // or NaN) is given to neither.
                q1[i] = sum > 0 ? p1 / sum : 0;
                q2[i] = sum > 0 ? p2 / sum : 0;
                total1[k] += q1[i];
                total2[k] += q2[i];
            }
        }
        for (int k = 0; k < mixture.channelCount; ++k) mixture.resetChannel(k);
        for (int32_t p = 0; p < first.pixelCount; ++p) {
            for (int k = 0; k < channels; ++k) {
                const int32_t i = p * channels + k;
                const double d = first.data[i] - second.data[i];
                const double r2 = d * d;
                // A zero share is skipped rather than multiplied, because a NaN or infinite r2
                // times 0 is NaN and would spoil the whole channel's sum.
                if (q1[i] != 0) mixture.inlierSigma[k] += q1[i] * r2;
                if (q2[i] != 0) mixture.outlierSigma[k] += q2[i] * r2;
            }
        }
        for (int k = 0; k < channels; ++k) {
            // A component without responsibility keeps its reset value as the
            // data estimate instead of dividing by zero.
            const double t1 = total1[k], t2 = total2[k];
            const double weight = t1 + t2 > 0 ? t1 / (t1 + t2) : GaussianMixture::kInlierWeight;
            // For example, a data weight of 0.8 with a prior of 0.5 becomes 0.4 + 0.475 = 0.875.
            mixture.inlierWeight[k] = weight * (1 - prior) + 0.95 * prior;
            mixture.inlierSigma[k] =
                t1 > 0 ? std::sqrt(mixture.inlierSigma[k] / t1) : GaussianMixture::kInlierSigma;
            const double outlier =
                t2 > 0 ? std::sqrt(mixture.outlierSigma[k] / t2) : GaussianMixture::kOutlierSigma;
            mixture.outlierSigma[k] = outlier * (1 - prior) + 0.3 * prior;
        }
        // The next pass takes its exponents from the variances and its divisors from the sigmas,
        // so the two must be brought back in step here.
        for (int k = 0; k < mixture.channelCount; ++k) {
            mixture.inlierVariance[k] = mixture.inlierSigma[k] * mixture.inlierSigma[k];
            mixture.outlierVariance[k] = mixture.outlierSigma[k] * mixture.outlierSigma[k];
        }
    }
}
