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

namespace tolm {

namespace detail {

// Starts FreeImage once per process with exactly the ten enabled codecs (BMP,
// JPEG, PBM, PBM raw, PGM, PGM raw, PNG, PPM, PPM raw, TIFF) and routes its
// messages to the log. Throws what the start-up throws (and will try again on
// the next call).
void checkFreeImageInitialisation();

// Replaces `image` by the decoded bitmap (R8, R16, R8G8B8 or R8G8B8X8) and
// releases the bitmap on every path.
Result<Image::Error> createImageFromBitmap(FIBITMAP* bitmap, Image& image) noexcept;

}  // namespace detail

// A bitmap of the image's pixels that `codec` can write, with the save flags
// for `level` in `flags`; null (with the reason logged) otherwise.
FIBITMAP* imageToBitmap(const Image& image, FREE_IMAGE_FORMAT codec, Image::ImageCompression level,
                        int& flags) noexcept;

}  // namespace tolm
