/*
 * Exercises Image's pixel-format conversion, rescaling and rectangle extraction on small random or
 * hand-written images. Results are checked against OpenCV, against formulas recomputed byte by
 * byte here, or against fixed numbers. Success cases compare pixels, while refusal cases check the
 * error code or an invalid image, and often the log text and whether the destination buffer stayed
 * in place. Several tests depend on buffer identity: they save getData() first and compare the
 * pointer after the call. YUV frames get their own helpers because their chroma plane follows the
 * luma plane in the same buffer and has half its resolution, rounded up.
 */
#include <gtest/gtest.h>
#include <tolm/Image.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "Image/ImageConvert.h"
#include "Image/ImageCv.h"
#include "base/Image/ImageTestUtil.h"

using tolm::Format;
using tolm::Image;
using namespace image_test;

namespace {

cv::Mat view(const Image& image) { return tolm_internal::convert::toCV::image(image); }

// Sends one pixel through the library's own conversion to R8. In TableOfPairs this checks that a
// 37-pixel row gives the same grey as a single pixel, while GreyValues pins the absolute numbers.
// The pointer must cover one full pixel of the given format.
uint8_t greyOf(const uint8_t* p, Format format) {
    Image source(1, 1, format, static_cast<const void*>(p));
    Image grey;
    EXPECT_EQ(source.convert(grey, 0, 0, 1, 1, Format::R8), Image::Ok);
    return *static_cast<const uint8_t*>(grey.getData());
}

TEST(ImageConvert, GreyValues) {
    struct Case {
        Format format;
        uint8_t p[4];
        uint8_t grey;
    };
    // The expected values fit the usual weights 0.299, 0.587 and 0.114, rounded to nearest: 10,
    // 20, 30 gives 2.99 + 11.74 + 3.42 = 18.15, so 18. The same bytes 255, 0, 0 give 76 when the
    // first byte is red and 29 when it is blue. The fourth bytes 99 and 0 show that this byte does
    // not affect the grey.
    const Case cases[] = {
        {Format::R8G8B8, {255, 0, 0}, 76},        {Format::R8G8B8, {0, 255, 0}, 150},
        {Format::R8G8B8, {0, 0, 255}, 29},        {Format::R8G8B8, {255, 255, 255}, 255},
        {Format::R8G8B8, {10, 20, 30}, 18},       {Format::B8G8R8, {30, 20, 10}, 18},
        {Format::B8G8R8X8, {30, 20, 10, 99}, 18}, {Format::R8G8B8X8, {10, 20, 30, 0}, 18},
        {Format::IR_X8X8X8, {255, 0, 0}, 76},     {Format::B8G8R8, {255, 0, 0}, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.format) << " " << int(c.p[0]));
        EXPECT_EQ(greyOf(c.p, c.format), c.grey);
    }
}

// What the conversion table says each pair does, computed byte by byte.
enum Kind { kSame, kCopy, kSwap, kGrey, kFan, kNo };

// Equality is tested first so that R16 to R16 counts as a plain copy even though R16 has no
// channel order and is refused with every other format in the table. The same test removes R8 to
// R8, so the two 'Y' checks cannot both apply. IR_X8X8X8 shares 'R' with the RGB formats:
// converting it to R8G8B8 is a copy, converting it to B8G8R8 a swap.
Kind kindOf(Format from, Format to) {
    if (from == to) return kSame;
    auto order = [](Format f) {
        switch (f) {
            case Format::B8G8R8X8:
            case Format::B8G8R8:
                return 'B';
            case Format::R8G8B8X8:
            case Format::R8G8B8:
            case Format::IR_X8X8X8:
                return 'R';
            case Format::R8:
                return 'Y';
            default:
                return '-';
        }
    };
    const char a = order(from), b = order(to);
    if (a == '-' || b == '-') return kNo;
    if (b == 'Y') return kGrey;
    if (a == 'Y') return kFan;
    return a == b ? kCopy : kSwap;
}

