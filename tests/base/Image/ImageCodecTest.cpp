/*
 * Encodes and decodes images through the library's memory and file interfaces and compares pixels,
 * formats, error codes and log lines with what is expected. Most tests pass an image through
 * encode() into an in-memory archive and back through decode(), with OpenCV's decoders as a second
 * opinion on the same bytes. Refusal tests check that a failed load leaves its target unchanged.
 * The last part builds headers by hand that claim huge sizes or awkward TIFF layouts, which must
 * be turned down before the codec decodes them.
 */
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <tolm/Image.h>

#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>

#include "Image/ImageCodec.h"
#include "Image/ImageCv.h"
#include "base/Image/ImageTestUtil.h"
#include "base/Image/TiffTestUtil.h"

using tolm::Format;
using tolm::Image;
using namespace image_test;

namespace {

// Collects what saveToMemory writes and records how it was called. Setting refuse makes each write
// fail, which stands for an archive that can't take the data.
struct VectorArchive : tolm::IArchive {
    std::vector<uint8_t> bytes;
    size_t hint = 0;
    int writes = 0;
    bool refuse = false;
    bool write(const void* data, size_t size) override {
        // Counted before the refusal, so failed attempts show up as well.
        ++writes;
        if (refuse) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return true;
    }
    bool read(void*, size_t) override { return false; }
    void setSizeHint(size_t size) override { hint = size; }
};

// Saves and also checks the contract with the archive: the size hint equals the number of bytes
// delivered, and they arrive in a single write. Use it just for saves that should succeed.
std::vector<uint8_t> encode(const Image& image, Image::Type type,
                            Image::ImageCompression level = Image::NoCompression) {
    VectorArchive archive;
    EXPECT_EQ(image.saveToMemory(type, &archive, level), Image::Ok);
    EXPECT_EQ(archive.hint, archive.bytes.size());
    EXPECT_EQ(archive.writes, 1);
    return archive.bytes;
}

// The type is not passed, so each call also depends on the type being recognised from the bytes.
Image decode(const std::vector<uint8_t>& bytes) {
    Image image;
    EXPECT_EQ(image.loadFromMemory(bytes.data(), uint32_t(bytes.size())), Image::Ok);
    return image;
}

// OpenCV's own decoder, as an independent reference, with its B-first pixels
// turned R-first.
cv::Mat referenceDecode(const std::vector<uint8_t>& bytes) {
    cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    if (decoded.channels() == 3) cv::cvtColor(decoded, decoded, cv::COLOR_BGR2RGB);
    if (decoded.channels() == 4) cv::cvtColor(decoded, decoded, cv::COLOR_BGRA2RGBA);
    return decoded;
}

cv::Mat view(const Image& image) { return tolm_internal::convert::toCV::image(image); }

std::string tempPath(const std::string& name) {
    return std::string(KORVANE_BINARY_DIR) + "/image_codec_" + name;
}

// An 8-bit alpha channel that is not fully opaque, so codecs keep it.
Image randomAlphaImage(int width, int height) {
    Image image = randomImage(width, height, Format::R8G8B8X8);
    // Byte 3 is the fourth channel of pixel (0, 0). One value below 255 is enough to make the
    // channel count as real alpha.
    static_cast<uint8_t*>(image.getData())[3] = 17;
    return image;
}

TEST(ImageCodec, GuessType) {
    const Image rgb = randomImage(6, 4, Format::R8G8B8);
    struct Case {
        std::vector<uint8_t> bytes;
        Image::Type expected;
    };
    // A binary greymap and a text bitmap. Both belong to the anymap family and are expected to be
    // reported as PPM, just like a colour pixmap.
    const std::string pgm = "P5\n2 2\n255\nabcd", pbm = "P1\n2 2\n1 0\n0 1\n";
    const Case cases[] = {
        {encode(rgb, Image::PNG), Image::PNG},
        {encode(rgb, Image::JPG), Image::JPG},
        {encode(rgb, Image::BMP), Image::BMP},
        {encode(rgb, Image::TIFF), Image::TIFF},
        {encode(rgb, Image::PPM), Image::PPM},
        {std::vector<uint8_t>(pgm.begin(), pgm.end()), Image::PPM},
        {std::vector<uint8_t>(pbm.begin(), pbm.end()), Image::PPM},
        {randomBytes(64, 3), Image::Unknown},
    };
    for (const Case& c : cases) {
        // Starting from BMP shows that Unknown was really written by the call and not left over.
        Image::Type type = Image::BMP;
        // Bytes of no known type still return Ok. A caller has to look at the type, not just at
        // the error code.
        EXPECT_EQ(Image::guessTypeFromMemory(c.bytes.data(), uint32_t(c.bytes.size()), type),
                  Image::Ok);
        EXPECT_EQ(type, c.expected);
    }
    // GIF is not among the enabled codecs.
    const char gif[] = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
    // Reset to BMP for the same reason: the loop's variable is gone and Unknown must come from
    // this call.
    Image::Type type = Image::BMP;
    EXPECT_EQ(Image::guessTypeFromMemory(gif, sizeof gif, type), Image::Ok);
    EXPECT_EQ(type, Image::Unknown);
    LogCapture log;
    EXPECT_EQ(Image::guessTypeFromMemory(nullptr, 4, type), Image::InvalidDataPtr);
    EXPECT_TRUE(log.contains("[Image] Passed data is nullptr"));
}

TEST(ImageCodec, LosslessRoundTrips) {
    // One save and load. The loaded format may differ from the saved one: IR_X8X8X8 has the same
    // three-byte layout as R8G8B8 and comes back as that.
    struct Case {
        Image::Type type;
        Format format;
        Format loaded;  // Unknown: the codec cannot write the format
    };
    const Case cases[] = {
        {Image::BMP, Format::R8G8B8, Format::R8G8B8},
        {Image::BMP, Format::R8, Format::R8},
        {Image::BMP, Format::R8G8B8X8, Format::R8G8B8X8},
        {Image::BMP, Format::R16, Format::Unknown},
        {Image::PNG, Format::R8G8B8, Format::R8G8B8},
        {Image::PNG, Format::IR_X8X8X8, Format::R8G8B8},
        {Image::PNG, Format::R8, Format::R8},
        {Image::PNG, Format::R8G8B8X8, Format::R8G8B8X8},
        {Image::PNG, Format::R16, Format::R16},
        {Image::PPM, Format::R8G8B8, Format::R8G8B8},
        {Image::PPM, Format::R8, Format::R8},
        {Image::PPM, Format::R16, Format::R16},
        {Image::PPM, Format::R8G8B8X8, Format::Unknown},
        {Image::TIFF, Format::R8G8B8, Format::R8G8B8},
        {Image::TIFF, Format::R8, Format::R8},
        {Image::TIFF, Format::R8G8B8X8, Format::R8G8B8X8},
        {Image::TIFF, Format::R16, Format::R16},
        {Image::JPG, Format::R8G8B8X8, Format::Unknown},
        {Image::JPG, Format::R16, Format::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << " " << int(c.format));
        const Image image =
            c.format == Format::R8G8B8X8 ? randomAlphaImage(7, 5) : randomImage(7, 5, c.format);
        // Uses its own archive instead of encode(), which would report the saves that are meant to
        // fail.
        VectorArchive archive;
        LogCapture log;
        const auto saved = image.saveToMemory(c.type, &archive, Image::NoCompression);
        if (c.loaded == Format::Unknown) {
            EXPECT_EQ(saved, Image::InvalidBitmap);
            EXPECT_TRUE(log.contains(
                "[Image] Failed to save: cant save given image into chosen file format"));
            EXPECT_TRUE(log.contains("[Image] Converted bitmap is NULL"));
            // A format the codec can't write is detected before the archive is touched, so no
            // partial data reaches it.
            EXPECT_EQ(archive.writes, 0);
            continue;
        }
        ASSERT_EQ(saved, Image::Ok);
        const Image back = decode(archive.bytes);
        ASSERT_EQ(back.getFormat(), c.loaded);
        // Compares raw bytes even where the format changed, which works because the layouts are
        // the same.
        EXPECT_EQ(bytesOf(back), bytesOf(image));
        // OpenCV reads the same pixels from the same bytes (it has no TIFF
        // alpha or 16-bit anymap path worth relying on here).
        if (c.type != Image::TIFF && !(c.type == Image::BMP && c.format == Format::R8G8B8X8)) {
            // A round trip alone would pass if saving and loading made the same mistake twice. A
            // foreign decoder catches that, and lossless codecs allow no difference at all.
            const cv::Mat reference = referenceDecode(archive.bytes);
            ASSERT_FALSE(reference.empty());
            EXPECT_EQ(cv::norm(reference, view(back), cv::NORM_INF), 0);
        }
    }
}

TEST(ImageCodec, ByteOrderOfBlueFirstImages) {
    // B8G8R8 bytes are handed over unchanged: the codec reads byte 0 as red.
    const Image bgr = randomImage(5, 3, Format::B8G8R8);
    const auto png = encode(bgr, Image::PNG);
    const Image back = decode(png);
    EXPECT_EQ(back.getFormat(), Format::R8G8B8);
    EXPECT_EQ(bytesOf(back), bytesOf(bgr));
    const cv::Mat opencv = cv::imdecode(png, cv::IMREAD_COLOR);  // B-first
    // OpenCV returns blue first, so its channel 2 is what the file calls red. It equals byte 0 of
    // the B8G8R8 source, which held blue.
    EXPECT_EQ(opencv.at<cv::Vec3b>(0, 0)[2], pixel(bgr, 0, 0)[0]);

    // Asking for B8G8R8 on load swaps red and blue.
    const Image rgb = randomImage(5, 3, Format::R8G8B8);
    const auto bytes = encode(rgb, Image::BMP);
    Image swapped;
    ASSERT_EQ(swapped.loadFromMemory(bytes.data(), uint32_t(bytes.size()), Format::B8G8R8),
              Image::Ok);
    EXPECT_EQ(swapped.getFormat(), Format::B8G8R8);
    // The last pixel of the 5 x 3 picture, so that a wrong row pitch or row order shows up too.
    const uint8_t* s = pixel(rgb, 4, 2);
    const uint8_t* d = pixel(swapped, 4, 2);
    EXPECT_TRUE(d[0] == s[2] && d[1] == s[1] && d[2] == s[0]);

    VectorArchive archive;
    // Passing a Format picks the overload that converts before encoding. The result has to match
    // an explicit conversion of the whole 5 x 3 rectangle, byte for byte.
    ASSERT_EQ(rgb.saveToMemory(Image::PNG, &archive, Format::R8), Image::Ok);
    const Image grey = decode(archive.bytes);
    EXPECT_EQ(grey.getFormat(), Format::R8);
    Image expected;
    ASSERT_EQ(rgb.convert(expected, 0, 0, 5, 3, Format::R8), Image::Ok);
    EXPECT_EQ(bytesOf(grey), bytesOf(expected));
}

TEST(ImageCodec, JpegLevels) {
    // A smooth picture, so that quality shows in the size.
    Image image(64, 48, Format::R8G8B8);
    auto* p = static_cast<uint8_t*>(image.getData());
    // Red climbs from 0 to 252 along a row, green from 0 to 235 down the rows, and blue steps by 7
    // and wraps at 256.
    for (int i = 0; i < 64 * 48; ++i) {
        p[3 * i] = uint8_t(i % 64 * 4);
        p[3 * i + 1] = uint8_t(i / 64 * 5);
        p[3 * i + 2] = uint8_t((i * 7) % 256);
    }
    // The largest size_t lets the first level pass. From then on each level must give a strictly
    // smaller file than the one before it.
    size_t previous = SIZE_MAX;
    for (auto level : {Image::NoCompression, Image::SmallCompression, Image::MediumCompression,
                       Image::HighCompression, Image::BestCompression}) {
        const auto bytes = encode(image, Image::JPG, level);
        EXPECT_LT(bytes.size(), previous) << level;
        previous = bytes.size();
        // Our decoder and OpenCV's agree on the decoded pixels.
        const Image back = decode(bytes);
        ASSERT_EQ(back.getFormat(), Format::R8G8B8);
        // JPEG decoders may round differently, so a difference of up to 2 per channel is accepted
        // here, unlike the exact match required of lossless codecs.
        EXPECT_LE(cv::norm(referenceDecode(bytes), view(back), cv::NORM_INF), 2);
    }
    LogCapture log;
    // A level outside the enumeration doesn't fail the save. It is logged and treated as
    // NoCompression, which gives identical bytes.
    EXPECT_EQ(encode(image, Image::JPG, Image::ImageCompression(7)),
              encode(image, Image::JPG, Image::NoCompression));
    EXPECT_TRUE(
        log.contains("[Image] Unsupported additional flag. See tolm::Image::ImageCompression"));
    // The capture accumulates, so it is emptied to keep the JPEG message from satisfying the PNG
    // check.
    log.clear();
    EXPECT_EQ(encode(image, Image::PNG, Image::ImageCompression(9)),
              encode(image, Image::PNG, Image::NoCompression));
    EXPECT_TRUE(log.contains("[Image] Unsupported additional flag."));
    // PNG keeps the pixels at each level, so a level affects the size and not the picture.
    EXPECT_LT(encode(image, Image::PNG, Image::BestCompression).size(),
              encode(image, Image::PNG, Image::NoCompression).size());
    // TIFF is always uncompressed; BMP takes no level but saves.
    EXPECT_EQ(encode(image, Image::TIFF, Image::BestCompression),
              encode(image, Image::TIFF, Image::NoCompression));
    log.clear();
    // A level passed for BMP draws a warning, yet the file is written and can be read back.
    EXPECT_EQ(decode(encode(image, Image::BMP, Image::MediumCompression)).getWidth(), 64);
    EXPECT_TRUE(
        log.contains("[Image] Unsupported additional flag. Image extension should be png "
                     "or jpg. See tolm::Image::ImageCompression"));
    log.clear();
    encode(image, Image::PPM, Image::BestCompression);
    // PPM ignores the level silently, in contrast to BMP. Any logged line would fail this check.
    EXPECT_EQ(log.count(), 0u);
}

TEST(ImageCodec, SaveToMemoryRefusals) {
    const Image image = randomImage(4, 4, Format::R8G8B8);
    // One refused save. Each row has one thing wrong with it, so the expected error can't come
    // from another check.
    struct Case {
        const Image* image;
        Image::Type type;
        bool archive;
        Image::Error expected;
        const char* message;
    };
    const Image empty;
    // NV21 is a valid image format, but it has no bitmap counterpart, so the save fails at the
    // conversion for the codec.
    const Image nv = randomImage(4, 4, Format::NV21);
    // Labelled as GPU memory and refused for that label before a pixel is read.
    alignas(128) static uint8_t device[64];
    const Image gpu(4, 4, Format::R8, device, false, Image::MemoryGPU);
    // Unknown and the out-of-range type 9 share the error InvalidType and differ in the message,
    // as they are caught in different steps.
    const Case cases[] = {
        {&image, Image::PNG, false, Image::InvalidArchive, "[Image] Input archive is nullptr"},
        {&empty, Image::PNG, true, Image::InvalidImage, "[Image] Invalid image"},
        {&gpu, Image::PNG, true, Image::InvalidMemoryResidence,
         "[Image] Function Image::saveToMemory(...) is not supported for image with memory "
         "residence 1. If needed, transfer to CPU first!"},
        {&image, Image::Unknown, true, Image::InvalidType, "[Image] Unsupported image type."},
        {&image, Image::Type(9), true, Image::InvalidType,
         "[Image] Failed to convert tolm type to fi type"},
        {&nv, Image::JPG, true, Image::InvalidBitmap,
         "[Image] Failed to convert tolm Image to freeimage bitmap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        VectorArchive archive;
        EXPECT_EQ(c.image->saveToMemory(c.type, c.archive ? &archive : nullptr), c.expected);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
    LogCapture log;
    VectorArchive refusing;
    refusing.refuse = true;
    EXPECT_EQ(image.saveToMemory(Image::PNG, &refusing), Image::InvalidArchive);
    // The hint is given before the write, so an archive may receive a size and still end up with
    // no data.
    EXPECT_GT(refusing.hint, 0u);
    EXPECT_TRUE(log.contains("[Image] Failed to write into archive"));
}

// The Format overloads convert first, so the conversion's refusals decide,
// even when the image is already in the requested format.
TEST(ImageCodec, FormatOverloadsConvertBeforeSaving) {
    alignas(128) static uint8_t device[64];
    const Image gpu(4, 4, Format::R8G8B8, device, false, Image::MemoryGPU);
    // Its own format is Unknown, so asking for Unknown requests no change. The conversion still
    // runs and fails on the width of zero.
    const Image empty;
    const std::string path = tempPath("format_overload.png");
    const struct {
        const char* name;
        const Image* image;
        Format format;
        Image::Error expected;
        const char* message;
    } cases[] = {
        {"device image, same format", &gpu, Format::R8G8B8, Image::InvalidConversion,
         "[Image] Invalid conversion from memory residence 1 to target device 0"},
        {"device image, other format", &gpu, Format::R8, Image::InvalidConversion,
         "[Image] Invalid conversion from memory residence 1 to target device 0"},
        {"empty image, its own format", &empty, Format::Unknown, Image::InvalidWidth, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        VectorArchive archive;
        EXPECT_EQ(c.image->saveToMemory(Image::PNG, &archive, c.format), c.expected);
        // The file variant must report the same error as the memory variant, since both stop at
        // the conversion.
        EXPECT_EQ(c.image->save(path.c_str(), c.format), c.expected);
        EXPECT_TRUE(archive.bytes.empty());
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.all();
            // Two calls and two lines: the failure is not logged a second time by the save around
            // the conversion.
            EXPECT_EQ(log.count(), 2u) << log.all();  // one line per call
        }
    }
    // Does nothing when the refused saves left no file, and tidies up if one was created after
    // all.
    std::remove(path.c_str());
}

// The codec is picked from the file extension, for saving and loading alike.
TEST(ImageCodec, Files) {
    const Image image = randomImage(9, 6, Format::R8G8B8);
    for (const char* extension : {".png", ".bmp", ".ppm", ".tif", ".pgm"}) {
        SCOPED_TRACE(extension);
        const std::string path = tempPath(std::string("file") + extension);
        // A .pgm file holds greyscale, so this extension gets an R8 source while the others share
        // the colour image.
        const bool grey = std::string(extension) == ".pgm";
        const Image source = grey ? randomImage(9, 6, Format::R8) : image;
        ASSERT_EQ(source.save(path.c_str()), Image::Ok);
        Image back;
        ASSERT_EQ(back.load(path.c_str()), Image::Ok);
        EXPECT_EQ(bytesOf(back), bytesOf(source));
        if (std::string(extension) != ".tif") {
            const cv::Mat reference = cv::imread(path, cv::IMREAD_UNCHANGED);
            cv::Mat rgb = reference;
            // OpenCV reads colour blue first and needs reordering before the comparison. A single
            // grey channel has no order to fix.
            if (!grey) cv::cvtColor(reference, rgb, cv::COLOR_BGR2RGB);
            EXPECT_EQ(cv::norm(rgb, view(back), cv::NORM_INF), 0);
        }
        std::remove(path.c_str());
    }
    const std::string jpg = tempPath("file.jpg");
    ASSERT_EQ(image.save(jpg.c_str(), Format::B8G8R8), Image::Ok);
    Image plain, swapped;
    // JPEG loses detail, so the two loads are compared with each other and not with the source
    // image.
    ASSERT_EQ(plain.load(jpg.c_str()), Image::Ok);
    ASSERT_EQ(swapped.load(jpg.c_str(), Format::B8G8R8), Image::Ok);
    EXPECT_EQ(swapped.getFormat(), Format::B8G8R8);
    cv::Mat expected;
    cv::cvtColor(view(plain), expected, cv::COLOR_RGB2BGR);
    EXPECT_EQ(cv::norm(view(swapped), expected, cv::NORM_INF), 0);
    // OpenCV's blue-first matrix has the layout of the B8G8R8 load and can be compared without
    // reordering.
    EXPECT_EQ(cv::norm(cv::imread(jpg), view(swapped), cv::NORM_INF), 0);
    std::remove(jpg.c_str());
}

// Covers refusals for paths, and through the paired faults also the order in which the checks are
// made.
TEST(ImageCodec, FileRefusals) {
    const Image image = randomImage(4, 4, Format::R8G8B8);
    LogCapture log;
    const std::string unknown = tempPath("file.xyz");
    EXPECT_EQ(image.save(unknown.c_str()), Image::InvalidType);
    EXPECT_TRUE(log.contains("[Image] Failed to deduce file format from path: " + unknown));
    // Both the image and the path are bad here. InvalidImage shows that the image is checked
    // first.
    EXPECT_EQ(Image().save(nullptr), Image::InvalidImage);
    EXPECT_EQ(image.save(nullptr), Image::InvalidPath);
    EXPECT_TRUE(log.contains("[Image] Failed to save to path, because its nullptr"));
    // A valid image and a known extension, so the failure comes from writing the file.
    EXPECT_EQ(image.save("/nonexistent-dir/x.png"), Image::FailedToSave);
    EXPECT_TRUE(log.contains("[Image] Failed to save for some reason"));

    Image target = randomImage(2, 2, Format::R8);
    const auto before = bytesOf(target);
    EXPECT_EQ(target.load(nullptr), Image::InvalidPath);
    EXPECT_TRUE(log.contains("[Image] Failed to load image: path is nullptr"));
    EXPECT_EQ(target.load("/nonexistent-dir/missing.png"), Image::FailedToLoad);
    EXPECT_TRUE(log.contains("[Image] Failed to load image from /nonexistent-dir/missing.png."));
    // Neither missing file exists, but an unknown extension is reported as InvalidType and a known
    // one as FailedToLoad.
    EXPECT_EQ(target.load("/nonexistent-dir/missing.xyz"), Image::InvalidType);
    EXPECT_TRUE(log.contains(
        "[Image] Failed to load image from /nonexistent-dir/missing.xyz. Unknown type"));
    // None of the failed loads may alter the target, so a caller keeps the old picture after an
    // error.
    EXPECT_EQ(bytesOf(target), before);

    alignas(128) static uint8_t device[64];
    Image gpu(4, 4, Format::R8, device, false, Image::MemoryGPU);
    // The target's residence is checked before the file is opened; otherwise the missing file
    // would give FailedToLoad.
    EXPECT_EQ(gpu.load("/nonexistent-dir/missing.png"), Image::InvalidMemoryResidence);
    EXPECT_TRUE(log.contains(
        "[Image] Function Image::load(...) is not supported for image with memory residence 1."));
    // On saving, too, the residence comes before the extension, which by itself would give
    // InvalidType.
    EXPECT_EQ(gpu.save(unknown.c_str()), Image::InvalidMemoryResidence);
}

TEST(ImageCodec, LoadFromMemoryRefusals) {
    LogCapture log;
    Image image = randomImage(2, 2, Format::R8);
    const auto before = bytesOf(image);
    // A valid PNG, so that the size, type or target is what gets the following calls refused.
    const auto png = encode(randomImage(3, 3, Format::R8G8B8), Image::PNG);
    EXPECT_EQ(image.loadFromMemory(png.data(), 0), Image::InvalidDataSize);
    EXPECT_TRUE(log.contains("[Image] Passed data size == 0"));
    EXPECT_EQ(image.loadFromMemory(nullptr, 10), Image::InvalidDataPtr);
    EXPECT_TRUE(log.contains("[Image] Failed to load image: data is nullptr"));
    EXPECT_EQ(image.loadFromMemoryOfType(png.data(), uint32_t(png.size()), Image::Unknown),
              Image::InvalidType);
    EXPECT_TRUE(log.contains("[Image] Failed to load image: type is unknown"));
    // Unknown is turned away by name, while 8 passes that check and fails when it is mapped to a
    // codec type. Both return InvalidType.
    EXPECT_EQ(image.loadFromMemoryOfType(png.data(), uint32_t(png.size()), Image::Type(8)),
              Image::InvalidType);
    EXPECT_TRUE(log.contains("[Image] Failed to convert tolm type to fi type"));
    EXPECT_TRUE(log.contains("[Image] Failed to load image from memory. Unknown type"));
    const auto noise = randomBytes(100);
    // Without a named type the noise fails recognition and gives InvalidType. When PNG is named,
    // recognition is skipped and the decoder's failure gives InvalidBitmap.
    EXPECT_EQ(image.loadFromMemory(noise.data(), 100), Image::InvalidType);
    // Bytes that do not decode as the named type.
    EXPECT_EQ(image.loadFromMemoryOfType(noise.data(), 100, Image::PNG), Image::InvalidBitmap);
    EXPECT_TRUE(log.contains("[Image] Passed bitmap is null"));
    EXPECT_EQ(bytesOf(image), before);

    alignas(128) static uint8_t device[64];
    Image gpu(4, 4, Format::R8, device, false, Image::MemoryNPU);
    // The data and the type are valid, so the NPU label of the target is the sole reason for the
    // refusal.
    EXPECT_EQ(gpu.loadFromMemoryOfType(png.data(), uint32_t(png.size()), Image::PNG),
              Image::InvalidMemoryResidence);
    EXPECT_TRUE(
        log.contains("[Image] Function Image::loadFromMemoryOfType(...) is not supported "
                     "for image with memory residence 2."));
    EXPECT_EQ(gpu.loadFromMemory(png.data(), uint32_t(png.size())), Image::InvalidMemoryResidence);
}

// Bytes of a picture written by OpenCV's own encoder.
std::vector<uint8_t> opencvEncode(const cv::Mat& picture, const char* extension) {
    // OpenCV takes the matrix as blue first, so colour pictures need their channels swapped before
    // they are compared with a decoded image.
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(extension, picture, bytes));
    return bytes;
}

// Bytes of a palette picture made with FreeImage (OpenCV writes no palettes).
std::vector<uint8_t> paletteEncode(int bits, FREE_IMAGE_FORMAT codec, bool transparent) {
    // FreeImage is called directly below, so the library must have been started, which no earlier
    // test is guaranteed to have done.
    tolm::detail::checkFreeImageInitialisation();
    FIBITMAP* bitmap = FreeImage_Allocate(4, 2, bits);
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    // A palette has 2 to the power of bits entries, 16 or 256 here. The different factors make the
    // channels of an entry distinguishable, and entry 0 comes out black.
    for (int i = 0; i < (1 << bits); ++i) {
        palette[i].rgbRed = uint8_t(i * 40 % 256);
        palette[i].rgbGreen = uint8_t(i * 90 % 256);
        palette[i].rgbBlue = uint8_t(i * 20 % 256);
    }
    // Entry 1 becomes white, which gives the tests an index with a known value in each channel.
    palette[1].rgbRed = palette[1].rgbGreen = palette[1].rgbBlue = 255;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            // The index runs from 0 to 3 + 1 = 4, which also fits a palette of 16 entries.
            BYTE index = BYTE(x + y);
            FreeImage_SetPixelIndex(bitmap, x, y, &index);
        }
    if (transparent) {
        BYTE table[256];
        std::memset(table, 255, sizeof table);
        // Just index 2 is fully transparent; the rest stay opaque at 255.
        table[2] = 0;
        FreeImage_SetTransparencyTable(bitmap, table, 256);
    }
    FIMEMORY* stream = FreeImage_OpenMemory();
    EXPECT_TRUE(FreeImage_SaveToMemory(codec, bitmap, stream, 0));
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(stream, &data, &size);
    // FreeImage hands out a pointer into the stream's own buffer, so the bytes must be copied
    // before the stream is closed.
    std::vector<uint8_t> bytes(data, data + size);
    FreeImage_CloseMemory(stream);
    FreeImage_Unload(bitmap);
    return bytes;
}

// Fixes which format each kind of encoded picture is loaded as, using pictures not written by the
// library under test.
TEST(ImageCodec, DecodedFormats) {
    cv::Mat bgra(3, 4, CV_8UC4);
    cv::randu(bgra, 0, 256);
    const Image alpha = decode(opencvEncode(bgra, ".png"));
    ASSERT_EQ(alpha.getFormat(), Format::R8G8B8X8);
    cv::Mat rgba;
    cv::cvtColor(bgra, rgba, cv::COLOR_BGRA2RGBA);
    EXPECT_EQ(cv::norm(view(alpha), rgba, cv::NORM_INF), 0);

    cv::Mat grey(3, 5, CV_8UC1);
    cv::randu(grey, 0, 256);
    const Image grey8 = decode(opencvEncode(grey, ".png"));
    ASSERT_EQ(grey8.getFormat(), Format::R8);
    EXPECT_EQ(cv::norm(view(grey8), grey, cv::NORM_INF), 0);

    cv::Mat words(4, 3, CV_16UC1);
    cv::randu(words, 0, 65536);
    const Image grey16 = decode(opencvEncode(words, ".png"));
    ASSERT_EQ(grey16.getFormat(), Format::R16);
    EXPECT_EQ(cv::norm(view(grey16), words, cv::NORM_INF), 0);

    // Sixteen-bit colour has no matching target here and is reduced to eight bits, where 65535
    // becomes 255 and 0 stays 0.
    cv::Mat colour16(2, 3, CV_16UC3, cv::Scalar(0, 32896, 65535));
    const Image scaled = decode(opencvEncode(colour16, ".png"));
    EXPECT_EQ(scaled.getFormat(), Format::R8G8B8);
    EXPECT_EQ(pixel(scaled, 0, 0)[0], 255);  // red was channel 2 of the B-first matrix
    EXPECT_EQ(pixel(scaled, 0, 0)[2], 0);

    // Bitmap row 0 is the bottom row: image pixel (x, 1) has index x, pixel
    // (x, 0) index x + 1; index 0 is black and index 1 white.
    const Image palette4 = decode(paletteEncode(4, FIF_BMP, false));
    ASSERT_EQ(palette4.getFormat(), Format::R8);
    // The palette is applied on loading: the pixel holds the grey value of its entry and not the
    // index, so index 1 reads 255.
    EXPECT_EQ(pixel(palette4, 0, 1)[0], 0);
    EXPECT_EQ(pixel(palette4, 1, 1)[0], 255);
    const Image palette8 = decode(paletteEncode(8, FIF_PNG, false));
    ASSERT_EQ(palette8.getFormat(), Format::R8G8B8);
    EXPECT_EQ(pixel(palette8, 1, 1)[0], 255);
    EXPECT_EQ(pixel(palette8, 1, 1)[2], 255);
    // Pixel (3, 0) has index 3 + 1 = 4, whose green is 360 modulo 256, or 104.
    EXPECT_EQ(pixel(palette8, 3, 0)[1], uint8_t(4 * 90 % 256));
    const Image transparent = decode(paletteEncode(8, FIF_PNG, true));
    // A transparency table is enough to add a fourth channel. Pixel (2, 1) has index 2, the
    // transparent entry, and pixel (0, 1) has the opaque index 0.
    ASSERT_EQ(transparent.getFormat(), Format::R8G8B8X8);
    EXPECT_EQ(pixel(transparent, 2, 1)[3], 0);
    EXPECT_EQ(pixel(transparent, 0, 1)[3], 255);

    const std::string pbm = "P1\n3 2\n1 0 1\n0 1 0\n";
    const Image bits = decode(std::vector<uint8_t>(pbm.begin(), pbm.end()));
    ASSERT_EQ(bits.getFormat(), Format::R8);
    // In a text bitmap 1 stands for black, so the row 1 0 1 becomes 0, 255, 0.
    EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0, 255, 0, 255, 0, 255}));
}

