#pragma once

// The raw image file of Image<T>, little-endian, no gaps, no trailer:
//
//   offset  size  content
//   0       16    type tag: ASCII name of the element type, NUL-filled
//                 ("d" for double, "t" for unsigned short)
//   16      4     width, int32
//   20      4     height, int32
//   24      4     channels, int32
//   28      1     imageType
//   29      n     width * height * channels elements, interleaved row-major
//
// Headers come from outside: sizes are validated (non-negative, the element
// count within 32 bits and the pixel block within kMaxPayloadBytes) and a
// seekable stream must hold the whole pixel block before anything is
// allocated.

#include <cstddef>
#include <cstdint>
#include <fstream>

namespace RawImageFile {

constexpr int kTagSize = 16;
constexpr int kHeaderSize = 29;
// Largest pixel block a file may announce (1 GiB).
constexpr uint64_t kMaxPayloadBytes = uint64_t(1) << 30;

template <class T>
struct ElementTraits;
template <>
struct ElementTraits<double> {
    static constexpr const char* tag = "d";
};
template <>
struct ElementTraits<unsigned short> {
    static constexpr const char* tag = "t";
};

struct Header {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    uint8_t imageType = 0;
};

// width * height * channels; throws std::invalid_argument when a size is
// negative or the product exceeds INT32_MAX.
int32_t checkedElementCount(int64_t width, int64_t height, int64_t channels);

// Writes tag, header and elementCount elements of elementSize bytes (native
// order in memory, little-endian in the file). True when the stream
// accepted every byte.
bool write(std::ostream& stream, const char* tag, const Header& header, const void* elements,
           size_t elementSize, int32_t elementCount);

// Reads and checks the tag and the header. A tag that differs from `tag`
// (ASCII case ignored) writes "The type of the image is different from the
// type of the object!" to standard output. False on a short read, a tag
// mismatch, sizes out of range, or a seekable stream shorter than the
// announced pixel block.
bool readHeader(std::istream& stream, const char* tag, size_t elementSize, Header& header);

// Reads elementCount elements of elementSize bytes; false on a short read.
bool readElements(std::istream& stream, void* elements, size_t elementSize, int32_t elementCount);

}  // namespace RawImageFile