TEST(ImageConvert, TableOfPairs) {
    const Format formats[] = {Format::B8G8R8X8, Format::R8G8B8X8, Format::B8G8R8,   Format::R8G8B8,
                              Format::R8,       Format::R16,      Format::IR_X8X8X8};
    for (Format from : formats) {
        for (Format to : formats) {
            SCOPED_TRACE(testing::Message() << int(from) << " -> " << int(to));
            // Wide enough for the vector paths, with a remainder for the scalar one.
            const Image source = randomImage(37, 4, from);
            // Declared inside the loop so each pair starts without a buffer. A reused one could
            // keep an old fourth byte and break the 255 check below.
            Image dest;
            const auto result = source.convert(dest, 0, 0, 37, 4, to);
            const Kind kind = kindOf(from, to);
            if (kind == kNo) {
                EXPECT_EQ(result, Image::InvalidConversion);
                // The destination is prepared before the pair is refused.
                EXPECT_EQ(dest.getFormat(), to);
                EXPECT_EQ(dest.getWidth(), 37);
                // Pixels are not compared for a refused pair, so the kNo case in the switch below
                // is never reached and only completes the enum.
                continue;
            }
            ASSERT_EQ(result, Image::Ok);
            ASSERT_EQ(dest.getFormat(), to);
            const int sb = source.getBytesPerPixel(), db = dest.getBytesPerPixel();
            for (int y = 0; y < 4; ++y) {
                for (int x = 0; x < 37; ++x) {
                    const uint8_t* s = pixel(source, x, y);
                    const uint8_t* d = pixel(dest, x, y);
                    switch (kind) {
                        case kSame:
                            // An identical format compares whole pixels, including the random
                            // fourth byte of the four-byte formats. That is why the 255 check
                            // below leaves out kSame.
                            ASSERT_EQ(std::memcmp(s, d, size_t(sb)), 0);
                            break;
                        case kCopy:
                            // Only three bytes are compared because source and destination may
                            // differ in pixel size, for example B8G8R8X8 to B8G8R8.
                            ASSERT_TRUE(d[0] == s[0] && d[1] == s[1] && d[2] == s[2]);
                            break;
                        case kSwap:
                            ASSERT_TRUE(d[0] == s[2] && d[1] == s[1] && d[2] == s[0]);
                            break;
                        case kGrey:
                            ASSERT_EQ(d[0], greyOf(s, from));
                            break;
                        case kFan:
                            ASSERT_TRUE(d[0] == s[0] && d[1] == s[0] && d[2] == s[0]);
                            break;
                        case kNo:
                            break;
                    }
                    if (db == 4 && kind != kSame) {
                        ASSERT_EQ(d[3], 255);
                    }
                }
            }
        }
    }
}

TEST(ImageConvert, AgreesWithOpenCv) {
    const Image rgb = randomImage(37, 21, Format::R8G8B8, 3);
    struct Case {
        Format to;
        int code;
        int tolerance;
    };
    // cvtColor's grey uses its own fixed-point weights: at most 1 apart.
    const Case cases[] = {{Format::B8G8R8, cv::COLOR_RGB2BGR, 0},
                          {Format::B8G8R8X8, cv::COLOR_RGB2BGRA, 0},
                          {Format::R8G8B8X8, cv::COLOR_RGB2RGBA, 0},
                          {Format::R8, cv::COLOR_RGB2GRAY, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.to));
        Image dest;
        ASSERT_EQ(rgb.convert(dest, 0, 0, 37, 21, c.to), Image::Ok);
        cv::Mat expected;
        cv::cvtColor(view(rgb), expected, c.code);
        // NORM_INF is the largest difference of any single channel value, so the tolerance applies
        // per byte and not to an average. For the four-byte targets it also covers the fourth
        // byte, which cvtColor sets to 255.
        EXPECT_LE(cv::norm(view(dest), expected, cv::NORM_INF), c.tolerance);
    }
    Image grey = randomImage(9, 7, Format::R8);
    Image bgr;
    ASSERT_EQ(grey.convert(bgr, 0, 0, 9, 7, Format::B8G8R8), Image::Ok);
    cv::Mat expected;
    cv::cvtColor(view(grey), expected, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(cv::norm(view(bgr), expected, cv::NORM_INF), 0);
}

// A new destination gets 255 in the fourth byte, but a destination that already has the right
// shape keeps its buffer and whatever its fourth byte held. Callers that reuse an image therefore
// cannot count on 255 there.
TEST(ImageConvert, FourthByteOfReusedDestination) {
    const uint8_t rgb[3] = {10, 20, 30};
    const Image source(1, 1, Format::R8G8B8, static_cast<const void*>(rgb));
    Image dest;
    ASSERT_EQ(source.convert(dest, 0, 0, 1, 1, Format::R8G8B8X8), Image::Ok);
    auto* d = static_cast<uint8_t*>(dest.getData());
    EXPECT_EQ(bytesOf(dest), (std::vector<uint8_t>{10, 20, 30, 255}));
    const void* buffer = dest.getData();
    d[3] = 42;
    // Spoils a colour byte so that the return of 10 below proves the second conversion wrote the
    // pixel again, while the 42 survived.
    d[0] = 0;
    ASSERT_EQ(source.convert(dest, 0, 0, 1, 1, Format::R8G8B8X8), Image::Ok);
    EXPECT_EQ(dest.getData(), buffer);
    EXPECT_EQ(bytesOf(dest), (std::vector<uint8_t>{10, 20, 30, 42}));
}

