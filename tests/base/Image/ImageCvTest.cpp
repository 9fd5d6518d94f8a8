/*
 * Checks the bridge between tolm images and OpenCV matrices in both directions: headers that share
 * pixels, real copies, legacy headers, conversion to float, normalisation, planar tensor data and
 * raw dump files. The tests build small pictures and compare the outcome with numbers worked out
 * by hand, with the source bytes, or with the same steps done in OpenCV. The two dump tests each
 * write one path again and again, so a file must be closed before it is loaded and each write
 * replaces the one before it.
 */
#include <gtest/gtest.h>
#include <tolm/Image.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <opencv2/imgproc.hpp>
#include <string>

#include "Image/ImageCv.h"
#include "base/Image/ImageTestUtil.h"

using tolm::Format;
using tolm::Image;
using namespace image_test;
namespace toCV = tolm_internal::convert::toCV;
namespace fromCV = tolm_internal::convert::fromCV;

namespace {

// The name is the only part that tells files apart, so tests that may run at the same time need
// different names.
std::string tempPath(const char* name) {
    return std::string(KORVANE_BINARY_DIR) + "/image_cv_" + name;
}

TEST(ImageCv, ImageToMatrix) {
    Image image = randomImage(4, 2, Format::R8G8B8X8);
    // Without the copy flag the matrix is only a header over the image's pixels, so the image has
    // to outlive it. Width and height change places: a 4 x 2 image has 2 rows and 4 columns.
    const cv::Mat header = toCV::image(image);
    EXPECT_EQ(header.rows, 2);
    EXPECT_EQ(header.cols, 4);
    EXPECT_EQ(header.type(), CV_8UC4);
    EXPECT_EQ(header.data, image.getData());
    const cv::Mat copy = toCV::image(image, true);
    EXPECT_NE(copy.data, image.getData());
    // The infinity norm is the largest absolute difference of any element, so 0 means that the
    // pictures are identical.
    EXPECT_EQ(cv::norm(copy, header, cv::NORM_INF), 0);

    struct Case {
        Format format;
        int type;
    };
    // The matrix type follows from channel count and depth, not from channel order: B8G8R8 and
    // IR_X8X8X8 both give CV_8UC3. The answer -1 marks a format that no single interleaved matrix
    // type describes.
    const Case types[] = {{Format::B8G8R8X8, CV_8UC4},  {Format::B8G8R8, CV_8UC3},
                          {Format::IR_X8X8X8, CV_8UC3}, {Format::R8, CV_8UC1},
                          {Format::R16, CV_16UC1},      {Format::NV21, -1},
                          {Format::Unknown, -1},        {Format(10), -1}};
    for (const Case& c : types) EXPECT_EQ(toCV::imageType(c.format), c.type) << int(c.format);

    EXPECT_TRUE(toCV::image(Image()).empty());
    // This image is valid, unlike the one above, but its brightness and chroma planes do not fit
    // one interleaved matrix.
    EXPECT_TRUE(toCV::image(Image(4, 4, Format::NV21)).empty());
    // Device memory is not host memory: no header over it.
    alignas(128) static uint8_t device[64];
    EXPECT_TRUE(toCV::image(Image(4, 4, Format::R8, device, false, Image::MemoryGPU)).empty());
}

TEST(ImageCv, MatrixToImage) {
    cv::Mat bgr(3, 5, CV_8UC3);
    cv::randu(bgr, 0, 256);
    // Unknown lets the conversion derive the format from the matrix type; three 8-bit channels are
    // taken as B8G8R8, the usual OpenCV order.
    const Image image = fromCV::image(bgr, true, Format::Unknown);
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getWidth(), 5);
    EXPECT_EQ(image.getHeight(), 3);
    EXPECT_EQ(image.getFormat(), Format::B8G8R8);
    EXPECT_NE(image.getData(), bgr.data);
    // 3 rows of 5 pixels of 3 bytes make 45. One memcmp is enough because neither side has padding
    // between its rows.
    EXPECT_EQ(std::memcmp(image.getData(), bgr.data, 45), 0);

