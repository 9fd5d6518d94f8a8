#pragma once

// The bridge between OpenCV matrices and the raw buffers of Image<T>.

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <type_traits>

namespace ImageIO {

// How a buffer value v becomes a matrix element (see toCvMat).
enum ImageType {
    Plain = 0,           // v as a 32-bit float, or min(v, 255) as a byte
    SignedScaled = 1,    // byte trunc((v / s + 0.5) * 255), s = 2 * max |v|: 0 maps to 127
    RangeStretched = 2,  // byte trunc((v - lo) / (hi - lo) * 255) over the buffer's range
};

// Copies an 8-bit matrix with 1, 3 or 4 channels (values / 255.0) or a
// 64-bit float matrix with 1 or 3 channels (values unchanged) into a new
// array of width * height * channels elements that the caller owns and
// releases with delete[]. Rows are read with the matrix's stride. False,
// with nothing allocated and the outputs untouched, for a matrix without
// data or of another type.
template <class T>
bool fromCvMat(const cv::Mat& matrix, T*& data, int& width, int& height, int& channels);

namespace detail {

// A converted value as a byte: truncated, kept inside 0..255 (NaN gives 0).
inline uchar toByte(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<uchar>(v);
}

}  // namespace detail

// A matrix of `height` rows and `width` columns holding the buffer, row r
// taking elements r * width * channels onwards. The element type follows the
// conversion: 32-bit float for Plain values of a floating buffer, bytes
// otherwise; channels must be 1 or 3. Throws std::runtime_error("toCvMat
// err") for another channel count, an unknown type, negative sizes, or a
// missing buffer. SignedScaled of an all-zero buffer gives 127 everywhere,
// RangeStretched of a constant buffer 0.
template <class T>
cv::Mat toCvMat(const T* data, int width, int height, int channels, int type) {
    if ((channels != 1 && channels != 3) || type < Plain || type > RangeStretched || width < 0 ||
        height < 0)
        throw std::runtime_error("toCvMat err");
    const bool asFloat = std::is_floating_point<T>::value && type == Plain;
    cv::Mat matrix(height, width, CV_MAKETYPE(asFloat ? CV_32F : CV_8U, channels));
    const size_t count = static_cast<size_t>(width) * height * channels;
    if (count == 0) return matrix;
    if (data == nullptr) throw std::runtime_error("toCvMat err");

    double scale = 0, lo = 0, hi = 0;
    if (type == SignedScaled) {
        double largest = 0;
        for (size_t i = 0; i < count; ++i) {
            const double v =
                std::is_floating_point<T>::value ? std::fabs(double(data[i])) : double(data[i]);
            largest = std::max(largest, v);
        }
        scale = 2 * largest;
    } else if (type == RangeStretched) {
        lo = hi = double(data[0]);
        for (size_t i = 1; i < count; ++i) {
            lo = std::min(lo, double(data[i]));
            hi = std::max(hi, double(data[i]));
        }
    }
    const size_t rowCount = static_cast<size_t>(width) * channels;
    for (int r = 0; r < height; ++r) {
        const T* row = data + r * rowCount;
        if (asFloat) {
            float* out = matrix.ptr<float>(r);
            for (size_t i = 0; i < rowCount; ++i) out[i] = static_cast<float>(row[i]);
            continue;
        }
        uchar* out = matrix.ptr<uchar>(r);
        for (size_t i = 0; i < rowCount; ++i) {
            const double v = double(row[i]);
            switch (type) {
                case Plain:
                    out[i] = detail::toByte(std::min(v, 255.0));
                    break;
                case SignedScaled:
                    out[i] = scale == 0 ? 127 : detail::toByte((v / scale + 0.5) * 255);
                    break;
                default:
                    out[i] = hi == lo ? 0 : detail::toByte((v - lo) / (hi - lo) * 255);
                    break;
            }
        }
    }
    return matrix;
}

}  // namespace ImageIO
