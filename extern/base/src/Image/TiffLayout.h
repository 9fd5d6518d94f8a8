#pragma once

// A header check of TIFF files before FreeImage decodes them. Debian's
// FreeImage ends the process with a failed assert (in its TIFF pixel
// assignment) for a few sample layouts, and writes past its bitmap for
// others, instead of reporting an error; this reads the first directory, the
// one FreeImage decodes, and names those layouts so that the loaders can
// refuse them as undecodable files.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tolm_internal {
namespace image {

// Copies `size` bytes at `offset` of the encoded file into `out`; false when
// the file does not hold them.
using ByteReader = std::function<bool(uint64_t offset, size_t size, void* out)>;

// False for the layouts that reach FreeImage's asserts, as the first
// directory of a classic or BigTIFF file gives them (tags read as libtiff
// reads them; photometric missing counts as grey):
//   - grey samples below 8 bits in separate planes, or 1-bit grey samples
//     packed 8 or 16 to a pixel;
//   - separated (CMYK) pictures of floating-point samples;
//   - two samples a pixel in separate planes (FreeImage writes both planes
//     into a pixel of one sample).
// Also false when one of those tags cannot be read or its values differ per
// sample or between repeats (libtiff refuses such files too). True for every
// other file, including bytes that are not a TIFF at all: FreeImage reports
// those itself.
bool tiffLayoutIsSafe(const ByteReader& read);

}  // namespace image
}  // namespace tolm_internal
