/*
 * Moves pictures between Image and encoded files or memory by way of FreeImage bitmaps. Loading
 * chooses a codec, checks the header where the codec can read one alone, decodes, and lets
 * createImageFromBitmap reduce the many bitmap kinds to a few formats. Saving builds a bitmap with
 * imageToBitmap, which also asks whether the codec can write that depth. Both directions use
 * bitmapView and copyPixels for bounds and channel order, and turn the rows over because FreeImage
 * keeps the bottom row first. The entry points run startCodecs before they use FreeImage, and the
 * Format overloads add a conversion after decoding or before encoding.
 */
#include "Image/ImageCodec.h"

#include <tolm/Log.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>

#include "Image/ImageCv.h"
#include "Image/ImageLayout.h"
#include "Image/TiffLayout.h"
#include "SDK/ExceptionHandler.h"

namespace tolm {

using namespace tolm_internal::image;
using tolm_internal::convert::toCV::imageType;

namespace {

using Byte = unsigned char;

// The enabled codecs, in the order extension lookups meet them, with the
// type each one names.
struct Codec {
    FREE_IMAGE_FORMAT codec;
    Image::Type type;
};
constexpr Codec kEnabledCodecs[] = {
    {FIF_BMP, Image::BMP},    {FIF_JPEG, Image::JPG}, {FIF_PBM, Image::PPM},
    {FIF_PBMRAW, Image::PPM}, {FIF_PGM, Image::PPM},  {FIF_PGMRAW, Image::PPM},
    {FIF_PNG, Image::PNG},    {FIF_PPM, Image::PPM},  {FIF_PPMRAW, Image::PPM},
    {FIF_TIFF, Image::TIFF},
};

// The codec that encodes and decodes memory of each type, indexed by type.
constexpr FREE_IMAGE_FORMAT kCodecOfType[] = {FIF_BMP,    FIF_JPEG, FIF_PNG,
                                              FIF_PPMRAW, FIF_TIFF, FIF_UNKNOWN};

// FIF_UNKNOWN is not in the table, so this also answers whether a codec was recognised at all.
bool isEnabledCodec(FREE_IMAGE_FORMAT codec) {
    for (const Codec& enabled : kEnabledCodecs)
        if (enabled.codec == codec) return true;
    return false;
}

// Several codecs share a type, so the way back loses detail: FIF_PGM and FIF_PBMRAW both become
// PPM, for which codecOfType gives FIF_PPMRAW.
Image::Type typeOfCodec(FREE_IMAGE_FORMAT codec) {
    for (const Codec& enabled : kEnabledCodecs)
        if (enabled.codec == codec) return enabled.type;
    return Image::Unknown;
}

// FIF_UNKNOWN for Unknown; values above 5 log their own line first.
FREE_IMAGE_FORMAT codecOfType(Image::Type type) {
    // Unknown is itself the last index of the table, so the table must follow the order of the
    // enum.
    if (type <= Image::Unknown) return kCodecOfType[type];
    log::error("[Image] Failed to convert tolm type to fi type");
    return FIF_UNKNOWN;
}

// Ignoring the gamma of a PNG is asked for only with files; the same PNG in memory is decoded with
// no flags.
int loadFlags(FREE_IMAGE_FORMAT codec, bool fromFile) {
    if (codec == FIF_JPEG) return JPEG_ACCURATE;
    if (codec == FIF_PNG && fromFile) return PNG_IGNOREGAMMA;
    return 0;
}

// Logs `message` at error level and gives `code`.
Image::Error fail(Image::Error code, const char* message) {
    // Passed as an argument and not as the format, so a percent sign in the message prints as it
    // is.
    log::error("%s", message);
    return code;
}

// Loaders name the refused residence without the transfer advice.
Image::Error refuseLoadOn(const char* operation, Image::MemoryResidence residence) {
    log::error("[Image] Function %s is not supported for image with memory residence %i.",
               operation, int(residence));
    return Image::InvalidMemoryResidence;
}

void warnUnsupportedLevel() {
    log::warn("[Image] Unsupported additional flag. See tolm::Image::ImageCompression");
}

// Turns the one compression scale into each codec's own flags. For JPEG a higher level costs
// picture quality; PNG is lossless, so there it trades time for size.
int saveFlags(FREE_IMAGE_FORMAT codec, Image::ImageCompression level) {
    switch (codec) {
        case FIF_JPEG: {
            constexpr int kJpeg[] = {JPEG_QUALITYSUPERB, JPEG_QUALITYGOOD, JPEG_QUALITYNORMAL,
                                     JPEG_QUALITYAVERAGE, JPEG_QUALITYBAD};
            // The unsigned cast lets a single comparison refuse negative levels as well. A level
            // outside the table is reported and treated like the first entry.
            if (uint32_t(level) <= Image::BestCompression) return kJpeg[level];
            warnUnsupportedLevel();
            return JPEG_QUALITYSUPERB;
        }
        case FIF_PNG: {
            // The two middle levels share the default setting, so five levels give four results.
            constexpr int kPng[] = {PNG_Z_NO_COMPRESSION, PNG_Z_BEST_SPEED,
                                    PNG_Z_DEFAULT_COMPRESSION, PNG_Z_DEFAULT_COMPRESSION,
                                    PNG_Z_BEST_COMPRESSION};
            if (uint32_t(level) <= Image::BestCompression) return kPng[level];
            warnUnsupportedLevel();
            return PNG_Z_NO_COMPRESSION;
        }
        case FIF_TIFF:
            return TIFF_NONE;
        case FIF_BMP:
        case FIF_PPM:
            if (level != Image::NoCompression)
                log::warn(
                    "[Image] Unsupported additional flag. Image extension should be png or jpg. "
                    "See tolm::Image::ImageCompression");
            return 0;
        default:
            return 0;
    }
}

// Registered with FreeImage, which reports details through this callback while its functions
// merely return null or false. The line therefore appears before the caller's own error. A null
// message is replaced because %s needs a string.
void onCodecMessage(FREE_IMAGE_FORMAT codec, const char* message) {
    log::error("[Image] FreeImage error: format=%d, msg=%s", int(codec), message ? message : "");
}

// Runs the start-up; false (with the exception reported as raised in
// `function`) when it threw.
bool startCodecs(int line, const char* function) noexcept {
    // The callers are noexcept, so an exception let through would end the process. They pass in
    // their own line and function name, since values taken here would name this helper in the
    // report.
    try {
        detail::checkFreeImageInitialisation();
        return true;
    } catch (...) {
        tolm_internal::handleCaughtException("extern/base/src/Image", line, function);
        return false;
    }
}

struct BitmapDeleter {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

struct MemoryDeleter {
    void operator()(FIMEMORY* stream) const { FreeImage_CloseMemory(stream); }
};
using MemoryStream = std::unique_ptr<FIMEMORY, MemoryDeleter>;

// Matrix views of an image and of a bitmap's pixels (bitmap rows in memory
// order, which is top row first once the bitmap is flipped).
cv::Mat imageView(const Image& image) { return tolm_internal::convert::toCV::image(image); }

// An empty matrix when the bitmap's rows are not what `format` needs: no
// pixels, a depth of another format, or a pitch (FreeImage computes it in 32
// bits) shorter than a row.
cv::Mat bitmapView(FIBITMAP* bitmap, Format format) {
    // Widened to 64 bits so that the products below do not wrap. In the condition, the limits on
    // the sides stand before the products for the same reason. A row of 5 R8G8B8 pixels needs 15
    // bytes, so a pitch of 16 passes.
    const int64_t width = FreeImage_GetWidth(bitmap), height = FreeImage_GetHeight(bitmap);
    const int64_t pitch = FreeImage_GetPitch(bitmap);
    BYTE* bits = FreeImage_GetBits(bitmap);
    const int64_t bytesPerPixel = Image::getBytesPerPixel(format);
    if (!bits || bytesPerPixel == 0 || isYuv(format) ||
        FreeImage_GetBPP(bitmap) != 8 * bytesPerPixel || width <= 0 || height <= 0 ||
        width > kMaxBlockBytes || height > kMaxBlockBytes || pitch < width * bytesPerPixel ||
        pitch * height > kMaxBlockBytes)
        return cv::Mat();
    // The matrix borrows the bitmap's memory, so the bitmap must outlive it.
    return cv::Mat(int(height), int(width), imageType(format), bits, size_t(pitch));
}

// Copies pixels between our byte order and the bitmap's channel order (the
// FI_RGBA_* offsets): colour channels are swapped where FreeImage keeps
// blue first in memory.
void copyPixels(const cv::Mat& from, cv::Mat& to) {
    // `to` must already have the size and type of the result: OpenCV then writes into its memory,
    // where a mismatch would make it allocate a new buffer and leave the viewed pixels unchanged.
    // Single-channel pixels have no order to swap and are copied as they are.
    const bool blueFirst = FI_RGBA_RED == 2;
    if (blueFirst && from.channels() == 3)
        cv::cvtColor(from, to, cv::COLOR_RGB2BGR);
    else if (blueFirst && from.channels() == 4)
        cv::cvtColor(from, to, cv::COLOR_RGBA2BGRA);
    else
        from.copyTo(to);
}

// Runs pixel copies between views of equal size, which allocate nothing;
// false (with the exception reported) should OpenCV throw all the same.
template <class Copy>
bool copiedWithoutThrow(Copy copy) noexcept {
    // Used from noexcept functions, where an escaping exception would terminate the process.
    try {
        copy();
        return true;
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return false;
    }
}

// FreeImage keeps separated CMYK in 32-bit bitmaps and exports no conversion:
// R = (255 - C) * (255 - K) / 255 and so on, alpha opaque.
void cmykToRgba(FIBITMAP* bitmap) {
    const unsigned width = FreeImage_GetWidth(bitmap), height = FreeImage_GetHeight(bitmap);
    // Works in place on 4-byte pixels, so the bitmap must have 32 bits a pixel. Row order does not
    // matter, as each pixel is converted on its own.
    for (unsigned y = 0; y < height; ++y) {
        Byte* p = FreeImage_GetScanLine(bitmap, int(y));
        for (unsigned x = 0; x < width; ++x, p += 4) {
            const unsigned c = p[FI_RGBA_RED], m = p[FI_RGBA_GREEN], yellow = p[FI_RGBA_BLUE];
            // Holds 255 - K already, so the products below use it directly: C = 55 and K = 55 give
            // 200 * 200 / 255 = 156. All four inks are read before any byte is overwritten.
            const unsigned k = 255 - p[FI_RGBA_ALPHA];
            p[FI_RGBA_RED] = Byte((255 - c) * k / 255);
            p[FI_RGBA_GREEN] = Byte((255 - m) * k / 255);
            p[FI_RGBA_BLUE] = Byte((255 - yellow) * k / 255);
            p[FI_RGBA_ALPHA] = 255;
        }
    }
}

// Decoded sizes come from the file: a picture beyond the load limits is
// refused before any pixel is decoded.
bool headerFits(FIBITMAP* header) {
    if (!header) return true;  // the full load reports the failure
    const uint64_t width = FreeImage_GetWidth(header), height = FreeImage_GetHeight(header);
    // Measures the depth as stored. If the pixels are widened later, bitmapView and Image::create
    // apply their own limits to the larger result.
    if (detail::decodedSizeFits(width, height, FreeImage_GetBPP(header))) return true;
    log::error("[Image] Decoded image of %llux%llu pixels is too large", (unsigned long long)width,
               (unsigned long long)height);
    return false;
}

// The TIFF layouts that FreeImage aborts on or overruns its bitmap for are
// refused as files it cannot decode.
bool tiffDecodesSafely(const tolm_internal::image::ByteReader& read) {
    if (tolm_internal::image::tiffLayoutIsSafe(read)) return true;
    log::error("[Image] Unsupported TIFF sample layout");
    return false;
}

bool tiffMemoryDecodesSafely(const void* data, uint32_t size) {
    return tiffDecodesSafely([data, size](uint64_t offset, size_t bytes, void* out) {
        // Subtracting keeps the test from wrapping, as `offset + bytes` could. With 100 bytes of
        // data, reading 8 at offset 96 fails because only 4 remain.
        if (offset > size || bytes > size - offset) return false;
        std::memcpy(out, static_cast<const Byte*>(data) + offset, bytes);
        return true;
    });
}

bool tiffFileDecodesSafely(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return true;  // the load reports the failure
    return tiffDecodesSafely([&file](uint64_t offset, size_t bytes, void* out) {
        // Offsets come from the file and may exceed what a stream position can hold, so they are
        // tested before the cast.
        if (offset > uint64_t(std::numeric_limits<std::streamoff>::max())) return false;
        // An earlier short read leaves the stream in a failed state, in which later reads would
        // fail too; clearing it makes each read independent.
        file.clear();
        file.seekg(std::streamoff(offset));
        file.read(static_cast<char*>(out), std::streamsize(bytes));
        // A partial read counts as a failure, so the layout check does not see half-filled values.
        return bool(file) && size_t(file.gcount()) == bytes;
    });
}

// Scales a non-standard pixel type linearly to 8 bits a channel: colour types
// through the true-colour conversions (the standard-type conversion covers
// single channels only), everything else through the standard type.
FIBITMAP* toStandardBitmap(FIBITMAP* bitmap, FREE_IMAGE_TYPE type) {
    switch (type) {
        case FIT_RGB16:
        case FIT_RGBF:
            return FreeImage_ConvertTo24Bits(bitmap);
        case FIT_RGBA16:
        case FIT_RGBAF:
            return FreeImage_ConvertTo32Bits(bitmap);
        default:
            // TRUE stretches the picture's own lowest to highest value over 0 to 255, so the
            // outcome depends on its content. A type that cannot be converted gives null, which
            // replaceBy reports.
            return FreeImage_ConvertToStandardType(bitmap, TRUE);
    }
}

// Replaces the bitmap by a converted one; false when the conversion failed.
bool replaceBy(Bitmap& bitmap, FIBITMAP* converted) {
    // The old bitmap stays owned when the conversion failed. On success it is unloaded, so
    // `converted` must be a separate bitmap and raw pointers to the old one become invalid.
    if (!converted) {
        log::error("[Image] Failed to convert to bitmap");
        return false;
    }
    bitmap.reset(converted);
    return true;
}

}  // namespace

bool detail::decodedSizeFits(uint64_t width, uint64_t height, unsigned bitsPerPixel) noexcept {
    // The sides are tested first, so the product is formed only from values already within the
    // side limit.
    if (width > kMaxLoadSide || height > kMaxLoadSide || width * height > kMaxLoadPixels)
        return false;
    // FreeImage pads each row to a multiple of 4 bytes.
    const uint64_t pitch = (width * bitsPerPixel + 31) / 32 * 4;
    // 5 pixels of 24 bits are 120 bits: (120 + 31) / 32 * 4 = 16 bytes a row, where the packed row
    // has 15.
    return pitch * height <= uint64_t(kMaxBlockBytes);
}

// ---- Start-up ----

void detail::checkFreeImageInitialisation() {
    // Threads that arrive during the first run wait for it to finish. If that run throws, the flag
    // stays unset and the next call tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        // Must come first, because it registers the codecs that the loop below goes through. TRUE
        // keeps it from loading external plugins.
        FreeImage_Initialise(TRUE);
        FreeImage_SetOutputMessage(&onCodecMessage);
        // Each registered codec is set explicitly, so whatever kEnabledCodecs does not list is
        // switched off for the whole process.
        for (int codec = 0; codec < FreeImage_GetFIFCount(); ++codec)
            FreeImage_SetPluginEnabled(FREE_IMAGE_FORMAT(codec),
                                       isEnabledCodec(FREE_IMAGE_FORMAT(codec)));
    });
}