// An ordinary static array is labelled as GPU memory, so a wrong write would show up as a changed
// byte instead of a crash. Size and format already match the request, which leaves the memory
// residence as the reason the buffer must be replaced and not reused.
TEST(ImageConvert, DeviceDestinationIsNotWrittenAsHostMemory) {
    alignas(128) static uint8_t device[4 * 4 * 3];
    std::memset(device, 9, sizeof device);
    Image dest(4, 4, Format::B8G8R8, device, false, Image::MemoryGPU);
    const Image source = randomImage(4, 4, Format::R8G8B8);
    ASSERT_EQ(source.convert(dest, 0, 0, 4, 4, Format::B8G8R8), Image::Ok);
    EXPECT_EQ(dest.getMemoryResidence(), Image::MemoryCPU);
    EXPECT_NE(dest.getData(), device);
    EXPECT_EQ(device[0], 9);
}

TEST(ImageConvert, SubRectangleAndRelabel) {
    const Image source = randomImage(4, 4, Format::R8G8B8);
    Image dest;
    ASSERT_EQ(source.convert(dest, 1, 1, 2, 2, Format::B8G8R8), Image::Ok);
    ASSERT_EQ(dest.getWidth(), 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            // Destination pixel (0, 0) comes from source pixel (1, 1), and the channels are
            // reversed on the way from RGB to BGR.
            const uint8_t* s = pixel(source, x + 1, y + 1);
            const uint8_t* d = pixel(dest, x, y);
            EXPECT_TRUE(d[0] == s[2] && d[1] == s[1] && d[2] == s[0]);
        }

    Image ir;
    ASSERT_EQ(source.convert(ir, 0, 1, 4, 2, Format::IR_X8X8X8), Image::Ok);
    EXPECT_EQ(ir.getFormat(), Format::IR_X8X8X8);
    // Going from R8G8B8 to IR_X8X8X8 leaves the bytes as they are. The 24 bytes are two rows of
    // four 3-byte pixels, comparable in one call because the rectangle spans the full source
    // width.
    EXPECT_EQ(std::memcmp(ir.getData(), source.getScanLine(1), 24), 0);
    // A destination of the same shape is overwritten in place.
    Image sharer(ir);
    // The second image on the same buffer does not cause a new allocation, so it sees the new rows
    // too. Code that needs to keep the old pixels must hold a real copy, not another Image of the
    // same buffer.
    ASSERT_EQ(source.convert(ir, 0, 2, 4, 2, Format::IR_X8X8X8), Image::Ok);
    EXPECT_EQ(ir.getData(), sharer.getData());
    EXPECT_EQ(std::memcmp(sharer.getData(), source.getScanLine(2), 24), 0);

    Image back;
    ASSERT_EQ(ir.convert(back, 0, 0, 4, 2, Format::R8G8B8), Image::Ok);
    EXPECT_EQ(bytesOf(back), bytesOf(ir));
}

