#include "Image/ImageConvert.h"

#include <tolm/Image.h>
#include <tolm/Log.h>

#include <algorithm>
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif
#include <cmath>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "Image/AlignedMalloc.h"
#include "Image/ImageLayout.h"

namespace tolm {

using namespace tolm_internal::image;

namespace {

using Byte = unsigned char;

// ---- Row copies (same byte layout on both sides) ----

void copyRows(const Byte* source, ptrdiff_t sourcePitch, Byte* target, ptrdiff_t targetPitch,
              size_t rowLength, int rows) {
    for (int y = 0; y < rows; ++y)
        std::memcpy(target + y * targetPitch, source + y * sourcePitch, rowLength);
}

// Copies the width x height rectangle at (sx, sy) of `source` to (tx, ty) of
// `target`, both of one format. For NV21/NV12 both planes are carried: the
// origins must be even, so the rectangle's chroma pairs are its own.
void copyRect(const Image& source, int sx, int sy, Image& target, int tx, int ty, int width,
              int height) {
    const Format format = source.getFormat();
    const int bpp = Image::getBytesPerPixel(format);
    const ptrdiff_t sourcePitch = ptrdiff_t(bpp) * source.getWidth();
    const ptrdiff_t targetPitch = ptrdiff_t(bpp) * target.getWidth();
    const auto* from = static_cast<const Byte*>(source.getData());
    auto* to = static_cast<Byte*>(target.getData());
    copyRows(from + sy * sourcePitch + ptrdiff_t(sx) * bpp, sourcePitch,
             to + ty * targetPitch + ptrdiff_t(tx) * bpp, targetPitch, size_t(width) * bpp, height);
    if (!isYuv(format)) return;
    const ptrdiff_t sourceChromaPitch = 2 * chromaWidth(source.getWidth());
    const ptrdiff_t targetChromaPitch = 2 * chromaWidth(target.getWidth());
    const Byte* sourceChroma = from + ptrdiff_t(source.getWidth()) * source.getHeight();
    Byte* targetChroma = to + ptrdiff_t(target.getWidth()) * target.getHeight();
    copyRows(sourceChroma + (sy / 2) * sourceChromaPitch + sx, sourceChromaPitch,
             targetChroma + (ty / 2) * targetChromaPitch + tx, targetChromaPitch,
             size_t(2 * chromaWidth(width)), int(chromaHeight(height)));
}

// ---- Pixel kernels: one per conversion kind, chosen once per call ----

struct RowJob {
    const Byte* source;
    ptrdiff_t sourcePitch;
    Byte* target;
    ptrdiff_t targetPitch;
    int width;
    int height;
};

using Kernel = void (*)(const RowJob&);

// Bytes 0, 1, 2 kept (Swap false) or written as 2, 1, 0 (Swap true); a
// fourth target byte is never written.
template <int S, int D, bool Swap>
void copyOrSwap(const RowJob& job) {
    for (int y = 0; y < job.height; ++y) {
        const Byte* s = job.source + y * job.sourcePitch;
        Byte* d = job.target + y * job.targetPitch;
        for (int x = 0; x < job.width; ++x, s += S, d += D) {
            const Byte p0 = s[0], p1 = s[1], p2 = s[2];
            d[0] = Swap ? p2 : p0;
            d[1] = p1;
            d[2] = Swap ? p0 : p2;
        }
    }
}

// Three-channel byte swaps with both sides three bytes a pixel are exactly
// OpenCV's RGB<->BGR conversion, which is vectorised.
void swap33(const RowJob& job) {
    const cv::Mat source(job.height, job.width, CV_8UC3, const_cast<Byte*>(job.source),
                         size_t(job.sourcePitch));
    cv::Mat target(job.height, job.width, CV_8UC3, job.target, size_t(job.targetPitch));
    cv::cvtColor(source, target, cv::COLOR_RGB2BGR);
}

// Grey weights of R-first pixels; B-first pixels take them reversed. Their sum
// is 0.999999, so white stays 255 after rounding.
constexpr float kGreyRed = 0.299011f;
constexpr float kGreyGreen = 0.586975f;
constexpr float kGreyBlue = 0.114013f;

inline Byte greyValue(Byte p0, Byte p1, Byte p2, float w0, float w1, float w2) {
    float s = (float(p0) * w0 + float(p1) * w1) + float(p2) * w2;
    s = std::max(std::min(s, 255.0f), 0.0f);
    return Byte(cvRound(s));  // nearest, ties to even
}

#if CV_SIMD
// Four float vectors of the bytes of v, in lane order.
inline void toFloats(const cv::v_uint8& v, cv::v_float32 (&f)[4]) {
    cv::v_uint16 lo, hi;
    cv::v_expand(v, lo, hi);
    cv::v_uint32 q0, q1, q2, q3;
    cv::v_expand(lo, q0, q1);
    cv::v_expand(hi, q2, q3);
    f[0] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(q0));
    f[1] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(q1));
    f[2] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(q2));
    f[3] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(q3));
}

