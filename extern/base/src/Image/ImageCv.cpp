/*
 * Moves pixels between the library's images, OpenCV matrices, normalized float data, planar tensor
 * buffers and raw dump files. One format-to-type table decides which images OpenCV can address,
 * and both the matrix view and the legacy image header go through the same gate built on it. The
 * float helpers build on that header: convert first, then scale and shift in place. The dump
 * functions share a fixed header that is read and checked before the pixels behind it. Refused
 * input mostly comes back as an empty matrix, an empty image, null or false, while errors raised
 * inside OpenCV pass through to the caller.
 */
#include "Image/ImageCv.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <opencv2/imgproc.hpp>

#include "Image/ImageLayout.h"

namespace tolm_internal {

using tolm::Format;
using tolm::Image;

namespace {

// OpenCV headers dereference the pixel pointer on the host, so only images in CPU memory qualify.
// Formats without a matrix type, for which toCV::imageType gives -1, are refused as well.
bool isBridgeable(const Image& image) {
    return image.getData() && image.getWidth() >= 1 && image.getHeight() >= 1 &&
           image.getMemoryResidence() == Image::MemoryCPU &&
           convert::toCV::imageType(image.getFormat()) >= 0;
}

// Reads exactly `size` bytes; false on a short file.
bool readExactly(std::ifstream& file, void* data, size_t size) {
    // A read that hits the end of the file still stores what it found, so the byte count decides
    // success.
    file.read(static_cast<char*>(data), std::streamsize(size));
    return size_t(file.gcount()) == size;
}

// On-disk layout in the byte order of the host, with the pixels starting at byte 16. A 640 x 480
// B8G8R8 image is stored as 3, 1, 480, 640, followed by 921600 bytes. Reordering or resizing these
// fields makes existing dumps unreadable.
struct RawHeader {
    int32_t channels;
    int32_t bytesPerChannel;
    int32_t rows;
    int32_t cols;
};
static_assert(sizeof(RawHeader) == 16, "raw dump header is four 32-bit fields");

bool writeRaw(const char* path, const RawHeader& header, const void* data, size_t size) {
    if (!path) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char*>(&header), sizeof header);
    file.write(static_cast<const char*>(data), std::streamsize(size));
    // Flushing first pushes buffered bytes out, so a write that fails late, such as on a full
    // disk, still shows in the returned stream state.
    file.flush();
    return bool(file);
}

// Leaves the stream open and positioned on the first pixel byte, where holdsBytes and readExactly
// continue. Only the sides are checked here; channel count and sample width are left to the
// callers, which accept different sets.
bool readRawHeader(std::ifstream& file, const char* path, RawHeader& header) {
    if (!path) return false;
    file.open(path, std::ios::binary);
    return file && readExactly(file, &header, sizeof header) && header.rows > 0 && header.cols > 0;
}

// True when the file holds `size` more bytes after the read position: sizes
// come from the header and are checked before anything is allocated for them.
bool holdsBytes(std::ifstream& file, int64_t size) {
    const std::streampos here = file.tellg();
    file.seekg(0, std::ios::end);
    const std::streampos end = file.tellg();
    // Going back to the saved position lets the caller read the pixels next. In a 100-byte file
    // with the 16-byte header consumed, 84 bytes remain.
    file.seekg(here);
    return here != std::streampos(-1) && end != std::streampos(-1) && file &&
           int64_t(end - here) >= size;
}

}  // namespace

// ---- Image and matrix ----