TEST(ImageConvert, Refusals) {
    LogCapture log;
    const Image source = randomImage(4, 4, Format::R8G8B8);
    Image dest(2, 2, Format::R8);
    // Kept to prove that the refusals in the rectangle loop neither reallocate nor replace the
    // destination.
    const void* untouched = dest.getData();

    EXPECT_EQ(source.convert(dest, 0, 0, 4, 4, Format::R8, Image::GPU), Image::InvalidTargetDevice);
    EXPECT_TRUE(log.contains("[Image] GPU Device is not supported on this system"));
    EXPECT_EQ(source.convert(dest, 0, 0, 4, 4, Format::R8, Image::TargetDevice(2)),
              Image::InvalidConversion);
    EXPECT_TRUE(
        log.contains("[Image] Invalid conversion from memory residence 0 to target device 2"));
    alignas(128) static uint8_t device[64];
    const Image npu(4, 4, Format::R8, device, false, Image::MemoryNPU);
    EXPECT_EQ(npu.convert(dest, 0, 0, 4, 4, Format::R8), Image::InvalidConversion);
    EXPECT_TRUE(
        log.contains("[Image] Invalid conversion from memory residence 2 to target device 0"));

    // Rectangles outside the source and the source as its own destination are
    // refused before the destination is touched.
    struct Rect {
        int x, y, w, h;
        Image::Error expected;
    };
    // The source is 4 x 4, so x = 3 with width 2 ends at 5 and is refused. Zero and negative sizes
    // are refused as well. In the last case x + w does not fit in an int, so a bounds check that
    // relies on that sum would not work.
    const Rect rects[] = {
        {-1, 0, 2, 2, Image::InvalidWidth},        {3, 0, 2, 2, Image::InvalidWidth},
        {0, 0, 0, 2, Image::InvalidWidth},         {0, 3, 2, 2, Image::InvalidHeight},
        {0, -2, 2, 2, Image::InvalidHeight},       {0, 0, 2, -1, Image::InvalidHeight},
        {0x7fffffff, 0, 2, 2, Image::InvalidWidth}};
    for (const Rect& r : rects) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y << "," << r.w << "," << r.h);
        EXPECT_EQ(source.convert(dest, r.x, r.y, r.w, r.h, Format::B8G8R8), r.expected);
        EXPECT_EQ(dest.getData(), untouched);
    }
    // Self-conversion is refused even when the format stays the same, and the bytes must be
    // unchanged afterwards.
    Image self = randomImage(4, 4, Format::R8G8B8);
    const auto before = bytesOf(self);
    EXPECT_EQ(self.convert(self, 0, 0, 4, 4, Format::R8), Image::InvalidMemory);
    EXPECT_EQ(self.convert(self, 0, 0, 4, 4, Format::R8G8B8), Image::InvalidMemory);
    EXPECT_EQ(bytesOf(self), before);

    EXPECT_EQ(source.convert(dest, 0, 0, 4, 4, Format::Unknown), Image::InvalidFormat);
    // Unlike a bad rectangle, an unsupported format pair is detected after the destination has
    // been set up. The caller gets an error together with an image that already has the requested
    // format and size.
    const Image r16 = randomImage(3, 2, Format::R16);
    Image grey;
    EXPECT_EQ(r16.convert(grey, 0, 0, 3, 2, Format::R8), Image::InvalidConversion);
    EXPECT_EQ(grey.getFormat(), Format::R8);
    EXPECT_EQ(grey.getWidth(), 3);
    EXPECT_EQ(grey.getHeight(), 2);
}

// An NV21/NV12 frame whose chroma plane is the reference's own.
cv::Mat yuvView(const Image& frame) {
    // OpenCV takes such a frame as one single-channel matrix with the chroma rows below the luma
    // rows: 16 x 10 becomes 15 rows of 16 bytes. This holds only for even sizes, where a chroma
    // row is as long as a luma row. The matrix borrows the frame's memory, so the frame must
    // outlive it.
    return cv::Mat(frame.getHeight() * 3 / 2, frame.getWidth(), CV_8UC1,
                   const_cast<void*>(frame.getData()));
}

TEST(ImageConvert, YuvToRgbMatchesOpenCv) {
    for (Format format : {Format::NV21, Format::NV12}) {
        for (auto size : {cv::Size(4, 2), cv::Size(16, 10)}) {
            SCOPED_TRACE(testing::Message() << int(format) << " " << size);
            const Image frame = randomImage(size.width, size.height, format);
            Image rgb;
            ASSERT_EQ(frame.convert(rgb, 0, 0, size.width, size.height, Format::R8G8B8), Image::Ok);
            cv::Mat expected;
            // NV21 stores V before U and NV12 stores U before V, so the OpenCV code has to follow
            // the frame's format or red and blue would be mixed up. The results must match
            // exactly.
            cv::cvtColor(yuvView(frame), expected,
                         format == Format::NV21 ? cv::COLOR_YUV2RGB_NV21 : cv::COLOR_YUV2RGB_NV12);
            EXPECT_EQ(cv::norm(view(rgb), expected, cv::NORM_INF), 0);
        }
    }
}

