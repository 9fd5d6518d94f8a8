// Filters, derivatives, arithmetic, resizing and warps of Image<double>.
//
// The flow computation was tuned on these exact results, so every value is
// formed in the order the operation defines (kernel taps in tap order,
// channel sums in channel order) and no step is reassociated for speed.

#include <cmath>
#include <cstddef>
#include <iostream>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "OpticalFlow/Image.h"

namespace ImageProcessing {
namespace {

// Computes the image operations on double buffers: row and column correlations, bilinear and
// bicubic warps, derivatives, element-wise arithmetic, grey conversion and resizing. Both
// correlations reduce to one inner routine that takes a source pointer per tap, so edge
// replication only changes which element is read and not how the sum is formed. The Image methods
// settle the shape of their output first, then call these buffer functions or loop over the
// elements themselves. Smoothing goes through the separable filter, and the shorter bicubic warp
// derives its gradients before handing over to the longer one.
inline int clampIndex(int i, int size) { return i < 0 ? 0 : (i >= size ? size - 1 : i); }

}  // namespace

namespace {

// One output row of the horizontal correlation. Each element sums its taps
// in tap order from 0, so the result equals zero-filling the destination
// and adding tap after tap; the middle columns read no clamped position.
// out[i] = sum over taps t of kernel[t] * sources[t][i], i < count, the taps
// summed in order from 0: the value a zero-filled destination gets when the
// taps are added one after the other. Two elements at a time where SSE2 is
// there; the lanes do exactly the scalar operations.
template <int kFixed>
void correlateRun(const double* const* sources, double* out, size_t count, const double* kernel,
                  int halfWidth) {
    // With kFixed of 0 or more the tap count is a compile-time constant, so the inner loops can be
    // unrolled; -1 selects the run-time halfWidth instead.
    const int taps = 2 * (kFixed >= 0 ? kFixed : halfWidth) + 1;
    // Local copies: the compiler cannot tell that `out` does not alias them.
    double k[kFixed >= 0 ? 2 * kFixed + 1 : 1];
    // For kFixed of -1 the arrays shrink to one unused element, since an array length must be
    // positive.
    const double* from[kFixed >= 0 ? 2 * kFixed + 1 : 1];
    if (kFixed >= 0)
        for (int t = 0; t < taps; ++t) k[t] = kernel[t], from[t] = sources[t];
    // The local copies exist only for a fixed width; the general case reads the caller's arrays
    // directly, which may hold more taps than the one-element arrays could.
    const double* weights = kFixed >= 0 ? k : kernel;
    const double* const* rows = kFixed >= 0 ? from : sources;
    size_t i = 0;
#if defined(__SSE2__)
    // The test is i + 2 <= count because count is unsigned and count - 1 would wrap for 0. A run
    // of 5 handles elements 0-1 and 2-3 here and leaves element 4 to the scalar loop.
    for (; i + 2 <= count; i += 2) {
        __m128d acc = _mm_setzero_pd();
        // Loads are unaligned because the tap rows start at arbitrary element offsets, such as one
        // channel further on for each tap.
        for (int t = 0; t < taps; ++t)
            acc = _mm_add_pd(acc, _mm_mul_pd(_mm_set1_pd(weights[t]), _mm_loadu_pd(rows[t] + i)));
        _mm_storeu_pd(out + i, acc);
    }
#endif
    // Finishes an odd last element, or does the whole run where SSE2 is absent.
    for (; i < count; ++i) {
        // Starting from 0 instead of the first product also settles the sign of zero: 0 + -0.0 is
        // +0.0, as a zero-filled destination would give.
        double acc = 0;
        for (int t = 0; t < taps; ++t) acc += weights[t] * rows[t][i];
        out[i] = acc;
    }
}

// Picks the fixed-width version for 3 and 5 taps, the sizes of the central-difference and
// derivative kernels used below. The branches sum in the same order, so a new width can be added
// here as a matter of speed alone.
void correlateAny(const double* const* sources, double* out, size_t count, const double* kernel,
                  int halfWidth) {
    if (halfWidth == 2)
        correlateRun<2>(sources, out, count, kernel, 2);
    else if (halfWidth == 1)
        correlateRun<1>(sources, out, count, kernel, 1);
    else
        correlateRun<-1>(sources, out, count, kernel, halfWidth);
}

// One row of the horizontal correlation: the columns whose taps stay inside
// the row form one run; the n columns at each end read clamped positions.
void hfilterRow(const double* src, double* dst, int width, int channels, const double* kernel,
                int n, std::vector<const double*>& sources) {
    const int taps = 2 * n + 1;
    // Computes one element with each tap position clamped into the row. For width 5 and n = 2,
    // column 0 reads columns 0, 0, 0, 1, 2.
    auto clampedTaps = [&](int x, int c) {
        double acc = 0;
        for (int t = 0; t < taps; ++t)
            acc +=
                kernel[t] * src[static_cast<size_t>(clampIndex(x + t - n, width)) * channels + c];
        return acc;
    };
    // The lower bound n keeps the three column ranges disjoint in narrow rows. Width 10 with n = 2
    // gives a middle of columns 2 to 7; width 3 with n = 2 gives middleEnd = 2, so the first loop
    // writes columns 0 and 1, the middle is empty and the last loop writes column 2.
    const int middleEnd = width - n > n ? width - n : n;
    for (int x = 0; x < n && x < width; ++x)
        for (int c = 0; c < channels; ++c) dst[x * channels + c] = clampedTaps(x, c);
    if (middleEnd > n) {
        // The first output column of the run is n, and its tap t reads column n + t - n = t, so
        // pointer t starts t pixels into the row.
        for (int t = 0; t < taps; ++t) sources[t] = src + static_cast<size_t>(t) * channels;
        // The run is counted in elements, not pixels: the tap pointers differ by whole pixels, so
        // element i meets the same channel in every tap.
        correlateAny(sources.data(), dst + static_cast<size_t>(n) * channels,
                     static_cast<size_t>(middleEnd - n) * channels, kernel, n);
    }
    for (int x = middleEnd; x < width; ++x)
        for (int c = 0; c < channels; ++c) dst[x * channels + c] = clampedTaps(x, c);
}

// False when the filter has nothing to compute: an empty image, or a
// negative half-width, which leaves the destination zero.
bool filterHasWork(double* dst, int width, int height, int channels, int halfWidth) {
    // Sizes are tested before the fill below, where a negative one would convert to a huge
    // unsigned count.
    if (width <= 0 || height <= 0 || channels <= 0) return false;
    if (halfWidth >= 0) return true;
    const size_t count = static_cast<size_t>(width) * height * channels;
    for (size_t i = 0; i < count; ++i) dst[i] = 0;
    return false;
}

}  // namespace

// Filters each row independently. src and dst must not overlap, because later columns of a row
// still read source elements to their left after those positions of dst have been written.
void hfiltering(const double* src, double* dst, int width, int height, int channels,
                const double* kernel, int halfWidth) {
    if (!filterHasWork(dst, width, height, channels, halfWidth)) return;
    const size_t rowCount = static_cast<size_t>(width) * channels;
    // One pointer table serves all rows; hfilterRow refills it whenever the row has a middle run.
    std::vector<const double*> sources(2 * static_cast<size_t>(halfWidth) + 1);
    for (int y = 0; y < height; ++y)
        hfilterRow(src + y * rowCount, dst + y * rowCount, width, channels, kernel, halfWidth,
                   sources);
}

// A tap of the vertical filter is a whole source row, so edge replication is only a choice of row
// pointers and the full row goes through one run, borders included. src and dst must not overlap,
// since the rows above are read again after their output is written.
void vfiltering(const double* src, double* dst, int width, int height, int channels,
                const double* kernel, int halfWidth) {
    if (!filterHasWork(dst, width, height, channels, halfWidth)) return;
    const size_t rowCount = static_cast<size_t>(width) * channels;
    std::vector<const double*> rows(2 * static_cast<size_t>(halfWidth) + 1);
    for (int y = 0; y < height; ++y) {
        // For height 4 and halfWidth 2, output row 0 takes source rows 0, 0, 0, 1, 2, and output
        // row 3 takes rows 1, 2, 3, 3, 3.
        for (int l = -halfWidth; l <= halfWidth; ++l)
            rows[l + halfWidth] = src + clampIndex(y + l, height) * rowCount;
        correlateAny(rows.data(), dst + y * rowCount, rowCount, kernel, halfWidth);
    }
}

namespace {

// Shared loop of both warps. flowAt(p, u, v) stores the displacement of pixel index p into u and
// v, which hides how the flow is laid out. output must not share memory with the inputs, because
// it is cleared before they are read.
template <class FlowAt>
void warpBilinear(double* output, const double* reference, const double* source, FlowAt flowAt,
                  int width, int height, int channels) {
    if (width <= 0 || height <= 0 || channels <= 0) return;
    const size_t count = static_cast<size_t>(width) * height * channels;
    // BilinearInterpolate adds into its output, so the pixels must start at zero.
    for (size_t i = 0; i < count; ++i) output[i] = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t p = static_cast<size_t>(y) * width + x;
            double u, v;
            flowAt(p, u, v);
            const double tx = x + u;
            const double ty = y + v;
            double* out = output + p * channels;
            // The condition is a negated conjunction so that a NaN target, for which every
            // comparison is false, takes the reference copy. The bounds are inclusive: with width
            // 4, a target of 3 is sampled and 3.5 is not.
            if (!(tx >= 0 && tx <= width - 1 && ty >= 0 && ty <= height - 1)) {
                for (int c = 0; c < channels; ++c) out[c] = reference[p * channels + c];
                continue;
            }
            BilinearInterpolate(source, width, height, channels, tx, ty, out);
        }
    }
}

}  // namespace