    struct Case {
        int type;
        Format format;
        Format expected;  // Unknown: an empty image
    };
    // A requested format is accepted when its channel count and depth match the matrix, as with
    // CV_8UC3 and R8G8B8. With Unknown, the matrix type alone has to name a format, which two
    // channels or floats do not.
    const Case cases[] = {
        {CV_8UC1, Format::Unknown, Format::R8},
        {CV_16UC1, Format::Unknown, Format::R16},
        {CV_8UC4, Format::Unknown, Format::B8G8R8X8},
        {CV_32FC1, Format::Unknown, Format::Unknown},
        {CV_8UC2, Format::Unknown, Format::Unknown},
        {CV_8UC3, Format::R8G8B8, Format::R8G8B8},
        {CV_8UC3, Format::IR_X8X8X8, Format::IR_X8X8X8},
        {CV_8UC1, Format::R8G8B8, Format::Unknown},
        // Rows of another length than the image's would be overrun.
        {CV_8UC3, Format::B8G8R8X8, Format::Unknown},
        {CV_8UC1, Format::R16, Format::Unknown},
        {CV_16UC1, Format::R8, Format::Unknown},
        {CV_8UC1, Format::NV21, Format::Unknown},
        {CV_8UC1, Format(10), Format::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << int(c.format));
        cv::Mat m(4, 6, c.type, cv::Scalar::all(3));
        // Both values of the flag must reach the same verdict, since a mismatch is as harmful in
        // one copy as in the other.
        for (bool rowWise : {true, false}) {
            const Image out = fromCV::image(m, rowWise, c.format);
            EXPECT_EQ(out.getFormat(), c.expected);
            EXPECT_EQ(out.isValid(), c.expected != Format::Unknown);
        }
    }
    cv::Mat none;
    EXPECT_FALSE(fromCV::image(none).isValid());
    // OpenCV sets rows and cols to -1 in a matrix of more than two dimensions, so it has no width
    // and height to give to an image.
    const int sizes[] = {2, 2, 2};
    cv::Mat cube(3, sizes, CV_8UC1, cv::Scalar(1));
    EXPECT_FALSE(fromCV::image(cube).isValid());
}

TEST(ImageCv, RegionOfInterestCopiesOnlyItsPixels) {
    cv::Mat big(10, 12, CV_8UC3);
    cv::randu(big, 0, 256);
    // The region shares the pixels of the big matrix and keeps its step of 12 * 3 = 36 bytes,
    // while its own rows hold 5 * 3 = 15. A copy that ignored the step would pull in neighbouring
    // pixels from the second row on.
    cv::Mat roi = big(cv::Rect(3, 2, 5, 4));
    for (bool rowWise : {true, false}) {
        const Image image = fromCV::image(roi, rowWise);
        ASSERT_EQ(image.getWidth(), 5);
        ASSERT_EQ(image.getHeight(), 4);
        EXPECT_EQ(cv::norm(toCV::image(image), roi, cv::NORM_INF), 0) << rowWise;
    }
}