// ---- Image to bitmap ----

FIBITMAP* imageToBitmap(const Image& image, FREE_IMAGE_FORMAT codec, Image::ImageCompression level,
                        int& flags) noexcept {
    // Gives a bitmap that the caller must unload, or null after logging. `flags` is written only
    // once the pixels are in place, so it means something only with a bitmap.
    const Format format = image.getFormat();
    const int channels = Image::getChannelCount(format);
    const bool sixteen = format == Format::R16;
    // YUV formats get 12, which cannot equal 8 times their channel count, so no bitmap is
    // allocated and they are refused below. R8G8B8 gives 24 = 8 * 3 and passes; R16 has 16 bits
    // for one channel and needs its own test.
    const int bitsPerPixel = isYuv(format) ? 12 : 8 * Image::getBytesPerPixel(format);
    Bitmap bitmap;
    if (bitsPerPixel == 8 * channels || sixteen) {
        // R16 needs a bitmap of type FIT_UINT16, because a plain bitmap of 16 bits holds packed
        // RGB colour.
        bitmap.reset(
            sixteen ? FreeImage_AllocateT(FIT_UINT16, image.getWidth(), image.getHeight(), 16)
                    : FreeImage_Allocate(image.getWidth(), image.getHeight(), bitsPerPixel,
                                         FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK));
    }
    if (!bitmap) {
        log::error("[Image] Failed to convert tolm Image to freeimage bitmap");
        return nullptr;
    }
    // Pixels of an 8-bit bitmap are indexes into its palette. With entry i set to grey i, a pixel
    // value of 100 means grey 100.
    if (bitsPerPixel == 8) {
        RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
        for (int i = 0; i < 256; ++i)
            palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = Byte(i);
    }
    // Bitmaps keep the bottom row first: fill top-down, then flip.
    cv::Mat target = bitmapView(bitmap.get(), format);
    // The steps run in this order and stop at the first that fails; the holder then unloads the
    // bitmap.
    if (target.empty() ||
        !copiedWithoutThrow([&image, &target] { copyPixels(imageView(image), target); }) ||
        !FreeImage_FlipVertical(bitmap.get())) {
        log::error("[Image] Failed to convert tolm Image to freeimage bitmap");
        return nullptr;
    }

    flags = saveFlags(codec, level);

    // The JPEG codec answers that it exports 32 bits, but its encoder refuses
    // four channels: JPEG takes 8 and 24 bits only.
    const bool writable = sixteen ? FreeImage_FIFSupportsExportType(codec, FIT_UINT16)
                                  : FreeImage_FIFSupportsWriting(codec) &&
                                        FreeImage_FIFSupportsExportBPP(codec, bitsPerPixel) &&
                                        !(codec == FIF_JPEG && bitsPerPixel == 32);
    // The depth is not adapted to the codec here. A caller who wants a format the codec can take
    // uses a Format overload of the save methods.
    if (!writable) {
        log::error("[Image] Failed to save: cant save given image into chosen file format");
        return nullptr;
    }
    // Hands the bitmap over; without this the holder would unload it on return.
    return bitmap.release();
}