// The grey of a vector's worth of pixels: the same single-precision products
// and sums, in the same order, as greyValue, so both give identical bytes.
template <int S>
int greySimd(const Byte* s, Byte* d, int width, float w0, float w1, float w2) {
    const int lanes = cv::v_uint8::nlanes;
    const cv::v_float32 v0 = cv::vx_setall_f32(w0), v1 = cv::vx_setall_f32(w1),
                        v2 = cv::vx_setall_f32(w2), top = cv::vx_setall_f32(255.0f),
                        bottom = cv::vx_setzero_f32();
    int x = 0;
    for (; x + lanes <= width; x += lanes) {
        cv::v_uint8 a, b, c, unused;
        if (S == 4)
            cv::v_load_deinterleave(s + 4 * x, a, b, c, unused);
        else
            cv::v_load_deinterleave(s + 3 * x, a, b, c);
        cv::v_float32 fa[4], fb[4], fc[4];
        toFloats(a, fa);
        toFloats(b, fb);
        toFloats(c, fc);
        cv::v_int32 r[4];
        for (int q = 0; q < 4; ++q) {
            const cv::v_float32 sum = (fa[q] * v0 + fb[q] * v1) + fc[q] * v2;
            r[q] = cv::v_round(cv::v_max(cv::v_min(sum, top), bottom));
        }
        cv::v_store(d + x, cv::v_pack_u(cv::v_pack(r[0], r[1]), cv::v_pack(r[2], r[3])));
    }
    return x;
}
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TOLM_IMAGE_GREY_AVX2 1
// The same arithmetic on eight pixels a vector, for processors with AVX2
// (chosen at run time; the build itself assumes less). No fused
// multiply-add: products and sums are rounded one by one, as in greyValue.
// Grey of eight pixels as 32-bit integers.
template <int S>
__attribute__((target("avx2"), always_inline)) inline __m256i greyEight(const Byte* p, float w0,
                                                                        float w1, float w2) {
    // Three-byte pixels into four-byte slots, four per 128-bit lane.
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0,
                                            1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i low = _mm256_set1_epi32(0xff);
    __m256i v;
    if (S == 4) {
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    } else {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
        v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1), spread);
    }
    const __m256 c0 = _mm256_cvtepi32_ps(_mm256_and_si256(v, low));
    const __m256 c1 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 8), low));
    const __m256 c2 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 16), low));
    const __m256 sum = _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(c0, _mm256_set1_ps(w0)), _mm256_mul_ps(c1, _mm256_set1_ps(w1))),
        _mm256_mul_ps(c2, _mm256_set1_ps(w2)));
    return _mm256_cvtps_epi32(
        _mm256_max_ps(_mm256_min_ps(sum, _mm256_set1_ps(255.0f)), _mm256_setzero_ps()));
}

// The same arithmetic on sixteen pixels an iteration, for processors with
// AVX2 (chosen at run time; the build itself assumes less). No fused
// multiply-add: products and sums are rounded one by one, as in greyValue.
template <int S>
__attribute__((target("avx2"))) int greyAvx2(const Byte* s, Byte* d, int width, float w0, float w1,
                                             float w2) {
    int x = 0;
    // Three-byte loads read 4 bytes past their 8 pixels: stay 2 pixels short.
    const int end = S == 4 ? width - 16 : width - 18;
    for (; x <= end; x += 16) {
        const __m256i words =
            _mm256_permute4x64_epi64(_mm256_packs_epi32(greyEight<S>(s + S * x, w0, w1, w2),
                                                        greyEight<S>(s + S * (x + 8), w0, w1, w2)),
                                     0xd8);
        const __m128i bytes =
            _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), bytes);
    }
    return x;
}

bool hasAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