TEST(ImageConvert, YuvRefusals) {
    LogCapture log;
    // Width 5 is odd, which the conversion to RGB does not accept. The same-format copy further
    // down does work on odd-sized frames.
    const Image odd = randomImage(5, 2, Format::NV21);
    Image rgb;
    EXPECT_EQ(odd.convert(rgb, 0, 0, 5, 2, Format::R8G8B8), Image::InvalidConversion);
    EXPECT_TRUE(log.contains("Exception catched! reason: "));

    // Chroma of a sub-rectangle is not where a whole frame has it.
    const Image frame = randomImage(8, 8, Format::NV12);
    Image untouched(2, 2, Format::R8);
    const void* buffer = untouched.getData();
    // The rectangle starts at even coordinates and has an even size, yet it is refused because
    // conversion to RGB needs the whole frame. The unchanged pointer shows this is decided before
    // the destination is prepared.
    EXPECT_EQ(frame.convert(untouched, 2, 2, 4, 4, Format::R8G8B8), Image::InvalidConversion);
    EXPECT_EQ(untouched.getData(), buffer);
    EXPECT_EQ(frame.convert(rgb, 0, 0, 8, 8, Format::B8G8R8), Image::InvalidConversion);

    // A 4 x 2 frame takes 8 luma and 4 chroma bytes, hence 12 bytes in, and 4 * 2 * 3 = 24 bytes
    // out.
    std::vector<uint8_t> out(4 * 2 * 3);
    const auto in = randomBytes(12);
    log.clear();
    EXPECT_FALSE(tolm_internal::yuv2rgb(4, 2, in.data(), Format::R8, false, out.data()));
    EXPECT_TRUE(log.contains("Unsupported YUV format!"));
    // Passing true asks for the cuda path. In a CPU-only build the resulting exception does not
    // reach the caller but turns into a log entry and a false return.
    EXPECT_FALSE(tolm_internal::yuv2rgb(4, 2, in.data(), Format::NV21, true, out.data()));
    EXPECT_TRUE(
        log.contains("Exception catched! reason: Attempt to run cuda convert on cpu-only build"));
    // The same buffers succeed with a supported format on the CPU, so the two failures above came
    // from the format and the flag.
    EXPECT_TRUE(tolm_internal::yuv2rgb(4, 2, in.data(), Format::NV12, false, out.data()));
}

// Checks both planes of a YUV rectangle copy against the source frame.
void expectYuvRect(const Image& source, int sx, int sy, const Image& copy, int tx, int ty, int w,
                   int h) {
    // The luma plane is compared row by row, since the two images usually differ in width. A
    // failed ASSERT here leaves only this helper, and the calling test carries on.
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(pixel(copy, tx, ty + y), pixel(source, sx, sy + y), size_t(w)), 0);
    const auto* sc =
        static_cast<const uint8_t*>(source.getData()) + source.getWidth() * source.getHeight();
    const auto* cc =
        static_cast<const uint8_t*>(copy.getData()) + copy.getWidth() * copy.getHeight();
    // A chroma row holds one two-byte pair per two pixels, rounded up: width 9 gives 5 pairs or 10
    // bytes, width 7 gives 8 bytes.
    const int sPitch = 2 * ((source.getWidth() + 1) / 2), cPitch = 2 * ((copy.getWidth() + 1) / 2);
    // Pair sx / 2 starts at byte sx only if sx is even, so the start coordinates must be even on
    // both sides. For the rectangle (2, 4, 7, 3), chroma rows 2 and 3 are compared from byte 2
    // over 8 bytes.
    for (int y = 0; y < (h + 1) / 2; ++y)
        ASSERT_EQ(std::memcmp(cc + (ty / 2 + y) * cPitch + tx, sc + (sy / 2 + y) * sPitch + sx,
                              size_t(2 * ((w + 1) / 2))),
                  0);
}

TEST(ImageConvert, YuvSameFormatCarriesChroma) {
    const Image frame = randomImage(9, 7, Format::NV21);
    Image copy;
    ASSERT_EQ(frame.convert(copy, 2, 4, 7, 3, Format::NV21), Image::Ok);
    expectYuvRect(frame, 2, 4, copy, 0, 0, 7, 3);
    // Starting at x = 1 would split a chroma pair. An odd width or height is fine, as the 7 x 3
    // copy above shows, but an odd start is not.
    EXPECT_EQ(frame.convert(copy, 1, 0, 4, 4, Format::NV21), Image::InvalidConversion);
}

// ---- rescale ----