void warpImage(double* output, const double* reference, const double* source, const double* u,
               const double* v, int width, int height, int channels) {
    warpBilinear(
        output, reference, source,
        [u, v](size_t p, double& du, double& dv) {
            du = u[p];
            dv = v[p];
        },
        width, height, channels);
}

void warpImageFlow(double* output, const double* reference, const double* source,
                   const double* flow, int width, int height, int channels) {
    warpBilinear(
        output, reference, source,
        [flow](size_t p, double& du, double& dv) {
            // Pixel p owns elements 2p (horizontal) and 2p + 1 (vertical) of the flow buffer.
            du = flow[2 * p];
            dv = flow[2 * p + 1];
        },
        width, height, channels);
}

}  // namespace ImageProcessing

namespace {

// Compares sizes only; imageType and channelOrder may differ between images of the same shape.
template <class T>
bool sameShape(const Image<T>& a, const Image<T>& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels;
}

// Only prints the message and does not throw, so a caller of Add, Subtract or Multiply gets no
// other sign that the image was left unchanged.
void reportMismatch(const char* operation) {
    std::cout << "Error in image dimensions--function Image<T>::" << operation << "()!"
              << std::endl;
}

// Gives `output` the shape of `like` (zero-filled) unless it has it already.
template <class T>
void matchShape(Image<T>& output, const Image<T>& like) {
    // An output that already fits keeps its old values, so the caller has to overwrite every
    // element.
    if (!sameShape(output, like)) output.allocate(like.width, like.height, like.channels);
}

// The forms with two or three operands: they must share one shape; this
// image takes the first operand's shape (and, when reallocated, its
// imageType and channelOrder), then every element is set.
template <class T>
bool prepareOperands(Image<T>& self, const Image<T>& a, const Image<T>& b, const Image<T>& c,
                     const char* operation) {
    // Comparing both others with a is enough, as equality carries over. Two-operand forms pass b
    // twice.
    if (!sameShape(a, b) || !sameShape(a, c)) {
        reportMismatch(operation);
        return false;
    }
    // When self is also an operand its shape already matches, so it is not reallocated and its
    // data is still there to read; a.Multiply(a, b) relies on this.
    if (!sameShape(self, a)) {
        self.allocate(a.width, a.height, a.channels);
        self.imageType = a.imageType;
        self.channelOrder = a.channelOrder;
    }
    return true;
}

}  // namespace