// ---- Bitmap to image ----

Result<Image::Error> detail::createImageFromBitmap(FIBITMAP* raw, Image& image) noexcept {
    // Takes ownership of `raw` whatever the outcome, so callers must not unload it. Null is
    // accepted so that a loader's result can be passed straight in. The target image is not
    // touched before its create call.
    if (!raw) return fail(Image::InvalidBitmap, "[Image] Passed bitmap is null");
    Bitmap bitmap(raw);
    // Comes before the conversions, which would allocate further bitmaps. For codecs that cannot
    // read a header alone, this is the first size check.
    if (!headerFits(raw)) return Image::InvalidMemory;
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(raw);
    Format format = Format::Unknown;
    bool cmyk = false;
    // 16-bit samples keep their full depth and are copied without scaling.
    if (type == FIT_UINT16 || type == FIT_INT16) {
        if (FreeImage_GetBPP(raw) != 16)
            return fail(Image::InvalidFormat, "[Image] Failed to understand image format");
        format = Format::R16;
    } else {
        if (type != FIT_BITMAP && !replaceBy(bitmap, toStandardBitmap(bitmap.get(), type)))
            return Image::InvalidBitmap;
        // Asked of the holder and not of `raw`, which replaceBy may have unloaded by now. From
        // here on `raw` must not be used.
        const unsigned depth = FreeImage_GetBPP(bitmap.get());
        const FREE_IMAGE_COLOR_TYPE colour = FreeImage_GetColorType(bitmap.get());
        // Below 8 bits every bitmap has a palette: grey it. Inverted grey is
        // made upright the same way; colour palettes become true colour.
        if (depth < 8 || (depth == 8 && colour == FIC_MINISWHITE)) {
            if (!replaceBy(bitmap, FreeImage_ConvertToGreyscale(bitmap.get())))
                return Image::InvalidBitmap;
        } else if (depth == 8 && colour == FIC_PALETTE) {
            // Transparent palette entries can only survive in an alpha channel, hence 32 bits for
            // them and 24 for an opaque palette.
            FIBITMAP* converted = FreeImage_IsTransparent(bitmap.get())
                                      ? FreeImage_ConvertTo32Bits(bitmap.get())
                                      : FreeImage_ConvertTo24Bits(bitmap.get());
            if (!replaceBy(bitmap, converted)) return Image::InvalidBitmap;
        } else if (depth == 16 && colour == FIC_RGB) {
            // 16-bit RGB (5-5-5 or 5-6-5) has no format of its own.
            if (!replaceBy(bitmap, FreeImage_ConvertTo24Bits(bitmap.get())))
                return Image::InvalidBitmap;
        }
        // Depth and colour type are read again because the branches above may have replaced the
        // bitmap.
        const unsigned bits = FreeImage_GetBPP(bitmap.get());
        switch (FreeImage_GetColorType(bitmap.get())) {
            case FIC_MINISBLACK:
            case FIC_MINISWHITE:
                format = bits == 8 ? Format::R8 : Format::Unknown;
                break;
            case FIC_RGB:
                // FreeImage also calls a 32-bit bitmap FIC_RGB when its alpha is opaque
                // throughout, so 32 bits are accepted here as well as under FIC_RGBALPHA.
                format =
                    bits == 24 ? Format::R8G8B8 : (bits == 32 ? Format::R8G8B8X8 : Format::Unknown);
                break;
            case FIC_RGBALPHA:
                format = bits == 32 ? Format::R8G8B8X8 : Format::Unknown;
                break;
            case FIC_CMYK:
                log::debug("[Image] Converting cmyk2bgra");
                if (bits != 32)
                    return fail(Image::InvalidFormat, "[Image] Failed to convert cmyk2rgba");
                // Only noted for now: cmykToRgba walks the pixels and must wait until bitmapView
                // has accepted the rows.
                cmyk = true;
                format = Format::R8G8B8X8;
                break;
            default:
                log::error("[Image] Unsupported color type");
                return Image::InvalidFormat;
        }
        if (format == Format::Unknown)
            return fail(Image::InvalidFormat, "[Image] Failed to understand image format");
    }
    // The rows are checked before anything reads them.
    const cv::Mat rows = bitmapView(bitmap.get(), format);
    if (rows.empty()) return fail(Image::InvalidBitmap, "[Image] Failed to convert to bitmap");
    if (cmyk) cmykToRgba(bitmap.get());
    // From here on the previous content of `image` is gone. The new rows are packed while the
    // bitmap's are padded, so the copy goes through two views, each with its own row step.
    if (!image.create(rows.cols, rows.rows, format, false, Image::MemoryCPU, 0))
        return fail(Image::InvalidFormat, "[Image] Failed to convert to tolm format");
    // Bitmap rows are bottom row first: they are copied as they are and then
    // turned over in place, while the image's rows are still in the cache.
    if (!copiedWithoutThrow([&image, &rows] {
            cv::Mat target = imageView(image);
            copyPixels(rows, target);
            cv::flip(target, target, 0);
        })) {
        // Empties the image, so that partly copied pixels do not pass for a valid picture.
        image.release();
        return fail(Image::InvalidFormat, "[Image] Failed to convert to tolm format");
    }
    return Image::Ok;
}

