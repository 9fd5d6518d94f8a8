#pragma once

// Buffer-level image operations of the optical-flow library. Buffers are
// interleaved and row-major: channel c of pixel (x, y) is element
// (y * width + x) * channels + c. Kernels of half-width n hold 2n + 1 values
// (element n is the centre) and are applied as correlations with edge
// replication: positions outside the image read the nearest one inside.
// Every function is pure apart from the output it writes.

namespace ImageProcessing {

// The 5-tap first derivative [1, -8, 0, 8, -1] / 12 of the flow library.
inline constexpr double kDerivativeKernel[5] = {1.0 / 12, -8.0 / 12, 0, 8.0 / 12, -1.0 / 12};

// Adds the bilinear sample of src at (x, y) into out[0 .. channels-1]; the
// caller clears out first. The corners are trunc(x) and trunc(x) + 1 (toward
// zero, not the floor) clamped into the image, the fractions clamped to
// [0, 1], so no position reads outside the buffer. Each of the four terms
// (x0,y0), (x0,y1), (x1,y0), (x1,y1) is added in that order and converted to
// TOut after each addition: an integer output loses its fraction four times.
// Nothing is written for channels < 1 or an image without pixels.
template <class TIn, class TOut>
void BilinearInterpolate(const TIn* src, int width, int height, int channels, double x, double y,
                         TOut* out) {
    if (channels < 1 || width < 1 || height < 1) return;
    int x0, x1, y0, y1;
    double fx, fy;
    if (x >= 0 && y >= 0 && x < width - 1 && y < height - 1) {
        // Inside the last row and column: trunc is the floor, the fractions
        // lie in [0, 1) and no index needs a clamp.
        x0 = static_cast<int>(x);
        y0 = static_cast<int>(y);
        x1 = x0 + 1;
        y1 = y0 + 1;
        fx = x - x0;
        fy = y - y0;
    } else {
        // Far-away and NaN positions read the edge, as any position outside
        // does; the bound keeps the integer conversion defined.
        constexpr double kFar = 1073741824.0;
        if (!(x > -kFar)) x = -kFar;
        if (x > kFar) x = kFar;
        if (!(y > -kFar)) y = -kFar;
        if (y > kFar) y = kFar;
        const int xi = static_cast<int>(x);
        const int yi = static_cast<int>(y);
        auto clampUnit = [](double f) { return f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f); };
        auto clampIndex = [](int i, int size) { return i < 0 ? 0 : (i > size - 1 ? size - 1 : i); };
        fx = clampUnit(x - xi);
        fy = clampUnit(y - yi);
        x0 = clampIndex(xi, width);
        x1 = clampIndex(xi + 1, width);
        y0 = clampIndex(yi, height);
        y1 = clampIndex(yi + 1, height);
    }
    const TIn* p00 = src + (static_cast<long long>(y0) * width + x0) * channels;
    const TIn* p01 = src + (static_cast<long long>(y1) * width + x0) * channels;
    const TIn* p10 = src + (static_cast<long long>(y0) * width + x1) * channels;
    const TIn* p11 = src + (static_cast<long long>(y1) * width + x1) * channels;
    const double w00 = (1 - fx) * (1 - fy), w01 = (1 - fx) * fy, w10 = fx * (1 - fy), w11 = fx * fy;
    for (int c = 0; c < channels; ++c) {
        TOut value = out[c];
        value = static_cast<TOut>(value + w00 * p00[c]);
        value = static_cast<TOut>(value + w01 * p01[c]);
        value = static_cast<TOut>(value + w10 * p10[c]);
        value = static_cast<TOut>(value + w11 * p11[c]);
        out[c] = value;
    }
}

// Resizes src (width x height x channels) by ratio into dst, which holds
// trunc(width * ratio) * trunc(height * ratio) * channels elements: dst is
// zero-filled, then destination pixel (i, j) receives the bilinear sample at
// x = (j + 1) / ratio - 1, y = (i + 1) / ratio - 1. Halving takes source
// columns 1, 3, 5, ... exactly; ratio 1 reproduces the source.
template <class TIn, class TOut>
void ResizeImage(const TIn* src, TOut* dst, int width, int height, int channels, double ratio) {
    const int dstWidth = static_cast<int>(width * ratio);
    const int dstHeight = static_cast<int>(height * ratio);
    if (dstWidth <= 0 || dstHeight <= 0 || channels <= 0) return;
    const long long count = static_cast<long long>(dstWidth) * dstHeight * channels;
    for (long long i = 0; i < count; ++i) dst[i] = TOut();
    for (int i = 0; i < dstHeight; ++i) {
        const double y = (i + 1) / ratio - 1;
        for (int j = 0; j < dstWidth; ++j) {
            const double x = (j + 1) / ratio - 1;
            BilinearInterpolate(src, width, height, channels, x, y,
                                dst + (static_cast<long long>(i) * dstWidth + j) * channels);
        }
    }
}

// dst = horizontal (vertical) correlation of src with kernel, every channel;
// dst is zero-filled first and stays zero for a negative half-width.
void hfiltering(const double* src, double* dst, int width, int height, int channels,
                const double* kernel, int halfWidth);
void vfiltering(const double* src, double* dst, int width, int height, int channels,
                const double* kernel, int halfWidth);

// Bilinear backward warp: output pixel p = source sampled at
// (x + u[p], y + v[p]), or a copy of reference pixel p when that target lies
// outside [0, width - 1] x [0, height - 1] (a NaN target counts as outside).
// All buffers are width x height (the flows one channel).
void warpImage(double* output, const double* reference, const double* source, const double* u,
               const double* v, int width, int height, int channels);
// The same with u and v interleaved in one two-channel flow buffer.
void warpImageFlow(double* output, const double* reference, const double* source,
                   const double* flow, int width, int height, int channels);

}  // namespace ImageProcessing
