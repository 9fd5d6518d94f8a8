#pragma once

#include <tolm/Image.h>

#include <cstdint>

// Byte arithmetic shared by the image operations. Every count is 64-bit so
// that no shape can wrap around; callers refuse what does not fit 31 bits.
namespace tolm_internal {
namespace image {

// Largest block the image class allocates or addresses (pixels, padding and
// counter): getDataSize() and row offsets are ints.
constexpr int64_t kMaxBlockBytes = INT32_MAX;

inline bool isYuv(tolm::Format format) noexcept {
    return format == tolm::Format::NV21 || format == tolm::Format::NV12;
}

// Bytes of one packed row (the luma row for the YUV formats).
inline int64_t rowBytes(int width, tolm::Format format) noexcept {
    return int64_t(width) * tolm::Image::getBytesPerPixel(format);
}

// Width and height of the interleaved chroma plane of a YUV frame, in pairs.
inline int64_t chromaWidth(int width) noexcept { return (int64_t(width) + 1) / 2; }
inline int64_t chromaHeight(int height) noexcept { return (int64_t(height) + 1) / 2; }

// Bytes of a width x height buffer; 0 for Unknown and non-positive sizes.
inline int64_t dataBytes(int width, int height, tolm::Format format) noexcept {
    if (width <= 0 || height <= 0) return 0;
    if (isYuv(format))
        return int64_t(width) * height + 2 * chromaWidth(width) * chromaHeight(height);
    return rowBytes(width, format) * height;
}

// The owned block: the data rounded up to a multiple of 4, then the counter.
inline int64_t counterOffset(int64_t dataSize) noexcept { return (dataSize + 3) & ~int64_t(3); }
inline int64_t blockBytes(int64_t dataSize) noexcept { return counterOffset(dataSize) + 4; }

// Shape check shared by allocation and wrapping: InvalidWidth, InvalidHeight,
// InvalidFormat for bad arguments; InvalidWidth for a row, InvalidMemory for a
// buffer that does not fit 31 bits.
inline tolm::Image::Error checkShape(int width, int height, tolm::Format format) noexcept {
    if (width <= 0) return tolm::Image::InvalidWidth;
    if (height <= 0) return tolm::Image::InvalidHeight;
    if (format == tolm::Format::Unknown) return tolm::Image::InvalidFormat;
    if (rowBytes(width, format) > kMaxBlockBytes) return tolm::Image::InvalidWidth;
    if (blockBytes(dataBytes(width, height, format)) > kMaxBlockBytes)
        return tolm::Image::InvalidMemory;
    return tolm::Image::Ok;
}

// Logs, at error level, that `operation` (as "Function Image::map(...)")
// does not work on images outside host memory.
void logNotOnHost(const char* operation, tolm::Image::MemoryResidence residence);

}  // namespace image
}  // namespace tolm_internal
