#pragma once

// The pixel container of the optical-flow library.
//
// Image<T> owns an interleaved, row-major buffer: channel c of the pixel at
// column x, row y is element (y * width + x) * channels + c. Two instances
// exist: Image<double> for every image, derivative, weight map and flow field
// of the flow computation, and Image<unsigned short> as the on-disk carrier
// of the 16-bit flow file.
//
// Thread-safety: an image is owned by one thread at a time; concurrent reads
// of one image are safe, any mutation needs exclusive access.

#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <opencv2/core.hpp>

#include "OpticalFlow/ImageBuffers.h"
#include "OpticalFlow/ImageIO.h"
#include "OpticalFlow/ImageProcessing.h"
#include "OpticalFlow/RawImageFile.h"

// The reduction of Image<double>::collapse: 0 average, 1 maximum, 2 minimum
// of a pixel's channels.
using collapse_type = int;

template <class T>
class Image {
public:
    // The pixel buffer: exactly elementCount elements, or nullptr when the
    // image holds no data.
    T* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    int32_t pixelCount = 0;    // width * height
    int32_t elementCount = 0;  // pixelCount * channels
    // The ImageIO::ImageType used when the image becomes a matrix: 0 plain,
    // 1 for derivative images. Stored in the raw image file.
    uint8_t imageType = 0;
    // Colour order of a three-channel image: 0 means the first channel is
    // red, any other value that it is blue. Carried by copies, not stored.
    int32_t channelOrder = 0;

    Image() = default;
    // Allocated as by allocate(): zero-filled.
    Image(int width, int height, int channels) { Image::allocate(width, height, channels); }
    Image(const Image& other) { Image::copyData(other); }
    // Not virtual: images are never deleted through a base.
    ~Image() { ImageBuffers::release(data, static_cast<size_t>(elementCount)); }

    virtual Image& operator=(const Image& other) {
        copyData(other);
        return *this;
    }

    virtual void computeDimension() {
        pixelCount = width * height;
        elementCount = pixelCount * channels;
    }

    // Releases the buffer and allocates a zero-filled one of
    // width * height * channels elements (none when that is 0). imageType
    // and channelOrder are kept. Throws std::invalid_argument for negative
    // sizes or a product beyond the 32-bit element count.
    virtual void allocate(int newWidth, int newHeight, int newChannels) {
        RawImageFile::checkedElementCount(newWidth, newHeight, newChannels);
        clear();
        width = newWidth;
        height = newHeight;
        channels = newChannels;
        computeDimension();
        data = ImageBuffers::acquire<T>(static_cast<size_t>(elementCount));
        for (int32_t i = 0; i < elementCount; ++i) data[i] = T();
    }

    // Releases the buffer; every size becomes 0. imageType and channelOrder
    // are kept.
    virtual void clear() {
        ImageBuffers::release(data, static_cast<size_t>(elementCount));
        data = nullptr;
        width = height = channels = pixelCount = elementCount = 0;
    }

    // Zero-fills the buffer; sizes unchanged.
    virtual void reset() {
        for (int32_t i = 0; i < elementCount; ++i) data[i] = T();
    }

    // Takes the other image's shape, imageType, channelOrder and values. A
    // buffer of the same element count is reused.
    virtual void copyData(const Image& other) {
        if (&other == this) return;
        width = other.width;
        height = other.height;
        channels = other.channels;
        pixelCount = other.pixelCount;
        imageType = other.imageType;
        channelOrder = other.channelOrder;
        if (elementCount != other.elementCount) {
            ImageBuffers::release(data, static_cast<size_t>(elementCount));
            elementCount = other.elementCount;
            data = ImageBuffers::acquire<T>(static_cast<size_t>(elementCount));
        }
        for (int32_t i = 0; i < elementCount; ++i) data[i] = other.data[i];
    }

    // Resizes by a factor with bilinear sampling (ImageProcessing::ResizeImage):
    // the new sizes are trunc(width * ratio) and trunc(height * ratio).
    // False, with nothing changed, without data or for a ratio that is not a
    // positive finite number.
    virtual bool imresize(double ratio) {
        if (data == nullptr || !(ratio > 0.0) || !std::isfinite(ratio)) return false;
        const double w = width * ratio;
        const double h = height * ratio;
        if (w > INT32_MAX || h > INT32_MAX) return false;
        const int newWidth = static_cast<int>(w);
        const int newHeight = static_cast<int>(h);
        const int32_t count = RawImageFile::checkedElementCount(newWidth, newHeight, channels);
        T* resized = ImageBuffers::acquire<T>(static_cast<size_t>(count));
        ImageProcessing::ResizeImage(data, resized, width, height, channels, ratio);
        ImageBuffers::release(data, static_cast<size_t>(elementCount));
        data = resized;
        width = newWidth;
        height = newHeight;
        computeDimension();
        return true;
    }

    // Raw image file by path (byte mode, created or truncated). False when
    // the file cannot be opened, a write fails or the file cannot be closed.
    virtual bool saveImage(const char* path) const {
        if (path == nullptr) return false;
        std::ofstream stream(path, std::ios::out | std::ios::binary | std::ios::trunc);
        if (!stream.is_open()) return false;
        bool ok = saveImage(stream);
        stream.close();
        return ok && !stream.fail();
    }