TEST(ImageRescale, WorkedExamples) {
    const Image source = randomImage(5, 3, Format::R8G8B8);
    const Image same = source.rescale(1.0f);
    // Factor 1 returns an image on the same buffer instead of a copy, which is why the reference
    // count rises to 2. Writing to one would change the other.
    EXPECT_EQ(same.getData(), source.getData());
    EXPECT_EQ(source.getRefCount(), 2);

    const Image half = source.rescale(0.5f);
    // Sizes round up: 5 * 0.5 = 2.5 becomes 3 and 3 * 0.5 = 1.5 becomes 2.
    ASSERT_EQ(half.getWidth(), 3);
    ASSERT_EQ(half.getHeight(), 2);
    // Box filter; the odd last column and row repeat the edge.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 3; ++c) {
                const int r0 = 2 * y, r1 = std::min(2 * y + 1, 2);
                // For x = 2 both columns are 4, so the last source column counts twice and the
                // divisor can stay 4.
                const int c0 = 2 * x, c1 = std::min(2 * x + 1, 4);
                const int sum = pixel(source, c0, r0)[c] + pixel(source, c1, r0)[c] +
                                pixel(source, c0, r1)[c] + pixel(source, c1, r1)[c];
                ASSERT_EQ(pixel(half, x, y)[c], (sum + 2) / 4);
            }

    const uint8_t quad[4] = {1, 2, 3, 5};
    // The sum is 11, and (11 + 2) / 4 gives 3. Adding 2 before the division rounds to nearest.
    EXPECT_EQ(bytesOf(Image(2, 2, Format::R8, static_cast<const void*>(quad)).rescale(0.5f)),
              std::vector<uint8_t>{3});

    const uint8_t pair[2] = {0, 100};
    const Image doubled = Image(2, 1, Format::R8, static_cast<const void*>(pair)).rescale(2.0f);
    ASSERT_EQ(doubled.getWidth(), 4);
    ASSERT_EQ(doubled.getHeight(), 2);
    // Pixel centres are aligned, so the four outputs lie at source positions -0.25, 0.25, 0.75 and
    // 1.25. The outer two clamp to 0 and 100, the inner two give 25 and 75. The second row repeats
    // the only source row.
    EXPECT_EQ(bytesOf(doubled), (std::vector<uint8_t>{0, 25, 75, 100, 0, 25, 75, 100}));

    const Image wide = randomImage(101, 9, Format::R8);
    const Image quarter = wide.rescale(0.25f);
    EXPECT_EQ(quarter.getWidth(), 26);
    // A factor of 0.25 must equal two halvings, including the intermediate rounding. The widths
    // agree as well: 101 to 51 to 26, and 101 * 0.25 rounded up is also 26.
    EXPECT_EQ(bytesOf(quarter), bytesOf(wide.rescale(0.5f).rescale(0.5f)));
}

TEST(ImageRescale, BoxMatchesFormula) {
    struct Case {
        Format format;
        int width, height;
    };
    // The odd widths and heights exercise the repeated edge. NV12 at 130 x 6 has even luma sizes
    // but a chroma plane of 65 x 3 pairs, so there the edge repeats in both directions.
    const Case cases[] = {{Format::R8, 75, 9},        {Format::R8G8B8, 64, 8},
                          {Format::B8G8R8X8, 71, 5},  {Format::R16, 33, 4},
                          {Format::IR_X8X8X8, 99, 3}, {Format::NV12, 130, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        const Image source = randomImage(c.width, c.height, c.format, 21);
        const Image half = source.rescale(0.5f);
        const int tw = (c.width + 1) / 2, th = (c.height + 1) / 2;
        ASSERT_EQ(half.getWidth(), tw);
        ASSERT_EQ(half.getHeight(), th);
        // One plane of `channels` interleaved values of `bytes` bytes each.
        auto checkPlane = [](const uint8_t* src, int w, int h, const uint8_t* dst, int channels,
                             int bytes) {
            // Reads value k of pixel (x, y) from a plane without row padding. Two-byte values are
            // put together low byte first, so the check expects a little-endian host.
            auto at = [&](const uint8_t* base, int width, int x, int y, int k) {
                const uint8_t* p = base + (size_t(y) * width + x) * channels * bytes + k * bytes;
                return bytes == 2 ? int(p[0] | p[1] << 8) : int(p[0]);
            };
            const int tw = (w + 1) / 2, th = (h + 1) / 2;
            for (int y = 0; y < th; ++y)
                for (int x = 0; x < tw; ++x)
                    for (int k = 0; k < channels; ++k) {
                        const int r1 = std::min(2 * y + 1, h - 1), c1 = std::min(2 * x + 1, w - 1);
                        const int sum = at(src, w, 2 * x, 2 * y, k) + at(src, w, c1, 2 * y, k) +
                                        at(src, w, 2 * x, r1, k) + at(src, w, c1, r1, k);
                        ASSERT_EQ(at(dst, tw, x, y, k), (sum + 2) / 4) << x << "," << y << "," << k;
                    }
        };
        const auto* src = static_cast<const uint8_t*>(source.getData());
        const auto* dst = static_cast<const uint8_t*>(half.getData());
        if (c.format == Format::NV12) {
            checkPlane(src, c.width, c.height, dst, 1, 1);
            // Chroma starts after width * height luma bytes in the source and after tw * th in the
            // result. It is checked as a plane of its own with two channels, so U and V are never
            // averaged together.
            checkPlane(src + c.width * c.height, (c.width + 1) / 2, (c.height + 1) / 2,
                       dst + tw * th, 2, 1);
        } else if (c.format == Format::R16) {
            checkPlane(src, c.width, c.height, dst, 1, 2);
        } else {
            checkPlane(src, c.width, c.height, dst, source.getBytesPerPixel(), 1);
        }
    }
}

TEST(ImageRescale, BadFactorsGiveEmptyImages) {
    const Image source = randomImage(8, 8, Format::R8);
    // Zero, negative, NaN and infinite factors, and one whose target size would be far too large,
    // yield an invalid image rather than an exception.
    for (float factor : {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), 1e30f}) {
        SCOPED_TRACE(factor);
        EXPECT_FALSE(source.rescale(factor).isValid());
    }
    // A tiny positive factor is still valid: sizes round up, so neither side drops below 1.
    EXPECT_EQ(source.rescale(1e-20f).getWidth(), 1);
    EXPECT_FALSE(Image().rescale(0.5f).isValid());
    alignas(128) static uint8_t device[64];
    EXPECT_FALSE(Image(8, 8, Format::R8, device, false, Image::MemoryGPU).rescale(0.5f).isValid());
}