// Runs the row filter into a temporary, then the column filter from there into output. output may
// be this image itself, because its data is fully consumed before output is written.
template <class T>
void Image<T>::imfilter_hv(Image& output, const double* hKernel, int hN, const double* vKernel,
                           int vN) const {
    matchShape(output, *this);
    if (elementCount <= 0) return;
    std::vector<double> temp(static_cast<size_t>(elementCount));
    ImageProcessing::hfiltering(data, temp.data(), width, height, channels, hKernel, hN);
    ImageProcessing::vfiltering(temp.data(), output.data, width, height, channels, vKernel, vN);
}

// Builds a normalised kernel of 2n + 1 taps and uses it for both directions, since a Gaussian is
// separable. For sigma 1 and n = 1 the raw taps 0.607, 1, 0.607 sum to 2.213 and become about
// 0.274, 0.452, 0.274.
template <class T>
void Image<T>::GaussianSmoothing(Image& output, double sigma, int n) const {
    if (n < 0) {
        // An empty kernel: filtering with a negative half-width gives zeros.
        output.allocate(width, height, channels);
        return;
    }
    std::vector<double> kernel(2 * static_cast<size_t>(n) + 1);
    double sum = 0;
    for (int l = -n; l <= n; ++l) {
        // exp(-0 / (2 sigma^2)) is 1 for any sigma > 0; the centre is set
        // directly so that a zero sigma still gives the one-tap identity.
        kernel[l + n] = l == 0 ? 1.0 : std::exp(-double(l) * l / (2 * sigma * sigma));
        sum += kernel[l + n];
    }
    // Weights summing to 1 keep a constant image constant up to rounding, at the borders too,
    // where the edge value is repeated.
    for (double& k : kernel) k /= sum;
    imfilter_hv(output, kernel.data(), n, kernel.data(), n);
}