TEST(ImageCodec, ConcurrentRoundTrips) {
    // Each call has its own stream and bitmap; nothing is shared but the
    // started codec library.
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the totals are read after
    // the threads are joined.
    std::vector<int> good(6, 0);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t, &good] {
            // The width and the seed depend on the thread, so data that leaked from one thread to
            // another wouldn't compare equal.
            const Image image = randomImage(40 + t, 30, Format::R8G8B8, unsigned(t));
            for (int i = 0; i < 10; ++i) {
                VectorArchive archive;
                Image back;
                // Alternates two lossless codecs, so each round trip must return the exact bytes.
                const Image::Type type = i % 2 ? Image::PNG : Image::BMP;
                if (image.saveToMemory(type, &archive) == Image::Ok &&
                    back.loadFromMemory(archive.bytes.data(), uint32_t(archive.bytes.size())) ==
                        Image::Ok &&
                    bytesOf(back) == bytesOf(image))
                    ++good[t];
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, std::vector<int>(6, 10));
}

// Computes the checksum that closes a PNG chunk, bit by bit and without a table.
uint32_t crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Subtracting the low bit from zero gives all ones when it is set and zero otherwise, so
        // the constant is mixed in just for a set bit.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

TEST(ImageCodec, OversizedHeaderIsRefusedBeforeDecoding) {
    // A PNG that claims 70000 x 70000 RGBA pixels (about 19.6 GB) and holds
    // no pixel data.
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    // Appends a number with its highest byte first, as PNG stores it: 70000 becomes 00 01 11 70.
    auto put32 = [&png](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) png.push_back(uint8_t(v >> s));
    };
    // The position of the chunk's type, after its four length bytes. The checksum starts there and
    // leaves the length out.
    const size_t chunk = png.size() + 4;
    put32(13);
    for (char c : std::string("IHDR")) png.push_back(uint8_t(c));
    put32(70000);
    put32(70000);
    // Bit depth 8 and colour type 6, which is RGBA, followed by the default compression, filter
    // and interlace values.
    for (uint8_t b : {8, 6, 0, 0, 0}) png.push_back(b);
    // Covers 4 bytes of type and 13 of data. The checksum is finished before put32 appends to the
    // vector, so the pointer is still valid when it is read.
    put32(crc32(png.data() + chunk, 17));
    for (const char* name : {"IDAT", "IEND"}) {
        // Both chunks are empty, so their length is zero and the checksum covers just the four
        // letters of the type.
        put32(0);
        for (const char* c = name; *c; ++c) png.push_back(uint8_t(*c));
        put32(crc32(png.data() + png.size() - 4, 4));
    }

    LogCapture log;
    Image image;
    // Checksums and structure are right, which leaves the claimed size as the reason for
    // InvalidMemory.
    EXPECT_EQ(image.loadFromMemory(png.data(), uint32_t(png.size())), Image::InvalidMemory);
    EXPECT_TRUE(log.contains("[Image] Decoded image of 70000x70000 pixels is too large"))
        << log.all();
}