TEST(ImageCv, LegacyHeaderAndFloatMatrices) {
    // 255 and 256 lie on either side of the byte boundary, and the last two values would turn
    // negative if they were read as signed 16-bit numbers.
    const uint16_t values[6] = {0, 1, 255, 256, 40000, 65535};
    const Image r16(3, 2, Format::R16, static_cast<const void*>(values));
    // The header points at the image's own pixels, as the address check below shows. It is given
    // back through detach, which takes the address of the pointer so that it can reset it to null.
    IplImage* header = tolm_internal::attach(r16);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->width, 3);
    EXPECT_EQ(header->height, 2);
    EXPECT_EQ(header->depth, IPL_DEPTH_16U);
    EXPECT_EQ(header->nChannels, 1);
    EXPECT_EQ(static_cast<void*>(header->imageData), r16.getData());
    tolm_internal::detach(&header);
    EXPECT_EQ(header, nullptr);

    const cv::Mat floats = tolm_internal::imageToCvMat32F(r16);
    ASSERT_EQ(floats.type(), CV_32FC1);
    // Only the depth changes, with no scaling to 0..1. Element (1, 1) is value 1 * 3 + 1 = 4 of
    // the array, which is 40000.
    EXPECT_EQ(floats.at<float>(1, 1), 40000.0f);
    EXPECT_EQ(floats.at<float>(1, 2), 65535.0f);

    EXPECT_EQ(tolm_internal::attach(Image()), nullptr);
    EXPECT_EQ(tolm_internal::attach(Image(4, 2, Format::NV12)), nullptr);
    EXPECT_TRUE(tolm_internal::imageToCvMat32F(Image(4, 2, Format::NV12)).empty());

    const cv::Mat bytes(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    // A non-zero second argument asks for float depth but does not change the channel count: 3 and
    // 1 both give three channels. With 0 the matrix keeps its 8-bit type.
    EXPECT_EQ(tolm_internal::convertToCvMat32F(bytes, 3).type(), CV_32FC3);
    EXPECT_EQ(tolm_internal::convertToCvMat32F(bytes, 1).type(), CV_32FC3);  // depth only
    EXPECT_EQ(tolm_internal::convertToCvMat32F(bytes, 0).type(), CV_8UC3);
}

TEST(ImageCv, Normalisations) {
    cv::Mat m(1, 2, CV_32FC3);
    // The values divide evenly by 255: 255 becomes 1, 51 becomes 0.2 and 102 becomes 0.4.
    m.at<cv::Vec3f>(0, 0) = cv::Vec3f(255, 0, 51);
    m.at<cv::Vec3f>(0, 1) = cv::Vec3f(0, 255, 102);
    // Normalising works in place, so each variant gets its own clone and m keeps the original
    // values.
    cv::Mat imagenet = m.clone();
    tolm_internal::normalizeCvMat32F(imagenet, cv::Scalar(0.485, 0.456, 0.406),
                                     cv::Scalar(0.229, 0.224, 0.225));
    EXPECT_NEAR(imagenet.at<cv::Vec3f>(0, 0)[0], (1 - 0.485) / 0.229, 1e-4);
    EXPECT_NEAR(imagenet.at<cv::Vec3f>(0, 0)[1], -0.456 / 0.224, 1e-4);
    cv::Mat unit = m.clone();
    tolm_internal::normalizeCvMat32F(unit, cv::Scalar(0, 0, 0), cv::Scalar(1, 1, 1));
    EXPECT_FLOAT_EQ(unit.at<cv::Vec3f>(0, 0)[0], 1.0f);
    EXPECT_FLOAT_EQ(unit.at<cv::Vec3f>(0, 1)[2], 0.4f);

    const cv::Mat bytes = (cv::Mat_<uint8_t>(1, 3) << 0, 255, 51);
    // Mean and deviation of 0.5 map 0..255 to -1..1: 0 gives (0 - 0.5) / 0.5 = -1, and 51 gives
    // (0.2 - 0.5) / 0.5 = -0.6.
    const cv::Mat halves = tolm_internal::convertToCvMat32FNormalized(bytes, 1, 0.5, 0.5);
    EXPECT_FLOAT_EQ(halves.at<float>(0, 0), -1.0f);
    EXPECT_FLOAT_EQ(halves.at<float>(0, 1), 1.0f);
    const cv::Mat scalars =
        tolm_internal::convertToCvMat32FNormalized(bytes, 1, cv::Scalar(0.5), cv::Scalar(0.5));
    EXPECT_NEAR(scalars.at<float>(0, 2), 51 / 127.5 - 1, 1e-6);

    // Self-normalisation: (x / 255 - mean) / deviation per channel; channel 1
    // of this picture is flat and comes out as zeros.
    const uint8_t rgb[6] = {0, 9, 10, 255, 9, 30};
    const Image image(2, 1, Format::R8G8B8, static_cast<const void*>(rgb));
    // Channel 2 holds 10 and 30, so its mean is 20 and its deviation 10, which gives -1 and 1.
    // This is the deviation over all n pixels; dividing by n - 1 would give about 0.71 instead.
    const cv::Mat self = tolm_internal::imageToCvMat32FNormalized(image);
    ASSERT_EQ(self.type(), CV_32FC3);
    EXPECT_NEAR(self.at<cv::Vec3f>(0, 0)[0], -1.0f, 1e-5);
    EXPECT_NEAR(self.at<cv::Vec3f>(0, 1)[0], 1.0f, 1e-5);
    EXPECT_EQ(self.at<cv::Vec3f>(0, 0)[1], 0.0f);
    EXPECT_EQ(self.at<cv::Vec3f>(0, 1)[1], 0.0f);
    EXPECT_NEAR(self.at<cv::Vec3f>(0, 1)[2], 1.0f, 1e-5);

    // A flat picture has deviation 0, and dividing by it would produce NaN or infinity. checkRange
    // fails on either, so the result must be real zeros.
    const Image flat(8, 8, Format::R8);
    std::memset(const_cast<void*>(flat.getData()), 200, 64);
    const cv::Mat zeros = tolm_internal::imageToCvMat32FNormalized(flat);
    EXPECT_EQ(cv::countNonZero(zeros), 0);
    EXPECT_TRUE(cv::checkRange(zeros));

    // An explicit mean and deviation replace the ones measured from the picture, so 255 is simply
    // scaled to 1.
    const cv::Mat scaled =
        tolm_internal::imageToCvMat32FNormalized(image, cv::Scalar(0, 0, 0), cv::Scalar(1, 1, 1));
    EXPECT_FLOAT_EQ(scaled.at<cv::Vec3f>(0, 1)[0], 1.0f);
}

