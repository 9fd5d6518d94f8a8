#pragma once

// Bridge between tolm::Image and OpenCV matrices. Internal: OpenCV types stay
// out of the public headers.
//
// Matrices are treated as holding the image's bytes unchanged in both
// directions (no channel reordering): a three-channel matrix comes back as a
// B8G8R8 image whatever its pixel order. Only host images are bridged; images
// of other residences give empty results.
//
// Thread safety: stateless functions; a CvDataToTensorConverter is immutable
// after construction and may be shared. A matrix made without copy aliases the
// image's pixels: the image (or a sharer of its buffer) must outlive it.

#include <opencv2/core/core_c.h>
#include <tolm/Image.h>

#include <opencv2/core.hpp>
#include <vector>

namespace tolm_internal {
namespace convert {

namespace toCV {

// CV_8UC4 for the four-channel formats, CV_8UC3 for B8G8R8, R8G8B8 and
// IR_X8X8X8, CV_8UC1 for R8, CV_16UC1 for R16, -1 for everything else.
int imageType(tolm::Format format) noexcept;

// A height x width matrix header of imageType over the pixels (rows packed; it
// neither owns nor keeps them alive), or with `copy` a deep copy. Empty for
// images without pixels, with a size below 1, in a format without matrix type
// (Unknown, NV21, NV12) or outside host memory.
cv::Mat image(tolm::Image& image, bool copy = false);
cv::Mat image(const tolm::Image& image, bool copy = false);

}  // namespace toCV

namespace fromCV {

// CV_8UC1 -> R8, CV_16UC1 -> R16, CV_8UC3 -> B8G8R8, CV_8UC4 -> B8G8R8X8,
// anything else Unknown.
tolm::Format imageType(int type) noexcept;

// A new host image holding the matrix's pixels. With `format` Unknown the
// format comes from the matrix type; a named format must match the matrix
// type exactly (toCV::imageType). Rows are read at the matrix's row step, so
// regions of interest copy only their own pixels. Empty for matrices without
// data or elements, of more than two dimensions, of another type, or when the
// image cannot be made.
tolm::Image image(cv::Mat& matrix, bool rowWise = true,
                  tolm::Format format = tolm::Format::Unknown);

}  // namespace fromCV

}  // namespace convert

// A legacy header over a host image's pixels (no copy); release it with
// detach. Null for images without pixels, outside host memory or in a format
// without matrix type.
IplImage* attach(const tolm::Image& image);
void detach(IplImage** header);

// ---- Float matrices (channel count kept) ----

// The image converted to 32-bit float with scale 1 (values 0..255, or
// 0..65535 for R16). Empty when attach gives no header.
cv::Mat imageToCvMat32F(const tolm::Image& image);
// convertTo with type CV_32FC(channels), scale 1; a channel count of 0 or less
// keeps the matrix's type.
cv::Mat convertToCvMat32F(const cv::Mat& matrix, int channels);
// In place, per channel c: x' = (x / 255 - mean_c) / std_c with the picture's
// own mean and population deviation. A flat channel (deviation 0) becomes 0.
void normalizeCvMat32F(cv::Mat& matrix);
// In place, per channel c: x' = x / (255 * std_c) - mean_c / std_c; the
// subtraction is skipped when all four mean components are 0.
void normalizeCvMat32F(cv::Mat& matrix, cv::Scalar mean, cv::Scalar std);
cv::Mat convertToCvMat32FNormalized(const cv::Mat& matrix, int channels, cv::Scalar mean,
                                    cv::Scalar std);
// One convertTo with scale 1 / (std * 255) and shift -(mean / std).
cv::Mat convertToCvMat32FNormalized(const cv::Mat& matrix, int channels, double mean, double std);
cv::Mat imageToCvMat32FNormalized(const tolm::Image& image, cv::Scalar mean, cv::Scalar std);
cv::Mat imageToCvMat32FNormalized(const tolm::Image& image);

// ---- Tensor filling ----

// One tile of a picture: the source rectangle it takes, where that region
// lies inside the tile's zero-padded canvas, and the canvas size.
struct Tile {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t offsetX;
    int32_t offsetY;
    int32_t regionWidth;
    int32_t regionHeight;
    int32_t canvasWidth;
    int32_t canvasHeight;
};

// Writes interleaved three-channel pictures as three planes of floats:
// channel c of pixel i (row-major) goes to out[c * P + i], P = rows * cols,
// as v itself without normalisation, else as v / (255 * std_c) - mean_c / std_c.
class CvDataToTensorConverter {
public:
    // All-zero mean and deviation turn normalisation off.
    CvDataToTensorConverter(cv::Scalar mean, cv::Scalar std);

    // For cv::Vec3f and cv::Vec3b matrices.
    template <typename Pixel>
    void cvDataToTensorData(const cv::Mat& matrix, float* out) const;

    // For k in [0, end - begin): tile tiles[begin + k] of `picture`, padded and
    // resized (bilinear) to tileSize, is written at k * tileSize.area() * 3
    // floats into the tensor's first buffer.
    template <typename Tensor>
    void fillAndPadTiles(Tensor& tensor, const cv::Mat& picture, const std::vector<Tile>& tiles,
                         unsigned begin, unsigned end, cv::Size tileSize) const {
        fillAndPadTiles(static_cast<float*>(tensor.bufMut(0)), picture, tiles, begin, end,
                        tileSize);
    }
    void fillAndPadTiles(float* destination, const cv::Mat& picture, const std::vector<Tile>& tiles,
                         unsigned begin, unsigned end, cv::Size tileSize) const;

private:
    bool normalize_;
    double meanOverStd_[4];
    double stdTimes255_[4];
};

// ---- Raw dumps (debugging) ----
//
// Layout, host byte order: channels, bytes per channel, height (rows), width
// (columns) as signed 32-bit values, then the pixel bytes, rows top first,
// packed.

// Channels 4 for the four-channel formats (all four bytes are written, so the
// file loads back as the same bytes), 3 for the three-channel and YUV
// formats, 1 for R8 and R16; bytes per channel = bytes-per-pixel / channels.
// False when the image is not a valid host image or the file cannot be
// written.
bool saveRawImage(const char* path, tolm::Image& image);
// (1, 1) -> R8, (1, 2) -> R16, (3, 1) -> B8G8R8, (4, 1) -> B8G8R8X8. Empty for
// any other header, an unusable size, or a file shorter than its header says
// (checked before the image is allocated).
tolm::Image loadRawImage(const char* path);
// A matrix that is not continuous is first replaced by a continuous copy.
// False when the file cannot be written.
bool saveRawMat(const char* path, cv::Mat& matrix);
// Bytes per channel 1, 2, 4 give 8U, 16U, 32F elements. Empty for any other
// header or a short file (checked before the matrix is allocated).
cv::Mat loadRawMat(const char* path);

}  // namespace tolm_internal