// Horizontal derivative: the 5-tap kernel when advanced, otherwise the difference to the right
// neighbour. output must be another image, as it is reset before this one is read.
template <class T>
void Image<T>::dx(Image& output, bool advanced) const {
    if (!sameShape(output, *this)) output.allocate(width, height, channels);
    output.reset();
    // Derivatives take both signs; 1 equals ImageIO::SignedScaled, the conversion that maps 0 to
    // 127.
    output.imageType = 1;
    if (elementCount <= 0) return;
    if (advanced) {
        ImageProcessing::hfiltering(data, output.data, width, height, channels,
                                    ImageProcessing::kDerivativeKernel, 2);
        return;
    }
    // The last column has no right neighbour and keeps the value the reset gave it.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width - 1; ++x)
            for (int c = 0; c < channels; ++c) {
                // The neighbour lies channels elements further on: with 3 channels, channel 2 of
                // pixel 1 is element 5 and is subtracted from element 8.
                const size_t i = (static_cast<size_t>(y) * width + x) * channels + c;
                output.data[i] = data[i + channels] - data[i];
            }
}

// Vertical counterpart of the simple form of dx: each row is subtracted from the one below it, and
// the last row keeps its reset value. output must again be a different image.
template <class T>
void Image<T>::dy(Image& output) const {
    if (!sameShape(output, *this)) output.allocate(width, height, channels);
    output.reset();
    output.imageType = 1;
    const size_t rowCount = static_cast<size_t>(width) * channels;
    for (int y = 0; y < height - 1; ++y)
        for (size_t i = y * rowCount; i < (y + 1) * rowCount; ++i)
            output.data[i] = data[i + rowCount] - data[i];
}