TEST(ImageRescale, BilinearAgreesWithOpenCv) {
    // OpenCV's fixed-point weights round differently: at most 1 apart.
    const Image source = randomImage(640, 40, Format::B8G8R8X8, 11);
    for (float factor : {0.75f, 1.6f}) {
        SCOPED_TRACE(factor);
        const Image scaled = source.rescale(factor);
        ASSERT_TRUE(scaled.isValid());
        // The product has to stay in float. 1.6f is slightly more than 1.6, but 640 * 1.6f rounds
        // to exactly 1024 in float, whereas in double it stays just above and would round up to
        // 1025.
        EXPECT_EQ(scaled.getWidth(), int(std::ceil(640 * factor)));
        cv::Mat expected;
        // With an empty cv::Size, resize derives the target size from the two factors. The row
        // count is checked next because norm needs matrices of equal shape.
        cv::resize(view(source), expected, cv::Size(), factor, factor, cv::INTER_LINEAR);
        ASSERT_EQ(expected.rows, scaled.getHeight());
        EXPECT_LE(cv::norm(view(scaled), expected, cv::NORM_INF), 1);
    }
}

TEST(ImageRescale, SixteenBitValues) {
    const uint16_t quad[4] = {1000, 2000, 3000, 5000};
    const Image source(2, 2, Format::R16, static_cast<const void*>(quad));
    const Image half = source.rescale(0.5f);
    ASSERT_EQ(half.getFormat(), Format::R16);
    // The sum 11000 gives (11000 + 2) / 4 = 2750. Averaging the low and high bytes separately
    // would lose the carries between them.
    EXPECT_EQ(*static_cast<const uint16_t*>(half.getData()), 2750);

    const uint16_t pair[2] = {0, 60000};
    const Image doubled = Image(2, 1, Format::R16, static_cast<const void*>(pair)).rescale(2.0f);
    const auto* v = static_cast<const uint16_t*>(doubled.getData());
    // The weights are the same quarters as for 8-bit values: 60000 / 4 = 15000 and 3 * 60000 / 4 =
    // 45000. Values above 32767 also show that the samples are treated as unsigned.
    EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t>{0, 15000, 45000, 60000}));
}

TEST(ImageRescale, YuvPlanes) {
    // Chroma is filtered as its own two-channel plane.
    const Image frame = randomImage(8, 6, Format::NV21, 5);
    const Image half = frame.rescale(0.5f);
    ASSERT_EQ(half.getWidth(), 4);
    ASSERT_EQ(half.getHeight(), 3);
    const auto* source = static_cast<const uint8_t*>(frame.getData());
    // The 8 x 6 luma plane takes 48 bytes, and the halved 4 x 3 one takes 12, which gives both
    // chroma offsets.
    const auto* chroma = source + 48;
    const auto* halfChroma = static_cast<const uint8_t*>(half.getData()) + 12;
    // Half chroma plane: 2 x 2 pairs from the 4 x 3 source pairs.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            for (int c = 0; c < 2; ++c) {
                // The source has three chroma rows, so row 2 is used twice for the second output
                // row. The four columns divide evenly and need no clamp.
                const int r0 = 2 * y, r1 = std::min(2 * y + 1, 2);
                auto at = [&](int r, int col) { return chroma[r * 8 + col * 2 + c]; };
                const int sum =
                    at(r0, 2 * x) + at(r0, 2 * x + 1) + at(r1, 2 * x) + at(r1, 2 * x + 1);
                EXPECT_EQ(halfChroma[y * 4 + x * 2 + c], (sum + 2) / 4);
            }
    // Bilinear: a flat chroma plane stays flat.
    Image flat = randomImage(10, 6, Format::NV12);
    // Sixty luma bytes are followed by 5 x 3 chroma pairs, or 30 bytes. Luma stays random, so any
    // mixing between the planes would disturb the constant 77.
    std::memset(static_cast<uint8_t*>(flat.getData()) + 60, 77, 30);
    const Image grown = flat.rescale(1.5f);
    ASSERT_EQ(grown.getWidth(), 15);
    ASSERT_EQ(grown.getHeight(), 9);
    const auto* grownChroma = static_cast<const uint8_t*>(grown.getData()) + 15 * 9;
    // At 15 x 9 the chroma plane has 8 x 5 pairs, so 80 bytes are checked.
    for (int i = 0; i < 2 * 8 * 5; ++i) ASSERT_EQ(grownChroma[i], 77) << i;
}