template <int S, bool BFirst>
void grey(const RowJob& job) {
    const float w0 = BFirst ? kGreyBlue : kGreyRed;
    const float w2 = BFirst ? kGreyRed : kGreyBlue;
#ifdef TOLM_IMAGE_GREY_AVX2
    const bool avx2 = hasAvx2();
#endif
    for (int y = 0; y < job.height; ++y) {
        const Byte* s = job.source + y * job.sourcePitch;
        Byte* d = job.target + y * job.targetPitch;
        int x = 0;
#ifdef TOLM_IMAGE_GREY_AVX2
        if (avx2) x = greyAvx2<S>(s, d, job.width, w0, kGreyGreen, w2);
#endif
#if CV_SIMD
        x += greySimd<S>(s + S * x, d + x, job.width - x, w0, kGreyGreen, w2);
#endif
        for (; x < job.width; ++x)
            d[x] = greyValue(s[S * x], s[S * x + 1], s[S * x + 2], w0, kGreyGreen, w2);
    }
}

// One grey byte into target bytes 0, 1, 2.
template <int D>
void fan(const RowJob& job) {
    for (int y = 0; y < job.height; ++y) {
        const Byte* s = job.source + y * job.sourcePitch;
        Byte* d = job.target + y * job.targetPitch;
        for (int x = 0; x < job.width; ++x, d += D) d[0] = d[1] = d[2] = s[x];
    }
}

enum Order { kNone, kBFirst, kRFirst, kGrey };

// Channel order and bytes per pixel of the formats the byte kernels handle.
Order orderOf(Format format) {
    switch (format) {
        case Format::B8G8R8X8:
        case Format::B8G8R8:
            return kBFirst;
        case Format::R8G8B8X8:
        case Format::R8G8B8:
        case Format::IR_X8X8X8:
            return kRFirst;
        case Format::R8:
            return kGrey;
        default:
            return kNone;
    }
}

template <int S>
Kernel colourKernel(bool swap, int targetBytes) {
    if (targetBytes == 4) return swap ? copyOrSwap<S, 4, true> : copyOrSwap<S, 4, false>;
    if (S == 3 && swap) return swap33;
    return swap ? copyOrSwap<S, 3, true> : copyOrSwap<S, 3, false>;
}

// The kernel of a conversion pair of different formats; null for "no".
Kernel kernelFor(Format from, Format to) {
    const Order source = orderOf(from);
    const Order target = orderOf(to);
    if (source == kNone || target == kNone) return nullptr;
    const int sourceBytes = Image::getBytesPerPixel(from);
    const int targetBytes = Image::getBytesPerPixel(to);
    if (target == kGrey) {
        if (source == kBFirst) return sourceBytes == 4 ? grey<4, true> : grey<3, true>;
        return sourceBytes == 4 ? grey<4, false> : grey<3, false>;
    }
    if (source == kGrey) return targetBytes == 4 ? fan<4> : fan<3>;
    const bool swap = source != target;
    return sourceBytes == 4 ? colourKernel<4>(swap, targetBytes)
                            : colourKernel<3>(swap, targetBytes);
}

bool sameShape(const Image& image, int width, int height, Format format) {
    return image.getData() && image.getWidth() == width && image.getHeight() == height &&
           image.getFormat() == format;
}

}  // namespace

// ---- convert ----