// Receives what fillAndPadTiles writes through bufMut, whose index is ignored here. The vector
// needs its full size beforehand, because a bare pointer carries no length.
struct FakeTensor {
    std::vector<float> data;
    void* bufMut(int) { return data.data(); }
};

TEST(ImageCv, TensorPlanes) {
    cv::Mat m(2, 2, CV_32FC3);
    // The tens digit names the channel and the units digit the pixel, so a misplaced value shows
    // where it came from.
    for (int i = 0; i < 4; ++i)
        m.at<cv::Vec3f>(i / 2, i % 2) = cv::Vec3f(float(i), 10.f + i, 20.f + i);
    // A deviation of 0 does not lead to a division: this converter passes values through unscaled.
    const tolm_internal::CvDataToTensorConverter plain(cv::Scalar::all(0), cv::Scalar::all(0));
    std::vector<float> out(12);
    plain.cvDataToTensorData<cv::Vec3f>(m, out.data());
    // Interleaved pixels become planes: all of channel 0 in row order, then channel 1, then
    // channel 2.
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));

    const cv::Mat bytes(1, 1, CV_8UC3, cv::Scalar(255, 0, 51));
    const tolm_internal::CvDataToTensorConverter imagenet(cv::Scalar(0.485, 0.456, 0.406),
                                                          cv::Scalar(0.229, 0.224, 0.225));
    // The template argument has to match the element type of the matrix, here bytes. One pixel
    // fills only the first three of the twelve floats, and 51 / 255 gives the 0.2 below.
    imagenet.cvDataToTensorData<cv::Vec3b>(bytes, out.data());
    EXPECT_NEAR(out[0], (1 - 0.485) / 0.229, 1e-5);
    EXPECT_NEAR(out[1], -0.456 / 0.224, 1e-5);
    EXPECT_NEAR(out[2], (0.2 - 0.406) / 0.225, 1e-5);

    // Two tiles of a 4 x 4 picture: one plain region, one padded into a
    // larger canvas; both resized to 2 x 2.
    cv::Mat picture(4, 4, CV_8UC3);
    cv::randu(picture, 0, 256);
    // The second tile takes the 2 x 2 square at (2, 2), puts it at (2, 2) of a 4 x 4 canvas and
    // leaves the rest zero.
    const std::vector<tolm_internal::Tile> tiles = {{0, 0, 2, 2, 0, 0, 2, 2, 2, 2},
                                                    {2, 2, 2, 2, 2, 2, 2, 2, 4, 4}};
    // Two tiles of three 2 x 2 planes need 24 floats. No byte converts to -1, so an element that
    // was left unwritten fails the comparison.
    FakeTensor tensor{std::vector<float>(2 * 2 * 2 * 3, -1.f)};
    plain.fillAndPadTiles(tensor, picture, tiles, 0, 2, cv::Size(2, 2));
    for (int c = 0; c < 3; ++c) {
        // The first tile already has the target size, so its pixels pass through exactly. Offsets
        // 0 and 3 in a plane are pixels (0, 0) and (1, 1).
        EXPECT_EQ(tensor.data[c * 4 + 0], picture.at<cv::Vec3b>(0, 0)[c]);
        EXPECT_EQ(tensor.data[c * 4 + 3], picture.at<cv::Vec3b>(1, 1)[c]);
    }
    // The same padding and resize done directly in OpenCV. The second tile's planes start at float
    // 12, after the 3 * 4 of the first.
    cv::Mat canvas = cv::Mat::zeros(4, 4, CV_8UC3), expected;
    picture(cv::Rect(2, 2, 2, 2)).copyTo(canvas(cv::Rect(2, 2, 2, 2)));
    cv::resize(canvas, expected, cv::Size(2, 2), 0, 0, cv::INTER_LINEAR);
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(tensor.data[12 + c * 4 + i], expected.at<cv::Vec3b>(i / 2, i % 2)[c]);
}

