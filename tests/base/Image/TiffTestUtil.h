/*
 * Builds complete TIFF files in memory from a handful of fields. tiffBytes() first sizes the
 * header, directory and out-of-line arrays to learn where the pixels start, then writes these
 * parts in that order, followed by the pixels. Field values are not checked against each other,
 * which lets tests describe invalid files.
 */
#pragma once

#include <cstdint>
#include <vector>

namespace image_test {

// A one-strip uncompressed TIFF written field by field, so that tests can
// describe layouts that no encoder writes.
struct TiffLayout {
    // The defaults describe a valid 3 x 2 image of one 8-bit grey sample, so a test sets only what
    // it is about.
    uint32_t width = 3, height = 2;
    uint32_t photometric = 1, samples = 1, bits = 8, planar = 1, sampleFormat = 1;
    bool bigEndian = false;
    bool bigTiff = false;
    // Per-sample BitsPerSample values, when not one value for all samples.
    std::vector<uint32_t> bitsPerSample;
};

inline TiffLayout tiffLayout(uint32_t photometric, uint32_t samples, uint32_t bits, uint32_t planar,
                             uint32_t sampleFormat) {
    TiffLayout t;
    t.photometric = photometric;
    t.samples = samples;
    t.bits = bits;
    t.planar = planar;
    t.sampleFormat = sampleFormat;
    return t;
}

inline std::vector<uint8_t> tiffBytes(const TiffLayout& t) {
    struct Entry {
        uint16_t tag, type;
        std::vector<uint32_t> values;
    };
    // Rounds each sample up to whole bytes, so two 4-bit samples on 3 x 2 pixels take 12 bytes,
    // not 6. It uses bits even when bitsPerSample is filled.
    const uint32_t pixelBytes = t.width * t.height * t.samples * ((t.bits + 7) / 8);
    // Type 3 is a 16-bit value and type 4 a 32-bit one. TIFF wants entries in ascending tag order,
    // and the strip offset must stay at index 5, where it is patched below.
    std::vector<Entry> entries = {
        {256, 4, {t.width}},
        {257, 4, {t.height}},
        {258, 3, t.bitsPerSample.empty() ? std::vector<uint32_t>{t.bits} : t.bitsPerSample},
        {259, 3, {1}},
        {262, 3, {t.photometric}},
        {273, 4, {0}},  // strip offset, set below
        {277, 3, {t.samples}},
        {278, 4, {t.height}},
        {279, 4, {pixelBytes}},
        {284, 3, {t.planar}},
        {339, 3, {t.sampleFormat}},
    };
    const size_t offsetBytes = t.bigTiff ? 8 : 4;
    const size_t entryBytes = t.bigTiff ? 20 : 12;
    const size_t headerBytes = t.bigTiff ? 16 : 8;
    // Entry count, 11 entries and the next-directory offset: 2 + 132 + 4 = 138 bytes in classic
    // TIFF, 8 + 220 + 8 = 236 in BigTIFF.
    const size_t tableBytes = (t.bigTiff ? 8 : 2) + entries.size() * entryBytes + offsetBytes;
    size_t extra = headerBytes + tableBytes;  // out-of-line arrays go after the table
    std::vector<uint8_t> arrays;

    std::vector<uint8_t> out;
    // Appends the low bytes of v in the file's byte order: 42 in two bytes is 2A 00 for II and 00
    // 2A for MM.
    auto put = [&](std::vector<uint8_t>& to, uint64_t v, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i)
            to.push_back(uint8_t(v >> (8 * (t.bigEndian ? bytes - 1 - i : i))));
    };
    for (const Entry& e : entries) {
        const size_t size = e.type == 3 ? 2 : 4;
        // Must match the inline test in the writing loop, or the strip offset will be wrong. Four
        // 16-bit values take 8 bytes: out of line in classic TIFF, inline in BigTIFF.
        if (e.values.size() * size > offsetBytes) extra += e.values.size() * size;
    }
    // Has to be set before the entries are written. In classic TIFF the pixels start at 8 + 138 =
    // 146, or at 154 with four BitsPerSample values.
    entries[5].values[0] = uint32_t(extra);  // pixels after the arrays

    out.push_back(t.bigEndian ? 'M' : 'I');
    out.push_back(t.bigEndian ? 'M' : 'I');
    put(out, t.bigTiff ? 43 : 42, 2);
    // BigTIFF states its offset size, 8, followed by a zero word.
    if (t.bigTiff) {
        put(out, 8, 2);
        put(out, 0, 2);
    }
    put(out, headerBytes, offsetBytes);
    put(out, entries.size(), t.bigTiff ? 8 : 2);
    size_t arrayAt = headerBytes + tableBytes;
    for (const Entry& e : entries) {
        const size_t size = e.type == 3 ? 2 : 4;
        put(out, e.tag, 2);
        put(out, e.type, 2);
        put(out, e.values.size(), t.bigTiff ? 8 : 4);
        std::vector<uint8_t> field;
        for (uint32_t v : e.values) put(field, v, size);
        if (field.size() <= offsetBytes) {
            // Padding goes after the value in both byte orders, because TIFF left-justifies short
            // values: a 16-bit 3 in an MM file becomes 00 03 00 00.
            field.resize(offsetBytes, 0);
            out.insert(out.end(), field.begin(), field.end());
        } else {
            // The entry holds the array's file offset instead; arrayAt moves on by the same amount
            // as arrays grows, which keeps the two in step.
            put(out, arrayAt, offsetBytes);
            arrays.insert(arrays.end(), field.begin(), field.end());
            arrayAt += field.size();
        }
    }
    put(out, 0, offsetBytes);  // no next directory
    out.insert(out.end(), arrays.begin(), arrays.end());
    for (uint32_t i = 0; i < pixelBytes; ++i) out.push_back(uint8_t(i * 37));
    return out;
}

}  // namespace image_test