// Accumulates ratio times a into this image in place.
template <class T>
void Image<T>::Add(const Image& a, double ratio) {
    if (!sameShape(*this, a)) return reportMismatch("Add");
    for (int32_t i = 0; i < elementCount; ++i) data[i] += ratio * a.data[i];
}

template <class T>
void Image<T>::Add(const Image& a) {
    if (!sameShape(*this, a)) return reportMismatch("Add");
    for (int32_t i = 0; i < elementCount; ++i) data[i] += a.data[i];
}

template <class T>
void Image<T>::Add(const Image& a, const Image& b) {
    if (!prepareOperands(*this, a, b, b, "Add")) return;
    for (int32_t i = 0; i < elementCount; ++i) data[i] = a.data[i] + b.data[i];
}

// Only b is scaled: a = 2, b = 4 and ratio = 0.5 give 4.
template <class T>
void Image<T>::Add(const Image& a, const Image& b, double ratio) {
    if (!prepareOperands(*this, a, b, b, "Add")) return;
    for (int32_t i = 0; i < elementCount; ++i) data[i] = a.data[i] + ratio * b.data[i];
}

template <class T>
void Image<T>::Subtract(const Image& a, const Image& b) {
    if (!prepareOperands(*this, a, b, b, "Subtract")) return;
    for (int32_t i = 0; i < elementCount; ++i) data[i] = a.data[i] - b.data[i];
}

template <class T>
void Image<T>::Multiply(const Image& a, const Image& b) {
    if (!prepareOperands(*this, a, b, b, "Multiply")) return;
    for (int32_t i = 0; i < elementCount; ++i) data[i] = a.data[i] * b.data[i];
}

template <class T>
void Image<T>::Multiply(const Image& a, const Image& b, const Image& c) {
    if (!prepareOperands(*this, a, b, c, "Multiply")) return;
    for (int32_t i = 0; i < elementCount; ++i) data[i] = a.data[i] * b.data[i] * c.data[i];
}

// Reduces each pixel to one value: type 0 is the mean, 1 the maximum, 2 the minimum. A pixel 10,
// 40, 25 gives 25, 40 or 10. A one-channel image is copied whatever the type.
template <class T>
void Image<T>::collapse(Image& output, collapse_type collapseType) const {
    if (channels == 1) {
        output.copyData(*this);
        return;
    }
    if (output.width != width || output.height != height || output.channels != 1)
        output.allocate(width, height, 1);
    output.imageType = imageType;
    // For any other type, output has its shape and imageType set but no value computed.
    if (collapseType < 0 || collapseType > 2) return;
    for (int32_t p = 0; p < pixelCount; ++p) {
        const T* pixel = data + static_cast<size_t>(p) * channels;
        double value = pixel[0];
        if (collapseType == 0) {
            for (int c = 1; c < channels; ++c) value += pixel[c];
            value /= channels;
        } else if (collapseType == 1) {
            for (int c = 1; c < channels; ++c) value = pixel[c] > value ? pixel[c] : value;
        } else {
            for (int c = 1; c < channels; ++c) value = pixel[c] < value ? pixel[c] : value;
        }
        output.data[p] = value;
    }
}

// Weighted grey value for three channels; other channel counts fall back to the mean through
// collapse.
template <class T>
void Image<T>::desaturate(Image& output) const {
    if (channels != 3) {
        collapse(output, 0);
        return;
    }
    if (output.width != width || output.height != height || output.channels != 1)
        output.allocate(width, height, 1);
    output.imageType = imageType;
    // 0.299, 0.587 and 0.114 are the usual luma weights of red, green and blue, so channelOrder 0
    // means red comes first. A pixel 100, 200, 50 gives 153 in that order and 143.75 in the
    // reverse one.
    const double first = channelOrder == 0 ? 0.299 : 0.114;
    const double last = channelOrder == 0 ? 0.114 : 0.299;
    for (int32_t p = 0; p < pixelCount; ++p) {
        const T* pixel = data + static_cast<size_t>(p) * 3;
        output.data[p] = (first * pixel[0] + 0.587 * pixel[1]) + last * pixel[2];
    }
}