TEST(ImageCv, RawImageDumps) {
    const std::string path = tempPath("raw.bin");
    Image rgb = randomImage(5, 3, Format::R8G8B8);
    ASSERT_TRUE(tolm_internal::saveRawImage(path.c_str(), rgb));
    const Image back = tolm_internal::loadRawImage(path.c_str());
    // The file keeps channel count and element size but no channel order, so R8G8B8 comes back
    // labelled B8G8R8 with unchanged bytes.
    EXPECT_EQ(back.getFormat(), Format::B8G8R8);
    EXPECT_EQ(bytesOf(back), bytesOf(rgb));

    Image r16 = randomImage(4, 2, Format::R16);
    ASSERT_TRUE(tolm_internal::saveRawImage(path.c_str(), r16));
    const Image back16 = tolm_internal::loadRawImage(path.c_str());
    EXPECT_EQ(back16.getFormat(), Format::R16);
    EXPECT_EQ(bytesOf(back16), bytesOf(r16));

    // Four-channel pictures keep all four bytes: a 2 x 3 file of 40 bytes
    // saves back as the same 40 bytes (it once saved 34, three bytes a
    // pixel under a three-channel header).
    for (const Format format : {Format::B8G8R8X8, Format::R8G8B8X8}) {
        Image four = randomImage(2, 3, format);
        ASSERT_TRUE(tolm_internal::saveRawImage(path.c_str(), four));
        std::ifstream file(path, std::ios::binary);
        const std::vector<char> written{std::istreambuf_iterator<char>(file), {}};
        ASSERT_EQ(written.size(), 40u);
        // The header starts with two little-endian 32-bit numbers, 4 channels and 1 byte per
        // channel. With height and width it takes 16 bytes, and 2 * 3 * 4 pixel bytes bring the
        // file to 40.
        EXPECT_EQ(std::vector<char>(written.begin(), written.begin() + 8),
                  (std::vector<char>{4, 0, 0, 0, 1, 0, 0, 0}));
        Image loaded = tolm_internal::loadRawImage(path.c_str());
        EXPECT_EQ(loaded.getFormat(), Format::B8G8R8X8);
        EXPECT_EQ(bytesOf(loaded), bytesOf(four));
        const std::string again = tempPath("raw-again.bin");
        ASSERT_TRUE(tolm_internal::saveRawImage(again.c_str(), loaded));
        std::ifstream reread(again, std::ios::binary);
        EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(reread), {}), written);
        std::remove(again.c_str());
    }

    // Failures are reported, and headers are not trusted.
    EXPECT_FALSE(tolm_internal::saveRawImage("/nonexistent-dir/raw.bin", rgb));
    Image empty;
    EXPECT_FALSE(tolm_internal::saveRawImage(path.c_str(), empty));
    struct Header {
        int32_t c, b, h, w;
    };
    // {1, 1, 40000, 40000} claims 1.6 GB in a 16-byte file: refused before
    // allocating. The last has sides whose byte count would not fit 64 bits.
    const Header bad[] = {{2, 1, 2, 2},         {1, 1, 0, 2},
                          {1, 1, 2, -2},        {1, 2, 65536, 65536},
                          {4, 1, 100, 100},     {1, 1, 40000, 40000},
                          {3, 1, 0x7c7c7c7c, 0x7c7c7c7c}};
    for (const Header& h : bad) {
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before the next line reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&h), sizeof h);
        EXPECT_FALSE(tolm_internal::loadRawImage(path.c_str()).isValid()) << h.c << " " << h.h;
    }
    EXPECT_FALSE(tolm_internal::loadRawImage("/nonexistent-dir/raw.bin").isValid());
    std::remove(path.c_str());
}