namespace convert {

// An OpenCV type carries depth and channel count but no channel order, so several formats share
// one type. fromCV::imageType therefore cannot invert this mapping exactly: R8G8B8 becomes
// CV_8UC3, which maps back to B8G8R8.
int toCV::imageType(Format format) noexcept {
    switch (format) {
        case Format::B8G8R8X8:
        case Format::R8G8B8X8:
            return CV_8UC4;
        case Format::B8G8R8:
        case Format::R8G8B8:
        case Format::IR_X8X8X8:
            return CV_8UC3;
        case Format::R8:
            return CV_8UC1;
        case Format::R16:
            return CV_16UC1;
        default:
            return -1;
    }
}

cv::Mat toCV::image(Image& image, bool copy) {
    if (!isBridgeable(image)) return cv::Mat();
    // This header borrows the image's pixels and takes rows as lying back to back. Without `copy`
    // the image must outlive the returned matrix, and writes through either one show in both.
    cv::Mat header(image.getHeight(), image.getWidth(), imageType(image.getFormat()),
                   image.getData());
    return copy ? header.clone() : header;
}

cv::Mat toCV::image(const Image& image, bool copy) {
    // The cast drops const, so with `copy` false the caller gets a writable view of a const image
    // and must not write to it.
    return toCV::image(const_cast<Image&>(image), copy);
}

Format fromCV::imageType(int type) noexcept {
    switch (type) {
        case CV_8UC1:
            return Format::R8;
        case CV_16UC1:
            return Format::R16;
        case CV_8UC3:
            return Format::B8G8R8;
        case CV_8UC4:
            return Format::B8G8R8X8;
        default:
            return Format::Unknown;
    }
}

Image fromCV::image(cv::Mat& matrix, bool rowWise, Format format) {
    // The unsigned cast makes a negative format value huge, so a single comparison rejects values
    // on both sides of the accepted range.
    if (!matrix.data || matrix.dims == 0 || matrix.dims > 2 || matrix.total() == 0 ||
        static_cast<uint32_t>(format) > static_cast<uint32_t>(Format::NV12))
        return Image();
    // Unknown asks for the format to be deduced from the matrix type. An explicit format is
    // accepted only if it maps to exactly this type, which also rules out formats that map to -1.
    if (format == Format::Unknown) {
        format = imageType(matrix.type());
        if (format == Format::Unknown) return Image();
    } else if (toCV::imageType(format) != matrix.type()) {
        // A matrix of another channel count or depth has rows of another
        // length than the image's: reading them as the image would overrun.
        return Image();
    }
    // One pointer can describe the pixels only if no gaps separate the rows. A region cut from a
    // wider matrix has such gaps and takes the row-by-row path below.
    if (!rowWise && matrix.isContinuous())
        return Image(matrix.cols, matrix.rows, format, static_cast<const void*>(matrix.data));
    Image result(matrix.cols, matrix.rows, format);
    if (!result.isValid()) return result;
    const size_t row = size_t(matrix.cols) * Image::getBytesPerPixel(format);
    // Both sides supply their own row address, so the strides may differ; only the pixel bytes of
    // each row are copied.
    for (int y = 0; y < matrix.rows; ++y) std::memcpy(result.getScanLine(y), matrix.ptr(y), row);
    return result;
}

}  // namespace convert

// The header is allocated here but the pixels stay with the image, so the image must outlive it
// and the caller must pass it to detach. Null means the image was refused and there is nothing to
// release.
IplImage* attach(const Image& image) {
    if (!isBridgeable(image)) return nullptr;
    const int depth = image.getFormat() == Format::R16 ? IPL_DEPTH_16U : IPL_DEPTH_8U;
    IplImage* header = cvCreateImageHeader(cvSize(image.getWidth(), image.getHeight()), depth,
                                           image.getChannelCount());
    // The automatic step sets the row length to width times pixel size without alignment padding:
    // a row of 5 three-byte pixels takes 15 bytes, not 16.
    cvSetData(header, const_cast<void*>(image.getData()), CV_AUTOSTEP);
    return header;
}

void detach(IplImage** header) {
    // Frees the header alone, not the pixels, and OpenCV sets the caller's pointer to null, so a
    // second call does nothing.
    if (header && *header) cvReleaseImageHeader(header);
}

// ---- Float matrices ----