// ---- Type guessing ----

Result<Image::Error> Image::guessTypeFromMemory(const void* data, uint32_t size,
                                                Type& type) noexcept {
    if (!data) return fail(Image::InvalidDataPtr, "[Image] Passed data is nullptr");
    if (!startCodecs(__LINE__, __PRETTY_FUNCTION__)) return FailedToInitialize;
    // The stream reads the caller's bytes in place, so they must stay alive until it is closed.
    // The cast only satisfies the signature, as nothing is written.
    MemoryStream stream(FreeImage_OpenMemory(static_cast<BYTE*>(const_cast<void*>(data)), size));
    if (!stream) return fail(Image::InvalidMemory, "[Image] Failed to open memory");
    const FREE_IMAGE_FORMAT codec = FreeImage_GetFileTypeFromMemory(stream.get(), 0);
    // Data that no enabled codec recognises still gives Ok, with `type` set to Unknown. After an
    // error `type` keeps the caller's value.
    type = typeOfCodec(codec);
    return Ok;
}

// ---- Encoding ----

Result<Image::Error> Image::saveToMemory(Type type, IArchive* archive,
                                         ImageCompression compression) const noexcept {
    if (!archive) return fail(Image::InvalidArchive, "[Image] Input archive is nullptr");
    if (!isValid()) return fail(Image::InvalidImage, "[Image] Invalid image");
    // isValid() also accepts wrapped device memory, so the residence needs a test of its own
    // before the pixels are read.
    if (residence_ != MemoryCPU) {
        logNotOnHost("Function Image::saveToMemory(...)", residence_);
        return InvalidMemoryResidence;
    }
    if (!startCodecs(__LINE__, __PRETTY_FUNCTION__)) return FailedToInitialize;
    const FREE_IMAGE_FORMAT codec = codecOfType(type);
    if (codec == FIF_UNKNOWN) return fail(Image::InvalidType, "[Image] Unsupported image type.");
    int flags = 0;
    Bitmap bitmap(imageToBitmap(*this, codec, compression, flags));
    if (!bitmap) return fail(Image::InvalidBitmap, "[Image] Converted bitmap is NULL");
    MemoryStream stream(FreeImage_OpenMemory());
    if (!stream) return fail(Image::InvalidMemory, "[Image] Failed to open memory");
    if (!FreeImage_SaveToMemory(codec, bitmap.get(), stream.get(), flags))
        return fail(Image::FailedToSave, "[Image] Failed to encode for some reason");
    // FreeImage lends a pointer into the stream's own buffer, so the bytes must reach the archive
    // before the stream closes.
    BYTE* bytes = nullptr;
    DWORD length = 0;
    FreeImage_AcquireMemory(stream.get(), &bytes, &length);
    bool written = false;
    // The archive is supplied by the caller and may throw, while this method is noexcept; an
    // exception counts as a failed write. The size is announced first so that the archive can
    // prepare for it.
    try {
        archive->setSizeHint(length);
        written = archive->write(bytes, length);
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
    }
    if (!written) return fail(Image::InvalidArchive, "[Image] Failed to write into archive");
    return Ok;
}