// Resamples into a new buffer with a separate ratio per axis, then swaps it in. The old buffer has
// to stay alive until the loop ends, because every sample reads it.
template <class T>
void Image<T>::imresize(int newWidth, int newHeight) {
    const int32_t count = RawImageFile::checkedElementCount(newWidth, newHeight, channels);
    T* resized = ImageBuffers::acquire<T>(static_cast<size_t>(count));
    // acquire returns uninitialised memory, and the interpolation adds to what is there.
    for (int32_t i = 0; i < count; ++i) resized[i] = T();
    const double xRatio = double(newWidth) / width;
    const double yRatio = double(newHeight) / height;
    for (int i = 0; i < newHeight; ++i) {
        // Positions are mapped counting from 1, so the last row lands on the last source row.
        // Halving 4 rows reads rows 1 and 3; doubling 2 rows gives -0.5, 0, 0.5 and 1, of which
        // the first is clamped to row 0.
        const double y = (i + 1) / yRatio - 1;
        for (int j = 0; j < newWidth; ++j) {
            const double x = (j + 1) / xRatio - 1;
            ImageProcessing::BilinearInterpolate(
                data, width, height, channels, x, y,
                resized + (static_cast<size_t>(i) * newWidth + j) * channels);
        }
    }
    // The count passed must still be that of the old buffer, because released buffers are handed
    // out again by size.
    ImageBuffers::release(data, static_cast<size_t>(elementCount));
    data = resized;
    width = newWidth;
    height = newHeight;
    computeDimension();
    // Both tags return to 0, so a caller that depends on a different channelOrder, for instance in
    // desaturate, has to set it again after resizing.
    imageType = 0;
    channelOrder = 0;
}

// Derives the gradients by central differences and passes them to the longer overload. Values 2,
// 4, 10 in a row give 4 at the middle one and 1 at the left edge, where the edge value stands in
// for the missing neighbour.
template <class T>
void Image<T>::warpImageBicubicRef(const Image& reference, Image& output, const Image& u,
                                   const Image& v) const {
    static const double kCentral[3] = {-0.5, 0, 0.5};
    Image sourceDx(width, height, channels), sourceDy(width, height, channels),
        sourceDxDy(width, height, channels);
    if (elementCount > 0) {
        ImageProcessing::hfiltering(data, sourceDx.data, width, height, channels, kCentral, 1);
        ImageProcessing::vfiltering(data, sourceDy.data, width, height, channels, kCentral, 1);
        // The cross derivative is the vertical difference of sourceDx, so this step has to follow
        // the horizontal pass.
        ImageProcessing::vfiltering(sourceDx.data, sourceDxDy.data, width, height, channels,
                                    kCentral, 1);
    }
    warpImageBicubicRef(reference, output, sourceDx, sourceDy, sourceDxDy, u, v);
}