cv::Mat imageToCvMat32F(const Image& image) {
    IplImage* header = attach(image);
    if (!header) return cv::Mat();
    cv::Mat result;
    try {
        // The matrix made from the header shares the image's pixels, while convertTo writes to a
        // buffer of its own. That is why the header can be released before `result` is returned.
        // Values keep their range; 255 becomes 255.0.
        cv::cvarrToMat(header).convertTo(result, CV_32F, 1.0, 0.0);
    } catch (...) {
        detach(&header);
        throw;
    }
    detach(&header);
    return result;
}

cv::Mat convertToCvMat32F(const cv::Mat& matrix, int channels) {
    // CV_32FC(channels); a non-positive count makes the type negative, which
    // keeps the source type.
    cv::Mat result;
    // For 3 channels the expression gives 21, which is CV_32FC3. convertTo takes only the depth
    // from it and keeps the channel count of the source, so `channels` does not reshape anything.
    matrix.convertTo(result, 8 * channels - 3, 1.0, 0.0);
    return result;
}

// Standardizes each channel by its own statistics. A channel holding 0 and 255 in equal parts
// scales to 0 and 1, has mean 0.5 and deviation 0.5, and ends at -1 and 1.
void normalizeCvMat32F(cv::Mat& matrix) {
    cv::multiply(matrix, cv::Scalar::all(1.0 / 255.0), matrix);
    cv::Scalar mean, deviation;
    cv::meanStdDev(matrix, mean, deviation);
    cv::subtract(matrix, mean, matrix);
    // A flat channel has nothing to scale: it stays at its (zero) offset from
    // the mean instead of becoming infinite.
    cv::Scalar factor;
    for (int c = 0; c < 4; ++c) factor[c] = deviation[c] > 0.0 ? 1.0 / deviation[c] : 0.0;
    cv::multiply(matrix, factor, matrix);
}

void normalizeCvMat32F(cv::Mat& matrix, cv::Scalar mean, cv::Scalar std) {
    cv::Scalar scale, shift;
    for (int c = 0; c < 4; ++c) {
        // Computes (v / 255 - mean) / std, rearranged into one multiplication and one subtraction,
        // so mean and std are given on the 0 to 1 scale. With both at 0.5, 255 becomes 2 - 1 = 1
        // and 0 becomes -1.
        scale[c] = 1.0 / (255.0 * std[c]);
        shift[c] = mean[c] / std[c];
    }
    cv::multiply(matrix, scale, matrix);
    if (mean != cv::Scalar::all(0.0)) cv::subtract(matrix, shift, matrix);
}

cv::Mat convertToCvMat32FNormalized(const cv::Mat& matrix, int channels, cv::Scalar mean,
                                    cv::Scalar std) {
    cv::Mat result = convertToCvMat32F(matrix, channels);
    normalizeCvMat32F(result, mean, std);
    return result;
}

cv::Mat convertToCvMat32FNormalized(const cv::Mat& matrix, int channels, double mean, double std) {
    cv::Mat result;
    // Same formula as the per-channel version, but one mean and std serve all channels, so
    // convertTo can apply scale and shift in its single pass.
    matrix.convertTo(result, 8 * channels - 3, 1.0 / (std * 255.0), -(mean / std));
    return result;
}

cv::Mat imageToCvMat32FNormalized(const Image& image, cv::Scalar mean, cv::Scalar std) {
    cv::Mat result = imageToCvMat32F(image);
    if (!result.empty()) normalizeCvMat32F(result, mean, std);
    return result;
}

cv::Mat imageToCvMat32FNormalized(const Image& image) {
    cv::Mat result = imageToCvMat32F(image);
    if (!result.empty()) normalizeCvMat32F(result);
    return result;
}

// ---- Tensor filling ----

CvDataToTensorConverter::CvDataToTensorConverter(cv::Scalar mean, cv::Scalar std)
    : normalize_(mean != cv::Scalar::all(0.0) || std != cv::Scalar::all(0.0)),
      meanOverStd_{0.0, 0.0, 0.0, 0.0},
      stdTimes255_{0.0, 0.0, 0.0, 0.0} {
    // An all-zero mean together with an all-zero std switches normalization off, and returning
    // here avoids dividing zero by zero.
    if (!normalize_) return;
    for (int c = 0; c < 3; ++c) meanOverStd_[c] = mean[c] / std[c];
    for (int c = 0; c < 4; ++c) stdTimes255_[c] = 255.0 * std[c];
}