TEST(ImageCv, RawMatrixDumps) {
    const std::string path = tempPath("mat.bin");
    cv::Mat big(6, 7, CV_32FC2);
    cv::randu(big, -1, 1);
    cv::Mat roi = big(cv::Rect(1, 1, 3, 4));
    ASSERT_TRUE(tolm_internal::saveRawMat(path.c_str(), roi));
    // Saving replaces the caller's matrix with a continuous one: the region had rows of 24 bytes
    // in steps of 56. That is why the result is compared with a fresh region of big.
    EXPECT_TRUE(roi.isContinuous());
    const cv::Mat back = tolm_internal::loadRawMat(path.c_str());
    ASSERT_EQ(back.type(), CV_32FC2);
    EXPECT_EQ(cv::norm(back, big(cv::Rect(1, 1, 3, 4)), cv::NORM_INF), 0);

    // 500 and 65535 need both bytes, so a wrong element size would show.
    cv::Mat words(2, 3, CV_16UC3, cv::Scalar(1, 500, 65535));
    ASSERT_TRUE(tolm_internal::saveRawMat(path.c_str(), words));
    EXPECT_EQ(cv::norm(tolm_internal::loadRawMat(path.c_str()), words, cv::NORM_INF), 0);

    EXPECT_FALSE(tolm_internal::saveRawMat("/nonexistent-dir/mat.bin", words));
    // Truncated data and unknown element sizes give empty matrices.
    {
        // The braces close the stream, so its data is on file before the load below.
        std::ofstream file(path, std::ios::binary);
        const int32_t header[4] = {1, 1, 1000, 1000};
        file.write(reinterpret_cast<const char*>(header), sizeof header);
        file.write("abc", 3);
    }
    EXPECT_TRUE(tolm_internal::loadRawMat(path.c_str()).empty());
    {
        // 1.9 GB claimed by a 16-byte file: refused before allocating.
        std::ofstream file(path, std::ios::binary);
        // 4 * 4 * 30000 * 4000 is 1,920,000,000, which still fits a signed 32-bit number. An
        // overflow check alone would let it pass, so the claim has to be held against the file's
        // length.
        const int32_t header[4] = {4, 4, 30000, 4000};
        file.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    EXPECT_TRUE(tolm_internal::loadRawMat(path.c_str()).empty());
    {
        std::ofstream file(path, std::ios::binary);
        // The eight data bytes are all there, so only the element size of 8 can be the reason for
        // refusal.
        const int32_t header[4] = {1, 8, 1, 1};
        file.write(reinterpret_cast<const char*>(header), sizeof header);
        file.write("abcdefgh", 8);
    }
    EXPECT_TRUE(tolm_internal::loadRawMat(path.c_str()).empty());
    std::remove(path.c_str());
}

}  // namespace