Result<Image::Error> Image::convert(Image& dest, int x, int y, int width, int height, Format format,
                                    TargetDevice device) const noexcept {
    const bool hostPath = device == CPU && residence_ == MemoryCPU;
    const bool gpuPath = device == GPU && (residence_ == MemoryCPU || residence_ == MemoryGPU);
    if (!hostPath && !gpuPath) {
        log::error("[Image] Invalid conversion from memory residence %i to target device %i",
                   int(residence_), int(device));
        return InvalidConversion;
    }
    if (residence_ == MemoryGPU) logNotOnHost("Function Image::map(...)", residence_);
    if (device == GPU) {
        log::error("[Image] GPU Device is not supported on this system");
        return InvalidTargetDevice;
    }
    // Both refusals come before the destination is touched: preparing the
    // destination could free the pixels still to be read.
    if (&dest == this) {
        log::error("[Image] Conversion destination must be another image than the source");
        return InvalidMemory;
    }
    if (x < 0 || width <= 0 || int64_t(x) + width > width_) {
        log::error("[Image] Conversion rectangle (%i, %i, %i, %i) lies outside the %ix%i image", x,
                   y, width, height, width_, height_);
        return InvalidWidth;
    }
    if (y < 0 || height <= 0 || int64_t(y) + height > height_) {
        log::error("[Image] Conversion rectangle (%i, %i, %i, %i) lies outside the %ix%i image", x,
                   y, width, height, width_, height_);
        return InvalidHeight;
    }
    const bool yuvSource = isYuv(format_);
    if (yuvSource && format == format_ && (x % 2 != 0 || y % 2 != 0)) {
        log::error("[Image] A YUV rectangle must start at even coordinates");
        return InvalidConversion;
    }
    if (yuvSource && format == Format::R8G8B8 &&
        (x != 0 || y != 0 || width != width_ || height != height_)) {
        log::error("[Image] YUV to RGB conversion needs the whole frame");
        return InvalidConversion;
    }

    const int bpp = getBytesPerPixel(format_);
    const ptrdiff_t sourcePitch = ptrdiff_t(bpp) * width_;
    const Byte* origin =
        static_cast<const Byte*>(data_) + ptrdiff_t(y) * sourcePitch + ptrdiff_t(x) * bpp;

    if (format == format_) {
        const Result<Error> made = dest.create(width, height, format, false, MemoryCPU, 0);
        if (!made) return made;
        copyRect(*this, x, y, dest, 0, 0, width, height);
        return Ok;
    }

    const bool relabel = (format_ == Format::R8G8B8 && format == Format::IR_X8X8X8) ||
                         (format_ == Format::IR_X8X8X8 && format == Format::R8G8B8);
    if (relabel) {
        // The bytes stay as they are under the new format; a destination of the
        // same shape on the host with device id 0 is overwritten in place.
        if (!(sameShape(dest, width, height, format) && dest.getMemoryResidence() == MemoryCPU &&
              dest.getDeviceId() == 0)) {
            const Result<Error> made = dest.create(width, height, format, false, MemoryCPU, 0);
            if (!made) return made;
        }
        copyRows(origin, sourcePitch, static_cast<Byte*>(dest.getData()), ptrdiff_t(bpp) * width,
                 size_t(width) * bpp, height);
        return Ok;
    }

    // A destination of the requested shape is reused (its unused bytes kept);
    // only host memory can be written here.
    if (!(sameShape(dest, width, height, format) && dest.getMemoryResidence() == MemoryCPU)) {
        const bool fourChannels = format == Format::B8G8R8X8 || format == Format::R8G8B8X8;
        const Result<Error> made = dest.create(width, height, format, fourChannels, MemoryCPU, 0);
        if (!made) return made;
    }
    auto* target = static_cast<Byte*>(dest.getData());

    if (yuvSource) {
        if (format != Format::R8G8B8) return InvalidConversion;
        return tolm_internal::yuv2rgb(width, height, origin, format_, false, target)
                   ? Ok
                   : InvalidConversion;
    }
    const Kernel kernel = kernelFor(format_, format);
    if (!kernel) return InvalidConversion;
    kernel(RowJob{origin, sourcePitch, target, ptrdiff_t(getBytesPerPixel(format)) * width, width,
                  height});
    return Ok;
}

// ---- rescale ----