Result<Image::Error> Image::saveToMemory(Type type, IArchive* archive,
                                         Format format) const noexcept {
    // A valid host image already in the format would only be copied; every
    // other image goes through the conversion, whose refusals come first.
    if (format == format_ && isValid() && residence_ == MemoryCPU)
        return saveToMemory(type, archive, NoCompression);
    Image converted;
    // Converts the full picture into a temporary, so this image stays as it is. A conversion error
    // is returned unchanged.
    const Result<Error> done = convert(converted, 0, 0, width_, height_, format, CPU);
    if (!done) return done;
    return converted.saveToMemory(type, archive, NoCompression);
}

Result<Image::Error> Image::save(const char* path, ImageCompression compression) const noexcept {
    if (!isValid()) return fail(Image::InvalidImage, "[Image] Invalid image");
    if (!path)
        return fail(Image::InvalidPath, "[Image] Failed to save to path, because its nullptr");
    if (residence_ != MemoryCPU) {
        logNotOnHost("Function Image::save(...)", residence_);
        return InvalidMemoryResidence;
    }
    if (!startCodecs(__LINE__, __PRETTY_FUNCTION__)) return FailedToInitialize;
    // The extension alone decides the codec: a path ending in .png is written as PNG. A path
    // without an enabled extension is refused before any bitmap is built.
    const FREE_IMAGE_FORMAT codec = FreeImage_GetFIFFromFilename(path);
    if (!isEnabledCodec(codec)) {
        log::error("[Image] Failed to deduce file format from path: %s", path);
        return InvalidType;
    }
    int flags = 0;
    Bitmap bitmap(imageToBitmap(*this, codec, compression, flags));
    if (!bitmap) return fail(Image::InvalidBitmap, "[Image] Converted bitmap is NULL");
    if (!FreeImage_Save(codec, bitmap.get(), path, flags))
        return fail(Image::FailedToSave, "[Image] Failed to save for some reason");
    return Ok;
}

