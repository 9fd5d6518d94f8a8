#include "Image/TiffLayout.h"

#include <vector>

namespace tolm_internal {
namespace image {

namespace {

constexpr uint16_t kBitsPerSample = 258;
constexpr uint16_t kPhotometric = 262;
constexpr uint16_t kSamplesPerPixel = 277;
constexpr uint16_t kPlanarConfig = 284;
constexpr uint16_t kSampleFormat = 339;
constexpr uint16_t kDataType = 32996;  // the older tag that libtiff maps to SampleFormat

constexpr uint32_t kMinIsWhite = 0, kMinIsBlack = 1, kSeparated = 5;
constexpr uint32_t kPlanarSeparate = 2;
constexpr uint32_t kUnsigned = 1, kSigned = 2, kFloat = 3, kVoid = 4;

// libtiff reads at most this many entries of one directory.
constexpr uint64_t kMaxEntries = 65535;
// Per-sample arrays longer than this are not a picture any codec reads.
constexpr uint64_t kMaxValues = 65535;

class Directory {
public:
    explicit Directory(const ByteReader& read) : read_(read) {}

    // Reads the header and the first directory's entry table; false when the
    // bytes are no TIFF or the table cannot be read (libtiff fails then).
    bool open() {
        uint8_t head[16];
        if (!read_(0, 8, head)) return false;
        if (head[0] == 'I' && head[1] == 'I')
            little_ = true;
        else if (head[0] == 'M' && head[1] == 'M')
            little_ = false;
        else
            return false;
        const uint64_t magic = number(head + 2, 2);
        uint64_t first = 0;
        if (magic == 42) {
            first = number(head + 4, 4);
        } else if (magic == 43) {
            if (!read_(8, 8, head + 8) || number(head + 4, 2) != 8) return false;
            big_ = true;
            first = number(head + 8, 8);
        } else {
            return false;
        }
        uint8_t count[8];
        const size_t countBytes = big_ ? 8 : 2;
        if (!read_(first, countBytes, count)) return false;
        const uint64_t entries = number(count, countBytes);
        if (entries > kMaxEntries) return false;
        entrySize_ = big_ ? 20 : 12;
        table_.resize(size_t(entries * entrySize_));
        return first <= UINT64_MAX - countBytes &&
               (table_.empty() || read_(first + countBytes, table_.size(), table_.data()));
    }

    // The tag's value (one value, or per-sample values that must agree).
    // `present` tells whether the tag is there; false when a present tag
    // cannot be read, holds no integer, or its repeats or samples differ.
    bool value(uint16_t tag, uint64_t samples, bool& present, uint64_t& result) const {
        present = false;
        for (size_t at = 0; at < table_.size(); at += entrySize_) {
            const uint8_t* entry = table_.data() + at;
            if (number(entry, 2) != tag) continue;
            uint64_t v = 0;
            if (!entryValue(entry, samples, v)) return false;
            if (present && v != result) return false;
            present = true;
            result = v;
        }
        return true;
    }

private:
    uint64_t number(const uint8_t* p, size_t bytes) const {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v |= uint64_t(p[little_ ? i : bytes - 1 - i]) << (8 * i);
        return v;
    }

    static size_t integerSize(uint64_t type) {
        switch (type) {
            case 1:  // BYTE
            case 6:  // SBYTE
                return 1;
            case 3:  // SHORT
            case 8:  // SSHORT
                return 2;
            case 4:  // LONG
            case 9:  // SLONG
                return 4;
            case 16:  // LONG8
            case 17:  // SLONG8
                return 8;
            default:
                return 0;
        }
    }

    bool entryValue(const uint8_t* entry, uint64_t samples, uint64_t& result) const {
        const size_t size = integerSize(number(entry + 2, 2));
        const uint64_t count = big_ ? number(entry + 4, 8) : number(entry + 4, 4);
        if (size == 0 || count == 0 || count > kMaxValues) return false;
        // One value, or (libtiff's per-sample form) the first `samples` of
        // them, which must be equal.
        const uint64_t used = count == 1 ? 1 : samples;
        if (used == 0 || used > count) return false;
        const size_t bytes = size_t(count) * size;
        const size_t inline_ = big_ ? 8 : 4;
        std::vector<uint8_t> values(bytes);
        const uint8_t* field = entry + (big_ ? 12 : 8);
        if (bytes <= inline_) {
            values.assign(field, field + bytes);
        } else if (!read_(number(field, inline_), bytes, values.data())) {
            return false;
        }
        result = number(values.data(), size);
        for (uint64_t i = 1; i < used; ++i)
            if (number(values.data() + i * size, size) != result) return false;
        return true;
    }

    const ByteReader& read_;
    bool little_ = true;
    bool big_ = false;
    size_t entrySize_ = 12;
    std::vector<uint8_t> table_;
};

bool layoutIsSafe(bool greyPossible, uint64_t photometric, uint64_t samples, uint64_t bits,
                  uint64_t planar, uint64_t format) {
    const bool grey = greyPossible || photometric == kMinIsWhite || photometric == kMinIsBlack;
    if (grey && bits < 8 && (planar == kPlanarSeparate || (bits == 1 && samples % 8 == 0)))
        return false;
    if (photometric == kSeparated && format == kFloat) return false;
    // FreeImage writes both planes into a pixel of one sample.
    if (planar == kPlanarSeparate && samples == 2) return false;
    return true;
}

// SampleFormat of a DataType value.
uint64_t formatOfDataType(uint64_t type) {
    switch (type) {
        case 0:
            return kVoid;
        case 1:
            return kSigned;
        case 2:
            return kUnsigned;
        case 3:
            return kFloat;
        default:
            return type;
    }
}

}  // namespace

bool tiffLayoutIsSafe(const ByteReader& read) {
    Directory directory(read);
    if (!directory.open()) return true;
    bool present = false;
    uint64_t samples = 1, photometric = 0, bits = 1, planar = 1, format = kUnsigned, dataType = 0;
    if (!directory.value(kSamplesPerPixel, 1, present, samples)) return false;
    if (!present) samples = 1;
    bool photometricPresent = false, dataTypePresent = false;
    if (!directory.value(kPhotometric, 1, photometricPresent, photometric) ||
        !directory.value(kBitsPerSample, samples, present, bits) ||
        !directory.value(kPlanarConfig, 1, present, planar) ||
        !directory.value(kSampleFormat, samples, present, format) ||
        !directory.value(kDataType, samples, dataTypePresent, dataType))
        return false;
    // Either sample format tag may be the one libtiff keeps.
    return layoutIsSafe(!photometricPresent, photometric, samples, bits, planar, format) &&
           (!dataTypePresent || layoutIsSafe(!photometricPresent, photometric, samples, bits,
                                             planar, formatOfDataType(dataType)));
}

}  // namespace image
}  // namespace tolm_internal