namespace {

// One plane of interleaved channels of T.
template <typename T>
struct Plane {
    const T* source;
    int sourceWidth;
    int sourceHeight;
    T* target;
    int targetWidth;
    int targetHeight;
    int channels;
};

#if CV_SIMD
// Sums of adjacent pairs of 16-bit lanes, as 32-bit lanes.
inline cv::v_uint32 pairSums(const cv::v_uint16& v) {
    const cv::v_uint32 w = cv::v_reinterpret_as_u32(v);
    return (w & cv::vx_setall_u32(0xffff)) + (w >> 16);
}

// (four pair sums + 2) / 4 of one channel over two loads of each source row.
inline cv::v_uint8 boxChannel(const cv::v_uint8& a0, const cv::v_uint8& a1, const cv::v_uint8& b0,
                              const cv::v_uint8& b1) {
    cv::v_uint16 a0l, a0h, a1l, a1h, b0l, b0h, b1l, b1h;
    cv::v_expand(a0, a0l, a0h);
    cv::v_expand(a1, a1l, a1h);
    cv::v_expand(b0, b0l, b0h);
    cv::v_expand(b1, b1l, b1h);
    const cv::v_uint32 two = cv::vx_setall_u32(2);
    const cv::v_uint32 s0 = (pairSums(a0l + b0l) + two) >> 2, s1 = (pairSums(a0h + b0h) + two) >> 2;
    const cv::v_uint32 s2 = (pairSums(a1l + b1l) + two) >> 2, s3 = (pairSums(a1h + b1h) + two) >> 2;
    return cv::v_pack(cv::v_pack(s0, s1), cv::v_pack(s2, s3));
}

template <int C>
void loadChannels(const Byte* p, cv::v_uint8 (&v)[4]) {
    if (C == 1) v[0] = cv::vx_load(p);
    if (C == 2) cv::v_load_deinterleave(p, v[0], v[1]);
    if (C == 3) cv::v_load_deinterleave(p, v[0], v[1], v[2]);
    if (C == 4) cv::v_load_deinterleave(p, v[0], v[1], v[2], v[3]);
}

template <int C>
void storeChannels(Byte* p, const cv::v_uint8 (&v)[4]) {
    if (C == 1) cv::v_store(p, v[0]);
    if (C == 2) cv::v_store_interleave(p, v[0], v[1]);
    if (C == 3) cv::v_store_interleave(p, v[0], v[1], v[2]);
    if (C == 4) cv::v_store_interleave(p, v[0], v[1], v[2], v[3]);
}

// Output pixels [0, n) of one row whose two source pixels both lie inside the
// row (n <= width / 2); returns how many it wrote.
template <int C>
int boxRowSimd(const Byte* r0, const Byte* r1, Byte* d, int n) {
    const int lanes = cv::v_uint8::nlanes;
    int x = 0;
    for (; x + lanes <= n; x += lanes) {
        cv::v_uint8 a0[4], a1[4], b0[4], b1[4], out[4];
        loadChannels<C>(r0 + 2 * x * C, a0);
        loadChannels<C>(r0 + (2 * x + lanes) * C, a1);
        loadChannels<C>(r1 + 2 * x * C, b0);
        loadChannels<C>(r1 + (2 * x + lanes) * C, b1);
        for (int k = 0; k < C; ++k) out[k] = boxChannel(a0[k], a1[k], b0[k], b1[k]);
        storeChannels<C>(d + x * C, out);
    }
    return x;
}
#endif

// Vector part of a row of 8-bit pixels; 0 where there is none.
template <typename T>
int boxRowFast(const T*, const T*, T*, int, int) {
    return 0;
}

#if CV_SIMD
template <>
int boxRowFast<Byte>(const Byte* r0, const Byte* r1, Byte* d, int n, int channels) {
    switch (channels) {
        case 1:
            return boxRowSimd<1>(r0, r1, d, n);
        case 2:
            return boxRowSimd<2>(r0, r1, d, n);
        case 3:
            return boxRowSimd<3>(r0, r1, d, n);
        case 4:
            return boxRowSimd<4>(r0, r1, d, n);
        default:
            return 0;
    }
}
#endif

// OpenCV's area resize by exactly 2 computes (a + b + c + d + 2) >> 2 for
// one, three and four channels, 8 and 16 bits (two channels take another
// rounding): it does the even part of those planes.
template <typename T>
bool boxHalveEvenPart(const Plane<T>& p) {
    const int halfWidth = p.sourceWidth / 2, halfHeight = p.sourceHeight / 2;
    if (p.channels == 2 || p.channels < 1 || p.channels > 4 || halfWidth < 1 || halfHeight < 1)
        return false;
    const int type = CV_MAKETYPE(cv::DataType<T>::depth, p.channels);
    const cv::Mat source(p.sourceHeight, p.sourceWidth, type, const_cast<T*>(p.source));
    cv::Mat target(p.targetHeight, p.targetWidth, type, p.target);
    cv::Mat even = target(cv::Rect(0, 0, halfWidth, halfHeight));
    cv::resize(source(cv::Rect(0, 0, 2 * halfWidth, 2 * halfHeight)), even, even.size(), 0, 0,
               cv::INTER_AREA);
    return even.data == static_cast<void*>(p.target);
}

// 2 x 2 box: the last row and column of an odd size repeat the edge pixel.
template <typename T>
void boxHalve(const Plane<T>& p) {
    const int c = p.channels;
    const ptrdiff_t sourcePitch = ptrdiff_t(p.sourceWidth) * c;
    const bool evenPartDone = boxHalveEvenPart(p);
    for (int y = 0; y < p.targetHeight; ++y) {
        const T* r0 = p.source + ptrdiff_t(2 * y) * sourcePitch;
        const T* r1 = p.source + ptrdiff_t(std::min(2 * y + 1, p.sourceHeight - 1)) * sourcePitch;
        T* d = p.target + ptrdiff_t(y) * p.targetWidth * c;
        int x = evenPartDone && y < p.sourceHeight / 2
                    ? p.sourceWidth / 2
                    : boxRowFast<T>(r0, r1, d, p.sourceWidth / 2, c);
        for (; x < p.targetWidth; ++x) {
            const ptrdiff_t c0 = ptrdiff_t(2 * x) * c;
            const ptrdiff_t c1 = ptrdiff_t(std::min(2 * x + 1, p.sourceWidth - 1)) * c;
            for (int k = 0; k < c; ++k)
                d[x * c + k] =
                    T((unsigned(r0[c0 + k]) + r0[c1 + k] + r1[c0 + k] + r1[c1 + k] + 2) / 4);
        }
    }
}

// Column (or row) entry of the bilinear filter.
struct Tap {
    int32_t first;
    int32_t second;
    float weightSecond;
    float weightFirst;
};
static_assert(sizeof(Tap) == 16, "one bilinear column entry is 16 bytes");

Tap tapFor(int index, float factor, int size) {
    float s = (float(index) + 0.5f) / factor - 0.5f;
    s = std::min(std::max(s, 0.0f), float(size - 1));
    const int first = int(s);
    const float weight = s - float(first);
    return Tap{first, std::min(first + 1, size - 1), weight, 1.0f - weight};
}

constexpr int kStackTaps = 512;

// Bilinear with pixel centres. False when the column table could not be had.
template <typename T>
bool bilinear(const Plane<T>& p, float factor) {
    Tap stackTaps[kStackTaps];
    Tap* taps = stackTaps;
    if (p.targetWidth > kStackTaps) {
        taps = static_cast<Tap*>(_aligned_malloc(sizeof(Tap) * size_t(p.targetWidth), 16));
        if (!taps) return false;
    }
    for (int x = 0; x < p.targetWidth; ++x) taps[x] = tapFor(x, factor, p.sourceWidth);
    const int c = p.channels;
    const ptrdiff_t sourcePitch = ptrdiff_t(p.sourceWidth) * c;
    for (int y = 0; y < p.targetHeight; ++y) {
        const Tap row = tapFor(y, factor, p.sourceHeight);
        const T* r0 = p.source + row.first * sourcePitch;
        const T* r1 = p.source + row.second * sourcePitch;
        T* d = p.target + ptrdiff_t(y) * p.targetWidth * c;
        for (int x = 0; x < p.targetWidth; ++x) {
            const Tap& col = taps[x];
            const ptrdiff_t c0 = ptrdiff_t(col.first) * c;
            const ptrdiff_t c1 = ptrdiff_t(col.second) * c;
            for (int k = 0; k < c; ++k) {
                const float top =
                    float(r0[c0 + k]) * col.weightFirst + float(r0[c1 + k]) * col.weightSecond;
                const float bottom =
                    float(r1[c0 + k]) * col.weightFirst + float(r1[c1 + k]) * col.weightSecond;
                const float v = top * row.weightFirst + bottom * row.weightSecond;
                d[x * c + k] = T(double(v) + 0.5);
            }
        }
    }
    if (taps != stackTaps) _aligned_free(taps);
    return true;
}

template <typename T>
bool resamplePlane(const Plane<T>& p, float factor) {
    if (factor == 0.5f) {
        boxHalve(p);
        return true;
    }
    return bilinear(p, factor);
}

}  // namespace