Result<Image::Error> Image::save(const char* path, Format format) const noexcept {
    // Takes the same shortcut as saveToMemory, which saves a full copy of the picture.
    if (format == format_ && isValid() && residence_ == MemoryCPU) return save(path, NoCompression);
    Image converted;
    const Result<Error> done = convert(converted, 0, 0, width_, height_, format, CPU);
    if (!done) return done;
    return converted.save(path, NoCompression);
}

// ---- Decoding ----

namespace {

// The Format overloads of the loaders: the decoded image converted into
// `target` (which may be reused in place).
Result<Image::Error> decodedInto(const Image& decoded, Result<Image::Error> loaded, Image& target,
                                 Format format) {
    // A failed decode returns before `target` is touched, so the old picture survives it.
    if (!loaded) return loaded;
    return decoded.convert(target, 0, 0, decoded.getWidth(), decoded.getHeight(), format,
                           Image::CPU);
}

}  // namespace

Result<Image::Error> Image::load(const char* path) noexcept {
    if (!startCodecs(__LINE__, __PRETTY_FUNCTION__)) return FailedToInitialize;
    if (!path) return fail(Image::InvalidPath, "[Image] Failed to load image: path is nullptr");
    // An image that wraps device memory is refused as a target, and its wrapping stays intact.
    if (residence_ != MemoryCPU) return refuseLoadOn("Image::load(...)", residence_);
    // The content is asked first, so a JPEG file named .png still loads as JPEG. The extension is
    // the fallback when the content says nothing, as with a missing file; that one then fails in
    // the load itself with FailedToLoad.
    FREE_IMAGE_FORMAT codec = FreeImage_GetFileType(path, 0);
    if (!isEnabledCodec(codec)) codec = FreeImage_GetFIFFromFilename(path);
    if (!isEnabledCodec(codec) || !FreeImage_FIFSupportsReading(codec)) {
        log::error("[Image] Failed to load image from %s. Unknown type", path);
        return InvalidType;
    }
    const int flags = loadFlags(codec, true);
    // Has to come before the header pass as well, since that already lets FreeImage parse the
    // file.
    if (codec == FIF_TIFF && !tiffFileDecodesSafely(path)) {
        log::error("[Image] Failed to load image from %s.", path);
        return FailedToLoad;
    }
    // Reads the dimensions without decoding pixels, so an oversized picture costs little. If the
    // header cannot be read, the check passes and the full load reports the error.
    if (FreeImage_FIFSupportsNoPixels(codec)) {
        const Bitmap header(FreeImage_Load(codec, path, flags | FIF_LOAD_NOPIXELS));
        if (!headerFits(header.get())) return InvalidMemory;
    }
    FIBITMAP* bitmap = FreeImage_Load(codec, path, flags);
    if (!bitmap) {
        log::error("[Image] Failed to load image from %s.", path);
        return FailedToLoad;
    }
    // Ownership of the bitmap passes on here. The failures above leave this image unchanged.
    return detail::createImageFromBitmap(bitmap, *this);
}