std::vector<uint8_t> bytesOfText(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A small JPEG whose frame header is rewritten to claim width x height.
std::vector<uint8_t> jpegClaiming(uint16_t width, uint16_t height) {
    std::vector<uint8_t> jpeg = encode(randomImage(8, 8, Format::R8G8B8), Image::JPG);
    // Looks for the frame header's marker, baseline or progressive. After the marker come two
    // bytes of length and one of precision, so the height starts at offset 5 and the width at
    // offset 7, each with the high byte first.
    for (size_t i = 0; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
            jpeg[i + 5] = uint8_t(height >> 8);
            jpeg[i + 6] = uint8_t(height);
            jpeg[i + 7] = uint8_t(width >> 8);
            jpeg[i + 8] = uint8_t(width);
            // Stops at the first match, as later bytes could contain the same pair by chance.
            break;
        }
    return jpeg;
}

// Three limits work together: a side of at most 16384, at most 16384 x 8192 = 134217728 pixels,
// and fewer than 2^31 bytes. At 128 bits, 16383 x 8192 pixels take 2147352576 bytes, 131072 short
// of that last limit. The rows sit on or next to a limit, apart from the extreme and the trivial
// one.
TEST(ImageCodec, LoadLimits) {
    struct Case {
        uint64_t width, height;
        unsigned bits;
        bool fits;
    };
    const Case cases[] = {
        {16384, 8192, 8, true},     // the pixel limit exactly
        {16384, 8193, 8, false},    // one row more
        {8192, 16384, 32, true},    // 512 MiB of R8G8B8X8
        {16385, 1, 8, false},       // wider than the side limit
        {1, 16385, 1, false},       // higher than the side limit
        {16383, 8192, 128, true},   // floating-point RGBA, just under 2^31 bytes
        {16384, 8192, 128, false},  // 2^31 bytes
        {0xffffffffu, 0xffffffffu, 128, false},
        {1, 1, 1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tolm::detail::decodedSizeFits(c.width, c.height, c.bits), c.fits)
            << c.width << "x" << c.height << " at " << c.bits;
}

TEST(ImageCodec, HostileHeadersAreRefusedBeforeDecoding) {
    // Each was once a crash, an overflow or a multi-gigabyte allocation from
    // a file of a few bytes.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* size;  // as the refusal names it
    };
    const Case cases[] = {
        // The pitch of the decoded bitmap wrapped; a view of it threw.
        {"bitmap row of 1431655766 bits", bytesOfText("P4 1431655766 1\n"), "1431655766x1"},
        // width x height x 6 overflowed 64 bits.
        {"P6 product beyond 64 bits", bytesOfText("P6 1247950848 1828716544 65535\n"),
         "1247950848x1828716544"},
        // Decoded to 4.1 GB and 333 MB of invented pixels.
        {"bitmap of 2 x 1026405035", bytesOfText("P4 2 1026405035\n"), "2x1026405035"},
        {"greymap of 6 x 55555955", bytesOfText("P5 6 55555955 255\n"), "6x55555955"},
        // A width of 38 digits wraps inside the codec; it crashed there.
        {"38-digit width", bytesOfText("P4 66666666666666666666666666666666666666 1\n"),
         "1431655766x1"},
        {"one pixel beyond the side limit", bytesOfText("P5 16385 1 255\n"), "16385x1"},
        {"one row beyond the pixel limit", bytesOfText("P4 16384 8193\n"), "16384x8193"},
        {"JPEG of 30258 x 60422", jpegClaiming(30258, 60422), "30258x60422"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // A small image with known content, to show that the refused load didn't resize it.
        Image image = randomImage(2, 2, Format::R8);
        EXPECT_EQ(image.loadFromMemory(c.bytes.data(), uint32_t(c.bytes.size())),
                  Image::InvalidMemory)
            << c.name;
        // The reported size shows that the header was parsed and its dimensions were rejected, not
        // that the file was taken for garbage. For the 38-digit width the message names the
        // wrapped value.
        EXPECT_TRUE(log.contains(std::string("[Image] Decoded image of ") + c.size +
                                 " pixels is too large"))
            << c.name << ": " << log.all();
        EXPECT_EQ(image.getWidth(), 2) << c.name << ": a refused load leaves the image";
    }

    // The side limit itself still loads (the codec invents the rows).
    Image edge;
    // Exactly at the side limit and again without pixel data, so it differs from the refused 16385
    // case by one column.
    const std::vector<uint8_t> wide = bytesOfText("P5 16384 1 255\n");
    EXPECT_EQ(edge.loadFromMemory(wide.data(), uint32_t(wide.size())), Image::Ok);
    EXPECT_EQ(edge.getWidth(), 16384);
}

TEST(ImageCodec, TiffLayoutsThatAbortTheCodecAreRefused) {
    // The arguments are photometric, samples, bits, planar and sample format. In TIFF terms,
    // photometric 1 is greyscale with black as zero and 5 is separated ink such as CMYK; planar 2
    // stores each sample in its own plane; sample format 3 is floating point.
    auto layout = [](uint32_t photometric, uint32_t samples, uint32_t bits, uint32_t planar,
                     uint32_t sampleFormat) {
        return tiffBytes(tiffLayout(photometric, samples, bits, planar, sampleFormat));
    };
    const std::string path = tempPath("layout.tif");
    // Each of these ended the process in a failed assert of the codec, or
    // (the last) overran its bitmap.
    for (const std::vector<uint8_t>& bytes :
         {layout(1, 1, 1, 2, 1), layout(1, 8, 1, 1, 1), layout(5, 4, 32, 1, 3),
          layout(5, 2, 8, 2, 1), layout(1, 2, 32, 2, 3)}) {
        LogCapture log;
        Image image;
        // Tried with a recognised and with a named type, as both ways in must apply the layout
        // check.
        EXPECT_EQ(image.loadFromMemory(bytes.data(), uint32_t(bytes.size())), Image::InvalidBitmap);
        EXPECT_EQ(image.loadFromMemoryOfType(bytes.data(), uint32_t(bytes.size()), Image::TIFF),
                  Image::InvalidBitmap);
        EXPECT_TRUE(log.contains("[Image] Unsupported TIFF sample layout")) << log.all();
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before it is loaded below.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Without this, the message from the memory loads would satisfy the check on the file
        // load.
        log.clear();
        // The same layout gives FailedToLoad from a file and InvalidBitmap from memory.
        EXPECT_EQ(image.load(path.c_str()), Image::FailedToLoad);
        EXPECT_TRUE(log.contains("[Image] Unsupported TIFF sample layout")) << log.all();
        EXPECT_TRUE(log.contains("[Image] Failed to load image from " + path + "."));
    }
    // Their neighbours still load.
    for (const std::vector<uint8_t>& bytes :
         {layout(1, 1, 1, 1, 1), layout(1, 1, 8, 2, 1), layout(5, 4, 8, 2, 1)}) {
        Image image;
        // These differ from refused layouts in a field or two: one-bit grey loads when it isn't
        // planar, planar grey loads at 8 bits, and four-sample ink loads at 8 bits. The check must
        // therefore weigh the fields together and not ban a single value.
        EXPECT_EQ(image.loadFromMemory(bytes.data(), uint32_t(bytes.size())), Image::Ok);
        EXPECT_EQ(image.getWidth(), 3);
    }
    std::remove(path.c_str());
}

}  // namespace