Image Image::rescale(float factor) const noexcept {
    if (!std::isfinite(factor) || factor <= 0.0f) {
        log::error("[Image] Image::rescale(...) needs a finite factor above 0");
        return Image();
    }
    if (residence_ != MemoryCPU) {
        logNotOnHost("Image::rescale(...)", residence_);
        return Image();
    }
    if (factor == 1.0f) return Image(*this);
    if (factor < 0.5f) return rescale(0.5f).rescale(2.0f * factor);

    if (!isValid()) return Image();
    const float scaledWidth = std::ceil(float(width_) * factor);
    const float scaledHeight = std::ceil(float(height_) * factor);
    constexpr float kIntLimit = 2147483648.0f;
    if (!(scaledWidth < kIntLimit && scaledHeight < kIntLimit)) return Image();
    Image result;
    if (!result.create(int(scaledWidth), int(scaledHeight), format_, false, MemoryCPU, 0))
        return Image();

    const int tw = result.width_, th = result.height_;
    bool done = true;
    if (format_ == Format::R16) {
        done = resamplePlane(Plane<uint16_t>{static_cast<const uint16_t*>(data_), width_, height_,
                                             static_cast<uint16_t*>(result.data_), tw, th, 1},
                             factor);
    } else {
        const auto* source = static_cast<const Byte*>(data_);
        auto* target = static_cast<Byte*>(result.data_);
        const int channels = isYuv(format_) ? 1 : getBytesPerPixel(format_);
        done =
            resamplePlane(Plane<Byte>{source, width_, height_, target, tw, th, channels}, factor);
        if (done && isYuv(format_)) {
            // The chroma plane is a two-channel picture of its own.
            done = resamplePlane(
                Plane<Byte>{source + ptrdiff_t(width_) * height_, int(chromaWidth(width_)),
                            int(chromaHeight(height_)), target + ptrdiff_t(tw) * th,
                            int(chromaWidth(tw)), int(chromaHeight(th)), 2},
                factor);
        }
    }
    // Without its column table the target is returned as allocated.
    (void)done;
    return result;
}