Result<Image::Error> Image::load(const char* path, Format format) noexcept {
    Image decoded;
    // `decoded` is passed by reference, so decodedInto sees it filled even if that argument is
    // evaluated before the load. The residence test in the loader applies to `decoded`, not to
    // this image.
    return decodedInto(decoded, decoded.load(path), *this, format);
}

Result<Image::Error> Image::loadFromMemory(const void* data, uint32_t size) noexcept {
    if (!data) return fail(Image::InvalidDataPtr, "[Image] Failed to load image: data is nullptr");
    if (size == 0) return fail(Image::InvalidDataSize, "[Image] Passed data size == 0");
    if (residence_ != MemoryCPU) return refuseLoadOn("Image::load(...)", residence_);
    Type type = Unknown;
    // Fails only when the guess could not be made. Unrecognised data passes with Unknown and is
    // refused by loadFromMemoryOfType.
    if (!guessTypeFromMemory(data, size, type))
        return fail(Image::InvalidType, "[Image] Failed to guess image type from memory");
    return loadFromMemoryOfType(data, size, type);
}

Result<Image::Error> Image::loadFromMemory(const void* data, uint32_t size,
                                           Format format) noexcept {
    Image decoded;
    return decodedInto(decoded, decoded.loadFromMemory(data, size), *this, format);
}

