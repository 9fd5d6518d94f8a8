/*
 * Stores raw images as a 29-byte header followed by the pixel block and reads them back, keeping
 * the file little-endian on either kind of host. Writing is one call, which fills the header in a
 * local buffer and then streams the elements. Reading takes two calls in order: the first checks
 * the header and leaves the stream at the first pixel, so the caller can size its buffer before
 * the second fills it. Header integers are assembled byte by byte, while elements are copied whole
 * and reversed only on a big-endian host.
 */
#include "OpticalFlow/RawImageFile.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace RawImageFile {
namespace {

bool hostIsLittleEndian() {
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Shifting out the low byte first fixes the file order whatever the host: 640 is 0x280 and is
// stored as 80 02 00 00.
void putInt32(unsigned char* out, int32_t value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

int32_t getInt32(const unsigned char* in) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= uint32_t(in[i]) << (8 * i);
    int32_t value;
    std::memcpy(&value, &bits, 4);
    return value;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool tagMatches(const char (&fileTag)[kTagSize], const char* tag) {
    // A tag that fills all 16 bytes has no NUL; find then returns the end, so the length is 16 and
    // nothing past the array is read.
    const size_t fileLength = std::find(fileTag, fileTag + kTagSize, '\0') - fileTag;
    if (fileLength != std::strlen(tag)) return false;
    for (size_t i = 0; i < fileLength; ++i)
        if (lowerAscii(fileTag[i]) != lowerAscii(tag[i])) return false;
    return true;
}

// Bytes left between the read position and the end, or -1 when the stream
// cannot tell (not seekable).
int64_t remainingBytes(std::istream& stream) {
    const std::istream::pos_type here = stream.tellg();
    if (here == std::istream::pos_type(-1)) return -1;
    stream.seekg(0, std::ios::end);
    const std::istream::pos_type end = stream.tellg();
    stream.seekg(here);
    // A failed seek leaves error bits that would make later reads fail, so they are cleared and
    // the old position is restored before the size is reported as unknown.
    if (end == std::istream::pos_type(-1) || !stream) {
        stream.clear();
        stream.seekg(here);
        return -1;
    }
    return static_cast<int64_t>(end - here);
}

void reverseEachElement(unsigned char* bytes, size_t elementSize, size_t count) {
    for (size_t i = 0; i < count; ++i)
        std::reverse(bytes + i * elementSize, bytes + (i + 1) * elementSize);
}

}  // namespace

int32_t checkedElementCount(int64_t width, int64_t height, int64_t channels) {
    if (width < 0 || height < 0 || channels < 0)
        throw std::invalid_argument("Image: negative size");
    // Each factor is below 2^31, so the first product fits 63 bits; the
    // second is only formed when the first is small enough.
    const int64_t pixels = width * height;
    // Dividing the limit avoids forming too large a product: with 3 channels the bound is
    // 715827882 pixels, so 40000 x 20000 is refused. Zero channels skip the division and give 0.
    if (pixels > INT32_MAX || (channels != 0 && pixels > INT32_MAX / channels))
        throw std::invalid_argument("Image: element count exceeds 32 bits");
    return static_cast<int32_t>(pixels * channels);
}

bool write(std::ostream& stream, const char* tag, const Header& header, const void* elements,
           size_t elementSize, int32_t elementCount) {
    unsigned char head[kHeaderSize] = {};
    // Copies at most 15 characters into a zeroed buffer, so the tag field ends in NUL.
    std::strncpy(reinterpret_cast<char*>(head), tag, kTagSize - 1);
    putInt32(head + 16, header.width);
    putInt32(head + 20, header.height);
    putInt32(head + 24, header.channels);
    head[28] = header.imageType;
    stream.write(reinterpret_cast<const char*>(head), kHeaderSize);
    if (elementCount > 0 && elements != nullptr) {
        const size_t bytes = elementSize * static_cast<size_t>(elementCount);
        if (hostIsLittleEndian()) {
            stream.write(static_cast<const char*>(elements), static_cast<std::streamsize>(bytes));
        } else {
            // The caller's elements are const, so the reversal works on a copy.
            std::vector<unsigned char> copy(static_cast<const unsigned char*>(elements),
                                            static_cast<const unsigned char*>(elements) + bytes);
            reverseEachElement(copy.data(), elementSize, static_cast<size_t>(elementCount));
            stream.write(reinterpret_cast<const char*>(copy.data()),
                         static_cast<std::streamsize>(bytes));
        }
    }
    return !stream.fail();
}

bool readHeader(std::istream& stream, const char* tag, size_t elementSize, Header& header) {
    char fileTag[kTagSize];
    if (!stream.read(fileTag, kTagSize)) return false;
    if (!tagMatches(fileTag, tag)) {
        std::cout << "The type of the image is different from the type of the object!" << std::endl;
        return false;
    }
    unsigned char head[kHeaderSize - kTagSize];
    if (!stream.read(reinterpret_cast<char*>(head), sizeof(head))) return false;
    Header h;
    h.width = getInt32(head);
    h.height = getInt32(head + 4);
    h.channels = getInt32(head + 8);
    h.imageType = head[12];
    int32_t count;
    try {
        count = checkedElementCount(h.width, h.height, h.channels);
    } catch (const std::invalid_argument&) {
        return false;
    }
    // Formed in 64 bits: 134217728 doubles are exactly 1 GiB and still pass, one more is refused.
    const uint64_t payload = uint64_t(count) * elementSize;
    if (payload > kMaxPayloadBytes) return false;
    const int64_t remaining = remainingBytes(stream);
    if (remaining >= 0 && uint64_t(remaining) < payload) return false;
    // Assigned after the last check, so a failed call leaves the caller's header unchanged.
    header = h;
    return true;
}

bool readElements(std::istream& stream, void* elements, size_t elementSize, int32_t elementCount) {
    if (elementCount <= 0) return true;
    const size_t bytes = elementSize * static_cast<size_t>(elementCount);
    if (!stream.read(static_cast<char*>(elements), static_cast<std::streamsize>(bytes)))
        return false;
    if (!hostIsLittleEndian())
        reverseEachElement(static_cast<unsigned char*>(elements), elementSize,
                           static_cast<size_t>(elementCount));
    return true;
}

}  // namespace RawImageFile
