#pragma once

// Image files and encoded images through FreeImage. Internal: FreeImage types
// stay out of the public headers.
//
// Pixel order: the codecs see byte 0 of a pixel as red, 1 as green, 2 as blue
// and 3 as alpha, whatever order FreeImage keeps in memory on the platform
// (FI_RGBA_*), so R8G8B8 keeps its colours and B8G8R8 is stored with red and
// blue exchanged. Rows are top row first in images and bottom row first in
// bitmaps.

#include <FreeImage.h>
#include <tolm/Image.h>

#include <cstdint>

namespace tolm {

namespace detail {

// Starts FreeImage once per process with exactly the ten enabled codecs (BMP,
// JPEG, PBM, PBM raw, PGM, PGM raw, PNG, PPM, PPM raw, TIFF) and routes its
// messages to the log. Throws what the start-up throws (and will try again on
// the next call).
void checkFreeImageInitialisation();

// The load limits (see Image): a decoded picture has at most kMaxLoadSide
// pixels on each side and kMaxLoadPixels pixels, and FreeImage's bitmap of it
// (rows padded to 4 bytes) at most 2^31 - 1 bytes. A face fills a few hundred
// pixels of any camera picture; 16384 is above every camera sensor's side and
// 2^27 (134 million) above every still camera's pixel count, while the largest
// decoded picture (512 MiB at four bytes a pixel) still leaves room for the
// bitmap beside it in a 32-bit process.
constexpr uint64_t kMaxLoadSide = 16384;
constexpr uint64_t kMaxLoadPixels = uint64_t(1) << 27;

// True when a picture of width x height at `bitsPerPixel` is within the load
// limits.
bool decodedSizeFits(uint64_t width, uint64_t height, unsigned bitsPerPixel) noexcept;

// Replaces `image` by the decoded bitmap (R8, R16, R8G8B8 or R8G8B8X8) and
// releases the bitmap on every path. A bitmap beyond the load limits gives
// InvalidMemory; one whose rows do not hold its format InvalidBitmap.
Result<Image::Error> createImageFromBitmap(FIBITMAP* bitmap, Image& image) noexcept;

}  // namespace detail

// A bitmap of the image's pixels that `codec` can write, with the save flags
// for `level` in `flags`; null (with the reason logged) otherwise.
FIBITMAP* imageToBitmap(const Image& image, FREE_IMAGE_FORMAT codec, Image::ImageCompression level,
                        int& flags) noexcept;

}  // namespace tolm
