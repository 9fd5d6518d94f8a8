/*
 * Checks an image class's resampling, copying, allocation, raw file format, exchange with cv::Mat
 * and buffer reuse. The usual path builds a small image from a literal list, runs one operation
 * and compares shape fields, pixel values and sometimes the data pointer, because keeping or
 * replacing the buffer is part of the behaviour tested. The file tests share a fixture that
 * supplies a path and a header builder; its bytes serve both as the expected output of a save and
 * as input to a load. Refused operations are also checked for leaving the image as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <thread>

#include "FlowTestUtil.h"
#include "OpticalFlow/Image.h"

namespace {

using flowtest::makeImage;
using flowtest::values;

// The expected values fit a source position of (index + 1) / ratio - 1 on both axes. At ratio 0.5,
// columns 0 and 1 read x = 1 and 3, and row 0 reads y = 1, which gives 60 and 80. At ratio 2 the
// columns read -0.5, 0, 0.5 and 1, which gives 1, 1, 2, 3.
TEST(FlowImageResize, FactorResizeSamplesAtShiftedPositions) {
    struct Case {
        const char* name;
        int width, height;
        std::vector<double> input;
        double ratio;
        int expectedWidth, expectedHeight;
        std::vector<double> expected;
    };
    const Case cases[] = {
        // Halving takes columns and rows 1, 3, ... exactly.
        {"half", 4, 2, {10, 20, 30, 40, 50, 60, 70, 80}, 0.5, 2, 1, {60, 80}},
        {"identity", 3, 2, {1, 2, 3, 4, 5, 6}, 1.0, 3, 2, {1, 2, 3, 4, 5, 6}},
        // x = -0.5 truncates to 0 with a zero fraction: the first sample is a.
        {"double", 2, 1, {1, 3}, 2.0, 4, 2, {1, 1, 2, 3, 1, 1, 2, 3}},
        // 3 * 0.7 = 2.1 truncates to 2.
        {"truncatedSize", 3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.7, 2, 2, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image<double> image(c.width, c.height, 1);
        // The copy trusts the table: input must hold exactly width * height numbers, or it would
        // write past the image or leave part of it unset.
        std::copy(c.input.begin(), c.input.end(), image.data);
        ASSERT_TRUE(image.imresize(c.ratio));
        EXPECT_EQ(image.width, c.expectedWidth);
        EXPECT_EQ(image.height, c.expectedHeight);
        // With one channel the element count is just width times height; it has to be updated
        // together with the two sizes.
        EXPECT_EQ(image.elementCount, c.expectedWidth * c.expectedHeight);
        EXPECT_EQ(values(image), c.expected);
    }
}

// A height of 1 * 0.5 truncates to 0, and this still counts as success: the width becomes 2 and
// the image ends up without elements. Refusal is kept for an image that is empty beforehand and
// for a ratio of zero or NaN.
TEST(FlowImageResize, SingleRowHalvesToNoRowsAndEmptyImageRefuses) {
    Image<double> row = makeImage(4, 1, 1, {1, 2, 3, 4});
    ASSERT_TRUE(row.imresize(0.5));
    EXPECT_EQ(row.width, 2);
    EXPECT_EQ(row.height, 0);
    EXPECT_EQ(row.elementCount, 0);
    // An image without elements holds a null pointer, so callers must check the count before
    // reading data.
    EXPECT_EQ(row.data, nullptr);

    Image<double> empty;
    EXPECT_FALSE(empty.imresize(2.0));
    Image<double> some = makeImage(2, 1, 1, {1, 2});
    EXPECT_FALSE(some.imresize(0.0));
    EXPECT_FALSE(some.imresize(std::numeric_limits<double>::quiet_NaN()));
    // Both refused calls must leave the pixels alone, so a caller can go on using the image after
    // a false result.
    EXPECT_EQ(values(some), (std::vector<double>{1, 2}));
}

TEST(FlowImageResize, UnsignedShortTruncatesAfterEveryTerm) {
    // The sample at x = 0.5 adds 0.5 * 1 (truncated to 0), then 0.5 * 2.
    Image<unsigned short> shorts = makeImage<unsigned short>(2, 1, 1, {1, 2});
    ASSERT_TRUE(shorts.imresize(2.0));
    EXPECT_EQ(values(shorts), (std::vector<double>{1, 1, 1, 2, 1, 1, 1, 2}));
    Image<double> doubles = makeImage(2, 1, 1, {1, 2});
    ASSERT_TRUE(doubles.imresize(2.0));
    EXPECT_EQ(values(doubles), (std::vector<double>{1, 1, 1.5, 2, 1, 1, 1.5, 2}));

    // At ratio 1 the positions fall on whole pixels, so each sample is one pixel with weight 1 and
    // truncation has nothing to cut off.
    Image<unsigned short> same = makeImage<unsigned short>(2, 2, 1, {7, 8, 9, 10});
    ASSERT_TRUE(same.imresize(1.0));
    EXPECT_EQ(values(same), (std::vector<double>{7, 8, 9, 10}));
}

TEST(FlowImageBilinear, OutsidePositionsReplicateTheEdge) {
    // Channels are interleaved, and the second is ten times the first, so a sample taken from the
    // wrong channel shows up at once. The top row holds 1, 2, 3 in channel 0, the bottom row 4, 5,
    // 6.
    const Image<double> image = makeImage(3, 2, 2, {1, 10, 2, 20, 3, 30, 4, 40, 5, 50, 6, 60});
    struct Case {
        double x, y;
        double expected0, expected1;
    };
    const Case cases[] = {
        {-5, -5, 1, 10},        // top-left pixel
        {3 + 3, 0.5, 4.5, 45},  // mean of the last column's two pixels
        {-0.5, 0, 1, 10},       // between -1 and 0: index 0, fraction 0
        {0.5, 0.5, 3, 30},      // centre of the first four pixels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        // Cleared for each case because the function adds to what the array holds; a leftover
        // would carry over into the next sample.
        double out[2] = {0, 0};
        ImageProcessing::BilinearInterpolate(image.data, 3, 2, 2, c.x, c.y, out);
        EXPECT_DOUBLE_EQ(out[0], c.expected0);
        EXPECT_DOUBLE_EQ(out[1], c.expected1);
    }
    // The sample accumulates.
    double out[2] = {100, 0};
    // Pixel (0, 0) contributes 1 to the 100 already present. A caller that wants a plain sample
    // has to zero the output first.
    ImageProcessing::BilinearInterpolate(image.data, 3, 2, 2, 0, 0, out);
    EXPECT_EQ(out[0], 101);
}

// Reuse depends on the element count, not on the shape: 2x3 and 3x2 both hold six elements, so the
// target keeps its allocation while its shape, type and channel order come from the source.
TEST(FlowImageCopy, EqualElementCountReusesTheBuffer) {
    Image<double> target = makeImage(2, 3, 1, {1, 2, 3, 4, 5, 6});
    target.channelOrder = 0;
    Image<double> source = makeImage(3, 2, 1, {6, 5, 4, 3, 2, 1});
    source.imageType = 1;
    source.channelOrder = 2;
    const double* buffer = target.data;
    target.copyData(source);
    EXPECT_EQ(target.data, buffer);
    EXPECT_EQ(target.width, 3);
    EXPECT_EQ(target.height, 2);
    EXPECT_EQ(target.imageType, 1);
    EXPECT_EQ(target.channelOrder, 2);
    EXPECT_EQ(values(target), values(source));

    // Going from 6 to 4 * 4 * 2 = 32 elements cannot fit the old allocation, so this assignment
    // takes the path that replaces the buffer.
    Image<double> bigger(4, 4, 2);
    target = bigger;
    EXPECT_EQ(target.elementCount, 32);
    EXPECT_EQ(values(target), values(bigger));
}

// A new allocation is zeroed (2 * 2 * 3 = 12 elements, the old 5 gone), but imageType and
// channelOrder belong to the image rather than to its buffer and survive it. clear() keeps the
// type as well.
TEST(FlowImageAllocate, KeepsTypeAndOrderAndRefusesImpossibleSizes) {
    Image<double> image = makeImage(1, 1, 1, {5});
    image.imageType = 1;
    image.channelOrder = 3;
    image.allocate(2, 2, 3);
    EXPECT_EQ(image.elementCount, 12);
    EXPECT_EQ(values(image), std::vector<double>(12, 0.0));
    EXPECT_EQ(image.imageType, 1);
    EXPECT_EQ(image.channelOrder, 3);
    image.clear();
    EXPECT_EQ(image.data, nullptr);
    EXPECT_EQ(image.imageType, 1);
    EXPECT_THROW(image.allocate(-1, 2, 1), std::invalid_argument);
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits. The product has to be checked in a wider
    // type or before multiplying, or this would pass as an empty image.
    EXPECT_THROW(image.allocate(65536, 65536, 1), std::invalid_argument);
}

// ---- Raw image file ----

class FlowRawFile : public testing::Test {
protected:
    // The tests of this fixture write to this path, some of them more than once. TearDown also
    // runs after a failed ASSERT, so one test's bytes do not reach the next; removing a file that
    // was not created does no harm.
    std::string path_ = flowtest::tempPath("raw.bin");
    void TearDown() override { std::remove(path_.c_str()); }

    // The 29-byte header of a file with the given tag and sizes.
    static std::vector<unsigned char> header(const char* tag, int32_t w, int32_t h, int32_t c,
                                             uint8_t type = 0) {
        // Layout: 16 bytes of tag, three 32-bit sizes at offsets 16, 20 and 24, and the type byte
        // at 28. The zero fill also pads the tag, since the copy below leaves out the terminating
        // NUL. A tag longer than 16 characters would run into the width.
        std::vector<unsigned char> bytes(29, 0);
        std::memcpy(bytes.data(), tag, std::strlen(tag));
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first, so a width of 2 becomes 02 00 00 00. The conversion to unsigned
            // makes the shift well defined for negative sizes: -1 becomes four FF bytes.
            bytes[16 + i] = static_cast<unsigned char>(uint32_t(w) >> (8 * i));
            bytes[20 + i] = static_cast<unsigned char>(uint32_t(h) >> (8 * i));
            bytes[24 + i] = static_cast<unsigned char>(uint32_t(c) >> (8 * i));
        }
        bytes[28] = type;
        return bytes;
    }
};

// The file is compared as raw bytes, so a change in field order, padding or byte order fails here
// even if saving and loading still agree with each other.
TEST_F(FlowRawFile, DoubleImageIsWrittenByteForByte) {
    Image<double> image = makeImage(2, 1, 1, {1.0, -2.5});
    image.imageType = 1;
    ASSERT_TRUE(image.saveImage(path_.c_str()));
    std::vector<unsigned char> expected = header("d", 2, 1, 1, 1);
    const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};    // 1.0
    const unsigned char minus[8] = {0, 0, 0, 0, 0, 0, 0x04, 0xC0};  // -2.5
    expected.insert(expected.end(), one, one + 8);
    expected.insert(expected.end(), minus, minus + 8);
    EXPECT_EQ(flowtest::readBytes(path_), expected);
    // 29 header bytes plus two doubles of 8 bytes.
    EXPECT_EQ(expected.size(), 45u);
}

// The element type selects the tag: "t" here, "d" for double. The two channels of the single pixel
// follow each other, low byte first, so 0x1234 is stored as 34 12.
TEST_F(FlowRawFile, UnsignedShortImageIsWrittenByteForByte) {
    Image<unsigned short> image = makeImage<unsigned short>(1, 1, 2, {0x1234, 65535});
    ASSERT_TRUE(image.saveImage(path_.c_str()));
    std::vector<unsigned char> expected = header("t", 1, 1, 2);
    expected.insert(expected.end(), {0x34, 0x12, 0xFF, 0xFF});
    EXPECT_EQ(flowtest::readBytes(path_), expected);
}

// Loading follows the same reuse rule as copying. The file holds 3 * 2 * 2 = 12 elements: an image
// that already has 12 keeps its buffer, while the 5x5 one with 25 elements must change both shape
// and allocation.
TEST_F(FlowRawFile, RoundTripReusesOrReallocatesTheBuffer) {
    Image<double> saved = makeImage(3, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    saved.imageType = 2;
    ASSERT_TRUE(saved.saveImage(path_.c_str()));

    Image<double> sameShape(3, 2, 2);
    sameShape.channelOrder = 5;
    const double* buffer = sameShape.data;
    ASSERT_TRUE(sameShape.loadImage(path_.c_str()));
    EXPECT_EQ(sameShape.data, buffer);
    EXPECT_EQ(values(sameShape), values(saved));
    EXPECT_EQ(sameShape.imageType, 2);
    EXPECT_EQ(sameShape.channelOrder, 5);  // not stored in the file

    Image<double> otherShape(5, 5, 1);
    ASSERT_TRUE(otherShape.loadImage(path_.c_str()));
    EXPECT_EQ(otherShape.width, 3);
    EXPECT_EQ(otherShape.channels, 2);
    EXPECT_EQ(values(otherShape), values(saved));
}

TEST_F(FlowRawFile, UpperCaseTagIsAcceptedOtherTypeIsRefused) {
    std::vector<unsigned char> bytes = header("D", 1, 1, 1);
    const unsigned char half[8] = {0, 0, 0, 0, 0, 0, 0xE0, 0x3F};  // 0.5
    bytes.insert(bytes.end(), half, half + 8);
    flowtest::writeBytes(path_, bytes);
    Image<double> image;
    ASSERT_TRUE(image.loadImage(path_.c_str()));
    EXPECT_EQ(values(image), std::vector<double>{0.5});

    Image<unsigned short> shorts = makeImage<unsigned short>(1, 1, 1, {9});
    // Overwrites the file from the first half with one tagged for unsigned short, which an image
    // of doubles must refuse.
    ASSERT_TRUE(shorts.saveImage(path_.c_str()));
    Image<double> kept = makeImage(2, 1, 1, {3, 4});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(kept.loadImage(path_.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "The type of the image is different from the type of the object!\n");
    // The mismatch has to be noticed before any field or pixel is changed.
    EXPECT_EQ(values(kept), (std::vector<double>{3, 4}));
}

// Each case damages the header or the length in one way. The loader must return false and leave a
// usable image behind, so it has to validate before it assigns sizes or replaces the buffer.
TEST_F(FlowRawFile, HostileHeadersAreRefusedWithTheImageUnchanged) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> shortBlock = header("d", 2, 2, 1);
    // The header promises 2 * 2 * 1 = 4 doubles, but only three follow.
    shortBlock.resize(shortBlock.size() + 3 * 8);  // one element missing
    std::vector<unsigned char> truncatedHeader = header("d", 1, 1, 1);
    // Twenty bytes end right after the width, so height, channels and type are absent.
    truncatedHeader.resize(20);
    std::vector<unsigned char> longTag = header("", 1, 1, 1);
    std::memset(longTag.data(), 'd', 16);  // no terminating NUL inside the tag
    // Adds the one double that a 1x1x1 image needs, so that the tag is the only thing wrong with
    // this file.
    longTag.resize(longTag.size() + 8);
    // The size cases: 65536 * 65536 * 2 is 2^33; with one channel the product is 2^32 and wraps to
    // 0; 20000 * 20000 gives 400 million elements, which fits an int but means 3.2 billion bytes
    // of doubles.
    const Case cases[] = {
        {"negativeWidth", header("d", -1, 2, 1)},
        {"negativeChannels", header("d", 2, 2, -3)},
        {"productOverflows32Bits", header("d", 65536, 65536, 2)},
        {"productWrapsToSmall", header("d", 65536, 65536, 1)},
        {"beyondPayloadCap", header("d", 20000, 20000, 1)},
        {"pixelBlockShorterThanHeader", shortBlock},
        {"truncatedHeader", truncatedHeader},
        {"truncatedTag", std::vector<unsigned char>{'d', 0, 0}},
        {"unterminatedTag", longTag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flowtest::writeBytes(path_, c.bytes);
        Image<double> image = makeImage(2, 1, 1, {7, 8});
        image.imageType = 1;
        // Messages are swallowed, not compared. The capture must be ended in the same pass of the
        // loop, because googletest allows one stdout capture at a time.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(image.loadImage(path_.c_str()));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(image.width, 2);
        EXPECT_EQ(image.height, 1);
        EXPECT_EQ(image.imageType, 1);
        EXPECT_EQ(values(image), (std::vector<double>{7, 8}));
    }
}

// An image without elements is a valid file of just the header. Loading it succeeds and takes away
// the pixel the target had, unlike resizing, which refuses an empty image.
TEST_F(FlowRawFile, EmptyImageRoundTrips) {
    Image<double> empty;
    ASSERT_TRUE(empty.saveImage(path_.c_str()));
    EXPECT_EQ(flowtest::readBytes(path_).size(), 29u);
    Image<double> loaded = makeImage(1, 1, 1, {1});
    ASSERT_TRUE(loaded.loadImage(path_.c_str()));
    EXPECT_EQ(loaded.elementCount, 0);
    EXPECT_EQ(loaded.data, nullptr);
}

// Failures come back as false rather than as exceptions: a directory that does not exist, a file
// that does not exist, a null path and a device that takes no data.
TEST_F(FlowRawFile, OpenAndWriteFailuresAreReported) {
    Image<double> image = makeImage(1, 1, 1, {1});
    EXPECT_FALSE(image.saveImage((testing::TempDir() + "no/such/dir/x.bin").c_str()));
    EXPECT_FALSE(image.loadImage((testing::TempDir() + "no/such/file.bin").c_str()));
    EXPECT_FALSE(image.saveImage(static_cast<const char*>(nullptr)));
    // The device accepts the open and refuses every write.
    std::ofstream full("/dev/full", std::ios::binary);
    // Systems without this device skip the check.
    if (full.is_open()) {
        // Half a megabyte of pixels (256 * 256 * 8 bytes), more than a stream buffer usually
        // holds, so the data really reaches the device.
        Image<double> large(256, 256, 1);
        EXPECT_FALSE(large.saveImage("/dev/full"));
    }
}

// ---- Matrix bridge ----

TEST(FlowImageMatrix, FromCvMatScalesBytesAndRefusesOtherTypes) {
    // cv::Mat takes rows before columns, so this is width 3 and height 2. Bytes are divided by
    // 255: 255 becomes 1.0 and 51 becomes 0.2.
    cv::Mat bytes(2, 3, CV_8UC3, cv::Scalar(255, 0, 51));
    double* data = nullptr;
    int width = 0, height = 0, channels = 0;
    ASSERT_TRUE(ImageIO::fromCvMat(bytes, data, width, height, channels));
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 2);
    EXPECT_EQ(channels, 3);
    EXPECT_EQ(data[0], 1.0);
    EXPECT_EQ(data[1], 0.0);
    EXPECT_EQ(data[2], 51 / 255.0);
    // The array is handed over to the caller, who frees it with delete[].
    delete[] data;

    // A region of a larger matrix is read with the parent's row stride.
    cv::Mat big(4, 4, CV_64FC1);
    for (int i = 0; i < 16; ++i) big.at<double>(i / 4, i % 4) = i;
    // The region starts at row 1, column 1, so its rows are 5, 6 and 9, 10. Reading the matrix as
    // one continuous block would yield 5, 6, 7, 8.
    cv::Mat region = big(cv::Rect(1, 1, 2, 2));
    ASSERT_TRUE(ImageIO::fromCvMat(region, data, width, height, channels));
    EXPECT_EQ(std::vector<double>(data, data + 4), (std::vector<double>{5, 6, 9, 10}));
    delete[] data;

    for (int type : {CV_8UC2, CV_32FC1, CV_64FC4, CV_16UC1}) {
        // Reset so that the check below can show that a refusal allocates nothing.
        data = nullptr;
        EXPECT_FALSE(ImageIO::fromCvMat(cv::Mat(2, 2, type, cv::Scalar::all(1)), data, width,
                                        height, channels))
            << type;
        EXPECT_EQ(data, nullptr);
    }
    EXPECT_FALSE(ImageIO::fromCvMat(cv::Mat(), data, width, height, channels));
}

// Plain images keep their values as floats; the two scaling modes produce bytes. The channel count
// carries over in both cases.
TEST(FlowImageMatrix, ToCvMatTypeFollowsTheConversion) {
    struct Case {
        const char* name;
        int channels;
        int type;
        int expectedMatType;
    };
    const Case cases[] = {
        {"plainGreyIsFloat", 1, ImageIO::Plain, CV_32FC1},
        {"plainColourIsFloat", 3, ImageIO::Plain, CV_32FC3},
        {"scaledGreyIsBytes", 1, ImageIO::SignedScaled, CV_8UC1},
        {"stretchedColourIsBytes", 3, ImageIO::RangeStretched, CV_8UC3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image<double> image(2, 1, c.channels);
        image.imageType = static_cast<uint8_t>(c.type);
        EXPECT_EQ(image.toCvMat().type(), c.expectedMatType);
    }
    // Unsigned short images become bytes although no type is set here. Values are clamped: 300
    // gives 255, where a bare cast to a byte would give 44.
    Image<unsigned short> shorts = makeImage<unsigned short>(3, 1, 1, {0, 200, 300});
    cv::Mat bytes = shorts.toCvMat();
    ASSERT_EQ(bytes.type(), CV_8UC1);
    EXPECT_EQ(bytes.at<uchar>(0, 2), 255);  // min(v, 255)
}

// Scaled results are truncated, not rounded. In the signed mode 0 lands on 127.5 and becomes 127,
// and 1 gives 0.75 * 255 = 191.25, so 191. In the stretched mode the smallest value maps to 0 and
// the largest to 255, so 2 in the range 1 to 3 also becomes 127.
TEST(FlowImageMatrix, ToCvMatConvertsValues) {
    Image<double> signedImage = makeImage(4, 1, 1, {-2, 0, 1, 2});
    signedImage.imageType = ImageIO::SignedScaled;
    cv::Mat scaled = signedImage.toCvMat();
    // s = 4: trunc((v / 4 + 0.5) * 255).
    EXPECT_EQ(scaled.at<uchar>(0, 0), 0);
    EXPECT_EQ(scaled.at<uchar>(0, 1), 127);
    EXPECT_EQ(scaled.at<uchar>(0, 2), 191);
    EXPECT_EQ(scaled.at<uchar>(0, 3), 255);

    Image<double> range = makeImage(3, 1, 1, {1, 2, 3});
    range.imageType = ImageIO::RangeStretched;
    cv::Mat stretched = range.toCvMat();
    EXPECT_EQ(stretched.at<uchar>(0, 1), 127);
    EXPECT_EQ(stretched.at<uchar>(0, 2), 255);

    // Images without any spread would make the scale a division by zero. The signed mode then
    // yields its midpoint 127 and the stretched mode 0.
    Image<double> zeros(2, 1, 1);
    zeros.imageType = ImageIO::SignedScaled;
    EXPECT_EQ(zeros.toCvMat().at<uchar>(0, 0), 127);
    Image<double> constant = makeImage(2, 1, 1, {4, 4});
    constant.imageType = ImageIO::RangeStretched;
    EXPECT_EQ(constant.toCvMat().at<uchar>(0, 1), 0);

    Image<double> plain = makeImage(2, 2, 1, {0.1, -3, 7, 1e-40});
    cv::Mat floats = plain.toCvMat();
    ASSERT_EQ(floats.rows, 2);
    ASSERT_EQ(floats.cols, 2);
    EXPECT_EQ(floats.at<float>(0, 0), 0.1f);
    // Elements run row by row, so the third number of the list is row 1, column 0; plain mode does
    // not scale it.
    EXPECT_EQ(floats.at<float>(1, 0), 7.0f);
}

TEST(FlowImageMatrix, ToCvMatThrowsForUnsupportedImages) {
    // Checks the exception type and its text together; callers may rely on both. An exception of
    // another type would leave the lambda and fail the test.
    auto expectThrow = [](const Image<double>& image) {
        try {
            image.toCvMat();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "toCvMat err");
        }
    };
    expectThrow(Image<double>());
    expectThrow(Image<double>(2, 2, 2));
    expectThrow(Image<double>(2, 2, 4));
    // Size and channel count are acceptable here, which leaves the type as the reason for the
    // refusal.
    Image<double> unknownType(2, 2, 1);
    unknownType.imageType = 7;
    expectThrow(unknownType);
}

}  // namespace

namespace {

// Exercises the cache behind image buffers. The count given to release must be the one the buffer
// was acquired with, since a later request is matched by that size.
TEST(FlowImageBuffers, ReleasedBuffersAreReusedBySizeWithinBounds) {
    double* first = ImageBuffers::acquire<double>(1000);
    ImageBuffers::release(first, 1000);
    double* again = ImageBuffers::acquire<double>(1000);
    EXPECT_EQ(again, first);  // the same size comes back from the cache
    double* other = ImageBuffers::acquire<double>(999);
    EXPECT_NE(other, again);
    ImageBuffers::release(other, 999);
    ImageBuffers::release(again, 1000);
    // Zero elements yield a null pointer, and releasing null is accepted, so empty images need no
    // special handling.
    EXPECT_EQ(ImageBuffers::acquire<double>(0), nullptr);
    ImageBuffers::release<double>(nullptr, 5);

    // Arrays made with new[] (as fromCvMat makes them) and arrays released
    // on another thread are taken as well; a buffer beyond the byte bound
    // is freed at once.
    Image<double> adopted;
    adopted.data = new double[6]();
    adopted.width = 3, adopted.height = 2, adopted.channels = 1;
    // The fields are set by hand, so the element count must be derived from them (3 * 2 * 1 = 6)
    // before the image gives the array up at the end of the test.
    adopted.computeDimension();
    std::thread([] {
        double* data = ImageBuffers::acquire<double>(64);
        ImageBuffers::release(data, 64);
    }).join();
    // One element more than the bound allows. Ownership passes to release, so the test must not
    // delete the array itself.
    const size_t huge = ImageBuffers::kMaxBytes / sizeof(double) + 1;
    ImageBuffers::release(new double[huge], huge);
}

}  // namespace