// Backward warp with bicubic sampling from given derivatives, which a caller can reuse to warp one
// source by several flows. The output takes the size of the flow, which may differ from that of
// the source. output must not be this image, whose pixels are read at displaced positions while
// output is being written.
template <class T>
void Image<T>::warpImageBicubicRef(const Image& reference, Image& output, const Image& sourceDx,
                                   const Image& sourceDy, const Image& sourceDxDy, const Image& u,
                                   const Image& v) const {
    const int flowWidth = u.width, flowHeight = u.height;
    // Two empty flows are accepted whatever the reference looks like, since no pixel is then
    // visited.
    const bool noFlow = u.pixelCount == 0 && v.pixelCount == 0;
    const bool flowFits = sameShape(u, v) && u.channels == 1 && reference.width == flowWidth &&
                          reference.height == flowHeight && reference.channels == channels;
    // Everything is checked before output is touched, because the loops below index all these
    // buffers without further tests.
    if (!(noFlow || flowFits) || !sameShape(sourceDx, *this) || !sameShape(sourceDy, *this) ||
        !sameShape(sourceDxDy, *this))
        throw std::invalid_argument(
            "warpImageBicubicRef: reference, flow and derivatives must match the source");
    if (output.width != flowWidth || output.height != flowHeight || output.channels != channels)
        output.allocate(flowWidth, flowHeight, channels);
    double a[4][4];
    int offsets[2][2];
    for (int y = 0; y < flowHeight; ++y) {
        for (int x = 0; x < flowWidth; ++x) {
            const size_t p = static_cast<size_t>(y) * flowWidth + x;
            const double tx = x + u.data[p];
            const double ty = y + v.data[p];
            T* out = output.data + p * channels;
            // NaN targets fail the comparisons and copy the reference. So does every pixel when
            // the source is empty, as no target can be both at least 0 and at most -1.
            if (!(tx >= 0 && ty >= 0 && tx <= width - 1 && ty <= height - 1)) {
                for (int c = 0; c < channels; ++c) out[c] = reference.data[p * channels + c];
                continue;
            }
            // A target of 2.25 gives x0 = 2, x1 = 3 and fx = 0.25. On the last column, say 4 of
            // width 5, x1 is clamped to x0 and fx is 0, so nothing is read past the edge and the
            // result there depends on that column alone.
            const int x0 = static_cast<int>(tx) < width ? static_cast<int>(tx) : width - 1;
            const int x1 = x0 + 1 < width ? x0 + 1 : width - 1;
            const int y0 = static_cast<int>(ty) < height ? static_cast<int>(ty) : height - 1;
            const int y1 = y0 + 1 < height ? y0 + 1 : height - 1;
            const double fx = tx - x0, fy = ty - y0;
            const double px[4] = {1, fx, fx * fx, fx * fx * fx};
            const double py[4] = {1, fy, fy * fy, fy * fy * fy};
            for (int c = 0; c < channels; ++c) {
                // The first index selects the x corner and the second the y corner, the order
                // BicubicCoeff expects; swapping them would transpose the patch.
                offsets[0][0] = (y0 * width + x0) * channels + c;
                offsets[0][1] = (y1 * width + x0) * channels + c;
                offsets[1][0] = (y0 * width + x1) * channels + c;
                offsets[1][1] = (y1 * width + x1) * channels + c;
                BicubicCoeff(a, data, sourceDx.data, sourceDy.data, sourceDxDy.data, offsets);
                double value = 0;
                // The sum is not clamped, so near sharp edges the result can go beyond the range
                // of the four corner values.
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j) value += a[i][j] * px[i] * py[j];
                out[c] = value;
            }
        }
    }
}