template <typename Pixel>
void CvDataToTensorConverter::cvDataToTensorData(const cv::Mat& matrix, float* out) const {
    // Output is planar: a whole plane per channel, so `out` needs three times this many floats. In
    // a 2 x 2 picture, channel 1 of the pixel at x = 0, y = 1 goes to index 1 * 4 + 2 = 6.
    const size_t plane = size_t(matrix.rows) * size_t(matrix.cols);
    size_t i = 0;
    for (int y = 0; y < matrix.rows; ++y) {
        const Pixel* row = matrix.ptr<Pixel>(y);
        for (int x = 0; x < matrix.cols; ++x, ++i) {
            for (int c = 0; c < 3; ++c) {
                const double v = double(row[x][c]);
                out[c * plane + i] =
                    normalize_ ? float(v / stdTimes255_[c] - meanOverStd_[c]) : float(v);
            }
        }
    }
}

// The template body lives in this source file, so other translation units can link only to the
// pixel types instantiated here.
template void CvDataToTensorConverter::cvDataToTensorData<cv::Vec3f>(const cv::Mat&, float*) const;
template void CvDataToTensorConverter::cvDataToTensorData<cv::Vec3b>(const cv::Mat&, float*) const;

void CvDataToTensorConverter::fillAndPadTiles(float* destination, const cv::Mat& picture,
                                              const std::vector<Tile>& tiles, unsigned begin,
                                              unsigned end, cv::Size tileSize) const {
    const size_t tileFloats = size_t(tileSize.width) * size_t(tileSize.height) * 3;
    // Slots in `destination` count from zero, not from `begin`. With begin 4, end 8 and 6 tiles,
    // slots 0 and 1 are filled and the other two keep their old content.
    for (unsigned k = 0; begin + k < end && begin + k < tiles.size(); ++k) {
        const Tile& t = tiles[begin + k];
        float* out = destination + k * tileFloats;
        cv::Mat tile(tileSize.height, tileSize.width, picture.type());
        // The region covers its whole canvas, so no padding is needed and the picture can be
        // resized directly.
        if (t.offsetX == 0 && t.offsetY == 0 && t.regionWidth == t.canvasWidth &&
            t.regionHeight == t.canvasHeight) {
            // Clips the tile to the picture: x = -10 with width 100 gives columns 0 to 89, which
            // are then stretched over the full tile width.
            const int x0 = std::max(t.x, 0), y0 = std::max(t.y, 0);
            const int x1 = std::min(t.x + t.width, picture.cols);
            const int y1 = std::min(t.y + t.height, picture.rows);
            const cv::Rect region = (x1 - x0 < 1 || y1 - y0 < 1)
                                        ? cv::Rect(0, 0, 0, 0)
                                        : cv::Rect(x0, y0, x1 - x0, y1 - y0);
            cv::resize(picture(region), tile, tileSize, 0, 0, cv::INTER_LINEAR);
        } else {
            // The zeroed canvas supplies the padding, and resizing it as a whole keeps the
            // region's placement in proportion. Here the source rectangle is not clipped: it must
            // lie inside the picture and match the region's size.
            cv::Mat canvas = cv::Mat::zeros(t.canvasHeight, t.canvasWidth, picture.type());
            if (t.regionWidth > 0 && t.regionHeight > 0)
                picture(cv::Rect(t.x, t.y, t.width, t.height))
                    .copyTo(canvas(cv::Rect(t.offsetX, t.offsetY, t.regionWidth, t.regionHeight)));
            cv::resize(canvas, tile, tileSize, 0, 0, cv::INTER_LINEAR);
        }
        // Any type other than CV_32FC3 is read as three bytes per pixel, so the picture has to be
        // one of these two types.
        if (tile.type() == CV_32FC3)
            cvDataToTensorData<cv::Vec3f>(tile, out);
        else
            cvDataToTensorData<cv::Vec3b>(tile, out);
    }
}