Result<Image::Error> Image::loadFromMemoryOfType(const void* data, uint32_t size,
                                                 Type type) noexcept {
    if (!startCodecs(__LINE__, __PRETTY_FUNCTION__)) return FailedToInitialize;
    if (!data) return fail(Image::InvalidDataPtr, "[Image] Failed to load image: data is nullptr");
    if (size == 0) return fail(Image::InvalidDataSize, "[Image] Passed data size == 0");
    if (type == Unknown)
        return fail(Image::InvalidType, "[Image] Failed to load image: type is unknown");
    if (residence_ != MemoryCPU)
        return refuseLoadOn("Image::loadFromMemoryOfType(...)", residence_);
    // The caller's type picks the codec; the bytes are not compared with it beforehand, so a wrong
    // type shows up as a failed decode.
    const FREE_IMAGE_FORMAT codec = codecOfType(type);
    if (codec == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(codec))
        return fail(Image::InvalidType, "[Image] Failed to load image from memory. Unknown type");
    MemoryStream stream(FreeImage_OpenMemory(static_cast<BYTE*>(const_cast<void*>(data)), size));
    if (!stream) return fail(Image::InvalidMemory, "[Image] Failed to open memory");
    const int flags = loadFlags(codec, false);
    // A refused layout takes the same path as a failed decode: the null bitmap gives
    // InvalidBitmap, where the file loader returns FailedToLoad.
    if (codec == FIF_TIFF && !tiffMemoryDecodesSafely(data, size))
        return detail::createImageFromBitmap(nullptr, *this);
    if (FreeImage_FIFSupportsNoPixels(codec)) {
        const Bitmap header(
            FreeImage_LoadFromMemory(codec, stream.get(), flags | FIF_LOAD_NOPIXELS));
        if (!headerFits(header.get())) return InvalidMemory;
        // The header pass moved the stream position, and the full decode has to start at the first
        // byte again.
        FreeImage_SeekMemory(stream.get(), 0, SEEK_SET);
    }
    // A failed decode arrives as null and comes back as InvalidBitmap, with this image unchanged.
    return detail::createImageFromBitmap(FreeImage_LoadFromMemory(codec, stream.get(), flags),
                                         *this);
}

Result<Image::Error> Image::loadFromMemoryOfType(const void* data, uint32_t size, Type type,
                                                 Format format) noexcept {
    Image decoded;
    // Decodes into a temporary first, so this image may hold a picture of another format, which
    // the conversion then replaces.
    return decodedInto(decoded, decoded.loadFromMemoryOfType(data, size, type), *this, format);
}

}  // namespace tolm