// ---- extract ----

TEST(ImageExtract, EdgesAndInside) {
    const Image source = randomImage(4, 4, Format::R8G8B8);
    // Unlike convert, extract accepts a rectangle that reaches past the image and fills the
    // outside part with zeros. Here row 0 and column 0 lie outside, and pixel (1, 1) is source
    // pixel (0, 0).
    const Image corner = source.extract(-1, -1, 3, 3);
    ASSERT_EQ(corner.getWidth(), 3);
    ASSERT_EQ(corner.getHeight(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            const uint8_t* p = pixel(corner, x, y);
            if (x == 0 || y == 0)
                EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0);
            else
                EXPECT_EQ(std::memcmp(p, pixel(source, x - 1, y - 1), 3), 0);
        }
    // A rectangle without a single source pixel gives an invalid image, not a black one: x = 4 is
    // the first column past the edge, and rows -2 and -1 lie above the image.
    EXPECT_FALSE(source.extract(4, 0, 2, 2).isValid());
    EXPECT_FALSE(source.extract(0, -2, 2, 2).isValid());
    EXPECT_FALSE(source.extract(0, 0, 0, 2).isValid());
    const Image whole = source.extract(0, 0, 4, 4);
    // Even the full rectangle is copied into a new buffer, in contrast to rescale(1.0f), which
    // shares it.
    EXPECT_NE(whole.getData(), source.getData());
    EXPECT_EQ(bytesOf(whole), bytesOf(source));
    const Image overhang = source.extract(2, 3, 4, 2);
    EXPECT_EQ(std::memcmp(pixel(overhang, 0, 0), pixel(source, 2, 3), 6), 0);
    // Only source pixels (2, 3) and (3, 3) fall inside, which are the 6 bytes compared above. The
    // OR is zero only if both sampled bytes are, one to the right of the source and one below it.
    EXPECT_EQ(pixel(overhang, 2, 0)[0] | pixel(overhang, 0, 1)[2], 0);

    EXPECT_FALSE(Image().extract(0, 0, 1, 1).isValid());
    LogCapture log;
    alignas(128) static uint8_t device[64];
    EXPECT_FALSE(
        Image(4, 4, Format::R8, device, false, Image::MemoryGPU).extract(0, 0, 2, 2).isValid());
    EXPECT_TRUE(
        log.contains("[Image] Image::extract(...) is not supported for image with memory "
                     "residence 1. If needed, transfer to CPU first!"));
}

TEST(ImageExtract, YuvCarriesChroma) {
    const Image frame = randomImage(9, 7, Format::NV12, 9);
    const Image inside = frame.extract(2, 2, 5, 5);
    ASSERT_TRUE(inside.isValid());
    expectYuvRect(frame, 2, 2, inside, 0, 0, 5, 5);

    const Image partial = frame.extract(-2, 4, 6, 6);
    ASSERT_TRUE(partial.isValid());
    // Clipping (-2, 4, 6, 6) to the 9 x 7 frame leaves columns 0 to 3 and rows 4 to 6. These 4 x 3
    // pixels land at column 2, row 0 of the result, in both planes.
    expectYuvRect(frame, 0, 4, partial, 2, 0, 4, 3);
    EXPECT_EQ(pixel(partial, 0, 0)[0], 0);
    // As with convert, an odd start column is refused for YUV, although the rectangle lies fully
    // inside the frame.
    EXPECT_FALSE(frame.extract(1, 0, 4, 4).isValid());
}

}  // namespace
