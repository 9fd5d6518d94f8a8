/*
 * Checks which TIFF layouts tiffLayoutIsSafe accepts, using small files built in memory. Each test
 * describes a file as a TiffLayout, tiffBytes() encodes it, and safe() passes the check a callback
 * that reads from those bytes. Covered are sample layouts in both byte orders and both TIFF
 * variants, then unreadable or inconsistent tags.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Image/TiffLayout.h"
#include "base/Image/TiffTestUtil.h"

using namespace image_test;
using tolm_internal::image::tiffLayoutIsSafe;

namespace {

bool safe(const std::vector<uint8_t>& bytes) {
    return tiffLayoutIsSafe([&bytes](uint64_t offset, size_t size, void* out) {
        // The offset is tested first so that the subtraction cannot wrap. With 12 bytes, a read of
        // 4 at offset 10 fails because only 2 remain.
        if (offset > bytes.size() || size > bytes.size() - offset) return false;
        std::memcpy(out, bytes.data() + offset, size);
        return true;
    });
}

// The arguments are photometric, samples, bits, planar and sample format, so layout(5, 4, 8, 2, 1)
// is four 8-bit samples of photometric 5 in separate planes.
const auto layout = tiffLayout;

TEST(TiffLayout, NamesTheLayoutsTheCodecAbortsOn) {
    struct Case {
        const char* name;
        TiffLayout tiff;
        bool safe;
    };
    const Case cases[] = {
        {"bilevel in separate planes", layout(1, 1, 1, 2, 1), false},
        {"4-bit grey in separate planes", layout(0, 2, 4, 2, 1), false},
        {"eight 1-bit grey samples", layout(1, 8, 1, 1, 1), false},
        {"sixteen 1-bit grey samples", layout(0, 16, 1, 1, 1), false},
        {"float CMYK", layout(5, 4, 32, 1, 3), false},
        {"16-bit float CMY in planes", layout(5, 3, 16, 2, 3), false},
        {"two 8-bit separated planes", layout(5, 2, 8, 2, 1), false},
        {"float grey and alpha in planes", layout(1, 2, 32, 2, 3), false},
        {"8-bit RGB of two planes", layout(2, 2, 8, 2, 1), false},
        {"float palette of two planes", layout(3, 2, 32, 2, 3), false},
        {"two 8-bit samples interleaved", layout(2, 2, 8, 1, 1), true},
        {"bilevel", layout(1, 1, 1, 1, 1), true},
        {"two 4-bit grey samples", layout(0, 2, 4, 1, 1), true},
        {"8-bit grey in planes", layout(1, 1, 8, 2, 1), true},
        {"CMYK in planes", layout(5, 4, 8, 2, 1), true},
        {"float RGB", layout(2, 3, 32, 1, 3), true},
        {"4-bit RGB in planes", layout(2, 3, 4, 2, 1), true},
    };
    for (const Case& c : cases) {
        for (const bool bigEndian : {false, true})
            for (const bool bigTiff : {false, true}) {
                // The verdict must not depend on the encoding, so each case is written in all four
                // combinations of byte order and variant.
                TiffLayout t = c.tiff;
                t.bigEndian = bigEndian;
                t.bigTiff = bigTiff;
                EXPECT_EQ(safe(tiffBytes(t)), c.safe)
                    << c.name << (bigEndian ? " MM" : " II") << (bigTiff ? " BigTIFF" : "");
            }
    }
}

TEST(TiffLayout, TagsThatCannotBeReadAreRefused) {
    // Per-sample BitsPerSample arrays live outside the entry: equal values
    // are one value, different ones are refused as libtiff refuses them.
    TiffLayout equal = layout(5, 4, 8, 2, 1);
    equal.bitsPerSample = {8, 8, 8, 8};
    EXPECT_TRUE(safe(tiffBytes(equal)));
    // Equal values count as one, so this is judged as plain 4-bit grey in separate planes and
    // refused for that layout, not for its array.
    TiffLayout planes = layout(1, 3, 4, 2, 1);
    planes.bitsPerSample = {4, 4, 4};
    EXPECT_FALSE(safe(tiffBytes(planes)));
    TiffLayout differ = layout(2, 3, 8, 1, 1);
    differ.bitsPerSample = {8, 16, 8};
    EXPECT_FALSE(safe(tiffBytes(differ)));

    // An array that points past the end of the file.
    std::vector<uint8_t> cut = tiffBytes(equal);
    // Drops the pixels (3 * 2 * 4 = 24 bytes) and the array before them (4 values of 2 bytes). The
    // directory stays whole, but its BitsPerSample entry now points exactly at the end of the
    // file.
    cut.resize(cut.size() - 3 * 2 * 4 - 4 * 2);
    EXPECT_FALSE(safe(cut));

    // Bytes that are no TIFF, or whose directory cannot be read, are left to
    // the codec, which reports them.
    const std::string notTiff = "P5 1 1 255\n";
    EXPECT_TRUE(safe(std::vector<uint8_t>(notTiff.begin(), notTiff.end())));
    // In full this layout is refused, as the table above shows. Cut to 12 bytes it keeps the
    // 8-byte header, the entry count and 2 bytes of the first entry, so acceptance here comes from
    // the unreadable directory.
    std::vector<uint8_t> header = tiffBytes(layout(5, 2, 8, 2, 1));
    header.resize(12);
    EXPECT_TRUE(safe(header));
    EXPECT_TRUE(safe({}));
}

}  // namespace