// Solves for the 16 coefficients from four values at each of the four corners. The derivatives
// count per pixel, which matches s and t running from 0 to 1 across the cell.
template <class T>
void Image<T>::BicubicCoeff(double a[][4], const T* f, const T* fx, const T* fy, const T* fxy,
                            const int offsets[][2]) const {
    // Corner (i, j) is (x_i, y_j); the patch p(s, t) = sum a[i][j] s^i t^j
    // matches value, both first derivatives and the cross derivative there.
    const double f00 = f[offsets[0][0]], f10 = f[offsets[1][0]], f01 = f[offsets[0][1]],
                 f11 = f[offsets[1][1]];
    const double x00 = fx[offsets[0][0]], x10 = fx[offsets[1][0]], x01 = fx[offsets[0][1]],
                 x11 = fx[offsets[1][1]];
    const double y00 = fy[offsets[0][0]], y10 = fy[offsets[1][0]], y01 = fy[offsets[0][1]],
                 y11 = fy[offsets[1][1]];
    const double xy00 = fxy[offsets[0][0]], xy10 = fxy[offsets[1][0]], xy01 = fxy[offsets[0][1]],
                 xy11 = fxy[offsets[1][1]];
    // At s = t = 0 only the lowest terms survive, so these four are the data of corner (0, 0)
    // itself.
    a[0][0] = f00;
    a[1][0] = x00;
    a[0][1] = y00;
    a[1][1] = xy00;
    // Cubic Hermite fit along the edge t = 0. With f00 = 0, f10 = 1 and zero slopes it gives 3 and
    // -2, that is 3s^2 - 2s^3, which reaches 0.5 at s = 0.5 and 1 at s = 1.
    a[2][0] = 3 * f10 - 3 * f00 - 2 * x00 - x10;
    a[3][0] = 2 * f00 - 2 * f10 + x00 + x10;
    a[0][2] = 3 * f01 - 3 * f00 - 2 * y00 - y01;
    a[0][3] = 2 * f00 - 2 * f01 + y00 + y01;
    // The same edge fits applied to derivatives: the y derivative along s here, the x derivative
    // along t in the next pair.
    a[2][1] = 3 * y10 - 3 * y00 - 2 * xy00 - xy10;
    a[3][1] = 2 * y00 - 2 * y10 + xy00 + xy10;
    a[1][2] = 3 * x01 - 3 * x00 - 2 * xy00 - xy01;
    a[1][3] = 2 * x00 - 2 * x01 + xy00 + xy01;
    // The last four coefficients depend on all corners together. On a flat patch with zero
    // derivatives the bracketed terms cancel and only a[0][0] remains.
    a[2][2] = 9 * (f00 - f10 - f01 + f11) + 6 * (x00 - x01) + 3 * (x10 - x11) + 6 * (y00 - y10) +
              3 * (y01 - y11) + 4 * xy00 + 2 * xy10 + 2 * xy01 + xy11;
    a[3][2] = 6 * (-f00 + f10 + f01 - f11) + 3 * (-x00 - x10 + x01 + x11) + 4 * (y10 - y00) +
              2 * (y11 - y01) - 2 * (xy00 + xy10) - xy01 - xy11;
    a[2][3] = 6 * (-f00 + f10 + f01 - f11) + 4 * (x01 - x00) + 2 * (x11 - x10) +
              3 * (-y00 + y10 - y01 + y11) - 2 * (xy00 + xy01) - xy10 - xy11;
    a[3][3] = 4 * (f00 - f10 - f01 + f11) + 2 * (x00 + x10 - x01 - x11) +
              2 * (y00 - y10 + y01 - y11) + xy00 + xy10 + xy01 + xy11;
}

// The template bodies are defined in a source file, so a method is available to other translation
// units only if it is instantiated here; a new one needs its own line. The filtering methods pass
// data to functions on double buffers, which ties them to this element type.
template void Image<double>::imfilter_hv(Image&, const double*, int, const double*, int) const;
template void Image<double>::GaussianSmoothing(Image&, double, int) const;
template void Image<double>::dx(Image&, bool) const;
template void Image<double>::dy(Image&) const;
template void Image<double>::Add(const Image&, double);
template void Image<double>::Add(const Image&);
template void Image<double>::Add(const Image&, const Image&);
template void Image<double>::Add(const Image&, const Image&, double);
template void Image<double>::Subtract(const Image&, const Image&);
template void Image<double>::Multiply(const Image&, const Image&);
template void Image<double>::Multiply(const Image&, const Image&, const Image&);
template void Image<double>::collapse(Image&, collapse_type) const;
template void Image<double>::desaturate(Image&) const;
template void Image<double>::imresize(int, int);
template void Image<double>::warpImageBicubicRef(const Image&, Image&, const Image&,
                                                 const Image&) const;
template void Image<double>::warpImageBicubicRef(const Image&, Image&, const Image&, const Image&,
                                                 const Image&, const Image&, const Image&) const;
template void Image<double>::BicubicCoeff(double[][4], const double*, const double*, const double*,
                                          const double*, const int[][2]) const;