    // Raw image file by path. False when the file cannot be opened or its
    // content is refused by the stream form.
    virtual bool loadImage(const char* path) {
        if (path == nullptr) return false;
        std::ifstream stream(path, std::ios::in | std::ios::binary);
        if (!stream.is_open()) return false;
        return loadImage(stream);
    }

    // Writes the raw image file: a 16-byte type tag, width, height and
    // channels as little-endian int32, the imageType byte, then the buffer
    // as little-endian elements. True when every write succeeded.
    virtual bool saveImage(std::ofstream& stream) const {
        RawImageFile::Header header;
        header.width = width;
        header.height = height;
        header.channels = channels;
        header.imageType = imageType;
        return RawImageFile::write(stream, RawImageFile::ElementTraits<T>::tag, header, data,
                                   sizeof(T), elementCount);
    }

    // Reads the raw image file. The tag must name this element type (ASCII
    // case ignored); a mismatch is reported on standard output. The header's
    // sizes are validated and the stream must hold the whole pixel block. A
    // buffer of unchanged sizes is reused. On false the image is unchanged,
    // except after a read error inside the pixel block, which leaves it
    // cleared.
    virtual bool loadImage(std::ifstream& stream) {
        RawImageFile::Header header;
        if (!RawImageFile::readHeader(stream, RawImageFile::ElementTraits<T>::tag, sizeof(T),
                                      header))
            return false;
        if (header.width != width || header.height != height || header.channels != channels)
            allocate(header.width, header.height, header.channels);
        if (!RawImageFile::readElements(stream, data, sizeof(T), elementCount)) {
            clear();
            return false;
        }
        imageType = header.imageType;
        return true;
    }

    // ImageIO::toCvMat(data, width, height, channels, imageType).
    virtual cv::Mat toCvMat() const {
        return ImageIO::toCvMat(data, width, height, channels, imageType);
    }

    // --- Filters, derivatives, arithmetic and warps (Image<double> only) ---
    // Every output image is given the size the operation states; derivative
    // outputs carry imageType 1. The size-checked arithmetic writes
    // "Error in image dimensions--function Image<T>::<Op>()!" to standard
    // output on a mismatch and leaves this image unchanged.

    // Output = vertical correlation (vKernel, half-width vN) of the
    // horizontal correlation (hKernel, hN) of this image, edge replication.
    void imfilter_hv(Image& output, const double* hKernel, int hN, const double* vKernel,
                     int vN) const;
    // Normalised Gaussian kernel exp(-l^2 / (2 sigma^2)), l = -n..n, in both
    // directions.
    void GaussianSmoothing(Image& output, double sigma, int n) const;
    // Horizontal derivative: forward difference (last column 0), or with
    // advanced the 5-tap kernel [1, -8, 0, 8, -1] / 12 with edge replication.
    void dx(Image& output, bool advanced = false) const;
    // Vertical forward difference; the last row is 0.
    void dy(Image& output) const;

    void Add(const Image& a, double ratio);                         // this += ratio * a
    void Add(const Image& a);                                       // this += a
    void Add(const Image& a, const Image& b);                       // this = a + b
    void Add(const Image& a, const Image& b, double ratio);         // this = a + ratio * b
    void Subtract(const Image& a, const Image& b);                  // this = a - b
    void Multiply(const Image& a, const Image& b);                  // this = a * b
    void Multiply(const Image& a, const Image& b, const Image& c);  // this = a * b * c

    // One-channel reduction: 0 average, 1 maximum, 2 minimum of the channels;
    // a one-channel image is copied whole; another type leaves the output
    // as allocated.
    void collapse(Image& output, collapse_type collapseType = 0) const;
    // Grey: 0.299 / 0.587 / 0.114 weights in the order channelOrder gives
    // for three channels, the channel average otherwise.
    void desaturate(Image& output) const;
    // Resizes in place to newWidth x newHeight with bilinear sampling at
    // x = (j + 1) / (newWidth / width) - 1 (likewise for rows); the image
    // takes imageType 0 and channelOrder 0.
    void imresize(int newWidth, int newHeight);

    // Bicubic backward warp of this (source) image by the flow (u, v):
    // output pixel p = source at (x + u, y + v), or the reference pixel p
    // when that target lies outside the source. The derivatives are taken
    // with [-0.5, 0, 0.5] here, or given. Throws std::invalid_argument when
    // the reference or the flow does not match the source's size.
    void warpImageBicubicRef(const Image& reference, Image& output, const Image& u,
                             const Image& v) const;
    void warpImageBicubicRef(const Image& reference, Image& output, const Image& sourceDx,
                             const Image& sourceDy, const Image& sourceDxDy, const Image& u,
                             const Image& v) const;
    // The 16 coefficients a[i][j] (i the power of the x offset) of the
    // bicubic patch matching value, x-, y- and cross derivative at the four
    // corners; offsets[i][j] is the element index of corner (x_i, y_j).
    void BicubicCoeff(double a[][4], const T* value, const T* valueDx, const T* valueDy,
                      const T* valueDxDy, const int offsets[][2]) const;
};

extern template class Image<double>;
extern template class Image<unsigned short>;