// ---- extract ----

Image Image::extract(int x, int y, int width, int height) const noexcept {
    if (!isValid()) return Image();
    if (residence_ != MemoryCPU) {
        logNotOnHost("Image::extract(...)", residence_);
        return Image();
    }
    if (isYuv(format_) && (x % 2 != 0 || y % 2 != 0)) {
        log::error("[Image] A YUV rectangle must start at even coordinates");
        return Image();
    }
    Image result;
    if (x >= 0 && y >= 0 && int64_t(x) + width <= width_ && int64_t(y) + height <= height_) {
        if (!result.create(width, height, format_, false, MemoryCPU, 0)) return Image();
        copyRect(*this, x, y, result, 0, 0, width, height);
        return result;
    }
    const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(int64_t(x) + width, width_);
    const int64_t y0 = std::max<int64_t>(y, 0),
                  y1 = std::min<int64_t>(int64_t(y) + height, height_);
    if (x1 - x0 <= 0 || y1 - y0 <= 0) return Image();
    if (!result.create(width, height, format_, false, MemoryCPU, 0)) return Image();
    std::memset(result.data_, 0, size_t(result.getDataSize()));
    copyRect(*this, int(x0), int(y0), result, int(x0 - x), int(y0 - y), int(x1 - x0), int(y1 - y0));
    return result;
}

}  // namespace tolm

// ---- YUV ----

namespace tolm_internal {

namespace {

bool yuvToRgb(int width, int height, const unsigned char* source, unsigned char* destination,
              int code) {
    const cv::Mat frame(height + height / 2, width, CV_8UC1, const_cast<unsigned char*>(source));
    cv::Mat rgb(height, width, CV_8UC3, destination);
    cv::cvtColor(frame, rgb, code);
    // A reallocated matrix would mean the pixels did not reach the destination.
    return !rgb.empty() && rgb.data == destination;
}

}  // namespace

bool yuv2rgb_nv21_cv(int width, int height, const unsigned char* source,
                     unsigned char* destination) {
    return yuvToRgb(width, height, source, destination, cv::COLOR_YUV2RGB_NV21);
}

bool yuv2rgb_nv12_cv(int width, int height, const unsigned char* source,
                     unsigned char* destination) {
    return yuvToRgb(width, height, source, destination, cv::COLOR_YUV2RGB_NV12);
}

bool yuv2rgb(int width, int height, const unsigned char* source, tolm::Format format, bool gpu,
             unsigned char* destination) noexcept {
    try {
        if (format != tolm::Format::NV21 && format != tolm::Format::NV12) {
            tolm::log::error("Unsupported YUV format!");
            return false;
        }
        if (gpu) throw std::logic_error("Attempt to run cuda convert on cpu-only build");
        return format == tolm::Format::NV21 ? yuv2rgb_nv21_cv(width, height, source, destination)
                                            : yuv2rgb_nv12_cv(width, height, source, destination);
    } catch (const std::exception& e) {
        tolm::log::error("Exception catched! reason: %s", e.what());
        return false;
    }
}

}  // namespace tolm_internal