// ---- Raw dumps ----

bool saveRawImage(const char* path, Image& image) {
    if (!image.isValid() || image.getMemoryResidence() != Image::MemoryCPU) return false;
    const Format format = image.getFormat();
    // The channel count is a divisor below, so a format reporting none has to leave here.
    if (Image::getChannelCount(format) == 0) return false;
    const int channels = image::isYuv(format) ? 3 : Image::getChannelCount(format);
    const int bytesPerChannel = image.getBytesPerPixel() / channels;
    const RawHeader header{channels, bytesPerChannel, image.getHeight(), image.getWidth()};
    const size_t size = size_t(image.getHeight()) * size_t(image.getWidth()) * size_t(channels) *
                        size_t(bytesPerChannel);
    return writeRaw(path, header, image.getData(), size);
}

Image loadRawImage(const char* path) {
    std::ifstream file;
    RawHeader header{};
    if (!readRawHeader(file, path, header)) return Image();
    Format format = Format::Unknown;
    // The header records no channel order, so three- and four-channel dumps load as B8G8R8 and
    // B8G8R8X8 whatever order they were saved in.
    if (header.channels == 1 && header.bytesPerChannel == 1) format = Format::R8;
    if (header.channels == 1 && header.bytesPerChannel == 2) format = Format::R16;
    if (header.channels == 3 && header.bytesPerChannel == 1) format = Format::B8G8R8;
    if (header.channels == 4 && header.bytesPerChannel == 1) format = Format::B8G8R8X8;
    if (format == Format::Unknown) return Image();
    // The shape is checked before its size is formed: a header's sides can
    // be as large as int allows, and their product would not fit 64 bits.
    if (image::checkShape(header.cols, header.rows, format) != Image::Ok) return Image();
    const int64_t bytes = image::dataBytes(header.cols, header.rows, format);
    if (!holdsBytes(file, bytes)) return Image();
    Image result(header.cols, header.rows, format);
    if (!result.isValid() || !readExactly(file, result.getData(), size_t(bytes))) return Image();
    return result;
}

bool saveRawMat(const char* path, cv::Mat& matrix) {
    if (matrix.dims > 2) return false;
    // The dump is written in one block, which needs gapless rows. The clone replaces the caller's
    // matrix, which from then on no longer shares pixels with the one it was cut from.
    if (!matrix.isContinuous()) matrix = matrix.clone();
    const RawHeader header{matrix.channels(), int32_t(matrix.elemSize1()), matrix.rows,
                           matrix.cols};
    return writeRaw(path, header, matrix.data, matrix.total() * matrix.elemSize());
}

cv::Mat loadRawMat(const char* path) {
    std::ifstream file;
    RawHeader header{};
    if (!readRawHeader(file, path, header)) return cv::Mat();
    int depth = -1;
    // Only the sample width is stored, so the depth is chosen by width alone: 2 bytes load as
    // CV_16U and 4 bytes as CV_32F. Other widths are refused.
    if (header.bytesPerChannel == 1) depth = CV_8U;
    if (header.bytesPerChannel == 2) depth = CV_16U;
    if (header.bytesPerChannel == 4) depth = CV_32F;
    if (depth < 0 || header.channels < 1 || header.channels > CV_CN_MAX) return cv::Mat();
    // The header is not trusted: refuse sizes that do not fit 31 bits before
    // allocating, and files shorter than they claim.
    const int64_t pixels = int64_t(header.rows) * header.cols;
    if (pixels > image::kMaxBlockBytes) return cv::Mat();
    const int64_t bytes = pixels * header.channels * header.bytesPerChannel;
    if (bytes > image::kMaxBlockBytes || !holdsBytes(file, bytes)) return cv::Mat();
    cv::Mat result(header.rows, header.cols, CV_MAKETYPE(depth, header.channels));
    if (!readExactly(file, result.data, size_t(bytes))) return cv::Mat();
    return result;
}

}  // namespace tolm_internal
