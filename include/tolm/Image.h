#pragma once

#include <tolm/Defines.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstddef>
#include <cstdint>

namespace tolm {

// Pixel format. Channel order in memory is the order of the name; the X byte
// of the four-channel formats is unused. R16 holds one unsigned 16-bit value
// per pixel in host byte order. NV21 and NV12 are YUV 4:2:0: a luma plane of
// width x height bytes followed by one interleaved chroma plane of
// ceil(width/2) x ceil(height/2) pairs (V then U for NV21, U then V for NV12).
//
//   format      channels  bits  bytes per pixel  bytes of the buffer
//   B8G8R8X8    4         8     4                w * h * 4
//   R8G8B8X8    4         8     4                w * h * 4
//   B8G8R8      3         8     3                w * h * 3
//   R8G8B8      3         8     3                w * h * 3
//   R8          1         8     1                w * h
//   R16         1         16    2                w * h * 2
//   IR_X8X8X8   3         8     3                w * h * 3 (laid out as R8G8B8)
//   NV21, NV12  1         12    1                w * h + 2 * ceil(w/2) * ceil(h/2)
//
// Rows are packed: a row is width * bytes-per-pixel bytes (for the YUV
// formats the luma row of width bytes).
enum class Format : uint32_t {
    Unknown = 0,
    B8G8R8X8 = 1,
    R8G8B8X8 = 2,
    B8G8R8 = 3,
    R8G8B8 = 4,
    R8 = 5,
    R16 = 6,
    IR_X8X8X8 = 7,
    NV21 = 8,
    NV12 = 9,
};

// Non-owning view of a rectangle of an image (see Image::map). `pitch` is the
// byte distance between rows (the parent's row length); (x, y) is the view's
// origin in the parent. A view never keeps its parent's buffer alive.
struct SubImage {
    void* data = nullptr;
    int32_t pitch = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    Format format = Format::Unknown;
};

// An image value: a pointer to pixels plus their shape, format and residence.
//
// Ownership. An owning image holds a host buffer allocated by this class; the
// 32-bit share counter sits in the same block at the first multiple of 4 at or
// after the end of the pixel data. Copies share the buffer (no pixel copy);
// the last sharer to go frees it (a thread that allocates images keeps up to
// four of the blocks it released, 16 MiB in all, and hands them out again for
// the same size, so that a loop over pictures of one shape reuses its pages;
// they go back to the allocator when the thread ends). A wrapping image
// points at memory that the caller owns (any residence) and has no counter:
// the caller keeps that memory alive while the image or its copies exist.
// Only host memory is ever allocated.
//
// Layout (in this order): pixel pointer, counter pointer, height, width,
// device id, format, memory residence.
//
// Thread safety: one Image object must not be used from two threads at once.
// Images that share a buffer may live on different threads: the counter is
// changed atomically and the thread that drops it from 1 to 0 frees the block.
// Pixel writes into a shared buffer are not synchronised.
//
// Sizes. Every byte count is computed in 64 bits; a shape whose row does not
// fit 31 bits is refused with InvalidWidth, a buffer that does not fit 31 bits
// with InvalidMemory.
class TOLM_API Image {
public:
    // Where the pixels live, with the base-address alignment that wrapped
    // memory must have: 32 bytes on the host, 128 elsewhere.
    enum MemoryResidence : uint32_t {
        MemoryCPU = 0,
        MemoryGPU = 1,
        MemoryNPU = 2,
        MemoryNPU_DPP = 3,
    };

    // Result of every image operation that reports one.
    enum Error : uint32_t {
        Ok = 0,
        InvalidWidth = 1,             // width <= 0 (or a row too long to address)
        InvalidHeight = 2,            // height <= 0
        InvalidDataPtr = 3,           // null or misaligned pixel pointer, null encoded data
        InvalidDataSize = 4,          // encoded data of size 0
        InvalidImage = 5,             // the image to save or encode is not valid
        InvalidArchive = 6,           // no archive, or the archive refused the bytes
        InvalidPath = 7,              // null path
        InvalidType = 8,              // encoded type or file format not recognised or supported
        InvalidFormat = 9,            // Unknown format, or a picture that maps to no Format
        InvalidBitmap = 10,           // the codec bitmap cannot be made, converted or flipped
        InvalidMemory = 11,           // allocation or memory stream failed, or own buffer as source
        InvalidConversion = 12,       // conversion not supported
        InvalidMemoryResidence = 13,  // residence not supported by the operation
        InvalidTargetDevice = 14,     // conversion asked for the GPU target
        FailedToSave = 15,            // the codec failed to encode or write
        FailedToLoad = 16,            // the codec failed to decode a file
        FailedToInitialize = 17,      // the codec library's start-up threw
        FailedToRetain = 18,          // sharing a buffer whose counter was already released
    };

    // Where `convert` computes; only CPU is carried out.
    enum TargetDevice : uint32_t {
        CPU = 0,
        GPU = 1,
    };

    // Encoded picture types. PPM stands for the portable anymap family.
    enum Type : uint8_t {
        BMP = 0,
        JPG = 1,
        PNG = 2,
        PPM = 3,
        TIFF = 4,
        Unknown = 5,
    };

    // Compression level of JPEG and PNG encoding; TIFF is always written
    // uncompressed, BMP and the anymap formats take no level.
    enum ImageCompression : uint32_t {
        NoCompression = 0,
        SmallCompression = 1,
        MediumCompression = 2,
        HighCompression = 3,
        BestCompression = 4,
    };

    // Constructors cannot report: they run the operation named and drop its
    // result, so a failure leaves an empty image (test isValid()).
    Image() noexcept = default;
    // create(width, height, format, false, residence, deviceId).
    Image(int width, int height, Format format, MemoryResidence residence = MemoryCPU,
          int deviceId = 0) noexcept;
    // Allocating copy of `data`.
    Image(int width, int height, Format format, const void* data,
          MemoryResidence residence = MemoryCPU, int deviceId = 0) noexcept;
    // Allocating copy (copy set) or wrapping of caller memory (copy clear).
    Image(int width, int height, Format format, void* data, bool copy,
          MemoryResidence residence = MemoryCPU, int deviceId = 0) noexcept;
    // Shares the buffer.
    Image(const Image& other) noexcept;
    // Takes over all fields; `other` is left empty.
    Image(Image&& other) noexcept;
    // Deep copy of the view.
    explicit Image(const SubImage& view) noexcept;
    ~Image() noexcept;

    // Share / take over, as the constructors do.
    Image& operator=(const Image& other) noexcept;
    Image& operator=(Image&& other) noexcept;

    // ---- Allocation and wrapping ----

    // New owned host buffer. Drops the current reference first, whatever the
    // outcome. With `fill`, the whole block is set to bytes of 255. Errors:
    // InvalidWidth, InvalidHeight, InvalidFormat, InvalidMemoryResidence
    // (anything but MemoryCPU), InvalidMemory.
    Result<Error> create(int width, int height, Format format, bool fill = false,
                         MemoryResidence residence = MemoryCPU, int deviceId = 0) noexcept;
    // Allocating copy of width x height packed pixels at `data`. Argument
    // errors (InvalidDataPtr, InvalidMemory for this image's own buffer,
    // InvalidWidth, InvalidHeight, InvalidFormat) leave the image unchanged.
    // `data` may point anywhere else inside this image's buffer: the new buffer
    // is filled before the old one is released.
    Result<Error> create(int width, int height, Format format, const void* data,
                         MemoryResidence residence = MemoryCPU, int deviceId = 0) noexcept;
    // With `copy`: the allocating copy above. Without: wraps caller memory of
    // any residence (the only way to make a non-host image); the pointer must
    // be aligned for its residence and must not lie inside this image's own
    // buffer. Errors leave the image unchanged.
    Result<Error> create(int width, int height, Format format, void* data, bool copy,
                         MemoryResidence residence = MemoryCPU, int deviceId = 0) noexcept;
    // Residence-to-residence creation: only host to host, which shares the
    // source's buffer as set(const Image&) does; every other pair gives
    // InvalidMemoryResidence.
    Result<Error> create(const Image& source, MemoryResidence target, int deviceId) noexcept;

    // Shares `other`'s buffer (self-assignment does nothing). FailedToRetain,
    // with this image left empty, when the buffer was already released.
    Result<Error> set(const Image& other) noexcept;
    // In-place copy: when this image has pixels and the same width, height,
    // format, residence and device id, the bytes are copied into the existing
    // buffer (every sharer sees them); otherwise the allocating copy.
    Result<Error> set(int width, int height, Format format, const void* data,
                      MemoryResidence residence = MemoryCPU, int deviceId = 0) noexcept;
    // With `copy`: the in-place copy above. Without: the wrapping create.
    Result<Error> set(int width, int height, Format format, void* data, bool copy,
                      MemoryResidence residence = MemoryCPU, int deviceId = 0) noexcept;
    // Deep copy of a view into a new host buffer. The view may point into this
    // image's own buffer. Views of NV21/NV12 images give InvalidFormat (a view
    // does not reach the chroma plane).
    Result<Error> set(const SubImage& view) noexcept;

    // ---- Sharing ----

    // Adds a reference and returns the new count; -1 without a counter, 0
    // (with a warning) when the buffer was already released.
    int retain() noexcept;
    // Drops this image's reference and empties it. Returns -1 without a
    // counter, 0 when this call freed the buffer, else the remaining count.
    int release() noexcept;
    // Current count, or -1 without a counter.
    int getRefCount() const noexcept;

    // ---- Access ----

    void* getData() noexcept { return data_; }
    const void* getData() const noexcept { return data_; }
    int getWidth() const noexcept { return width_; }
    int getHeight() const noexcept { return height_; }
    int getDeviceId() const noexcept { return deviceId_; }
    Format getFormat() const noexcept { return format_; }
    MemoryResidence getMemoryResidence() const noexcept { return residence_; }
    // Has pixels, width > 0, height > 0 and a format other than Unknown.
    bool isValid() const noexcept;
    // True when the image owns its buffer (has a share counter).
    bool isOwning() const noexcept { return counter_ != nullptr; }

    int getChannelCount() const noexcept { return getChannelCount(format_); }
    int getBitDepth() const noexcept { return getBitDepth(format_); }
    int getBytesPerPixel() const noexcept { return getBytesPerPixel(format_); }
    // Channels {4, 4, 3, 3, 1, 1, 3, 1, 1} and bits {8, 8, 8, 8, 8, 16, 8,
    // 12, 12} of formats 1 to 9; 0 for any other value. Bytes per pixel is
    // channels * bits / 8 in integers (1 for the YUV formats).
    static int getChannelCount(Format format) noexcept;
    static int getBitDepth(Format format) noexcept;
    static int getBytesPerPixel(Format format) noexcept;
    // Bytes of a width x height buffer of the format (last column of the
    // table above); 0 for Unknown, non-positive sizes or a size that does not
    // fit 31 bits.
    static int getDataSize(int width, int height, Format format) noexcept;

    // Bytes of this image's pixel data (0 for Unknown).
    int getDataSize() const noexcept;
    // Adds getDataSize() to the counter.
    void getDataSize(Sizer& sizer) const noexcept;

    // First byte of row y: pixels + y * width * bytes-per-pixel. No range or
    // residence check.
    void* getScanLine(int y) noexcept;
    const void* getScanLine(int y) const noexcept;

    // View of a rectangle of a host image (no range check); an all-zero view,
    // with an error logged, for any other residence.
    SubImage map(int x, int y, int width, int height) const noexcept;

    // Debug marker on a valid host image: sets the first byte of pixel (x, y)
    // to 255 and, except for R8, R16 and the YUV formats, the two bytes after
    // it to 0, so a three-channel pixel becomes (255, 0, 0). Positions outside
    // the image are refused with an error logged.
    void putPixel(unsigned x, unsigned y) noexcept;

    // The host allocator of owned buffers; allocate returns null on failure.
    static void* allocate(int bytes) noexcept;
    static void deallocate(void* pointer) noexcept;

    // ---- Conversion, rescale and extraction (host memory only) ----

    // Writes the rectangle (x, y, width, height) of this image into `dest` in
    // `format`. The rectangle must lie inside this image (InvalidWidth or
    // InvalidHeight otherwise) and `dest` must be another object
    // (InvalidMemory otherwise); both are checked before `dest` is touched.
    // A destination of the requested width, height and format is reused in
    // place (all sharers see the new pixels); otherwise it is re-created.
    // Grey is p0 * w0 + p1 * w1 + p2 * w2 in single precision with weights
    // (0.299011, 0.586975, 0.114013) for R-first and reversed for B-first
    // pixels, clamped to [0, 255] and rounded half to even. NV21/NV12 become
    // R8G8B8 from the whole frame only; a same-format copy of a YUV frame
    // needs an even rectangle origin and carries both planes.
    // InvalidConversion for unsupported pairs, InvalidTargetDevice for GPU.
    Result<Error> convert(Image& dest, int x, int y, int width, int height, Format format,
                          TargetDevice device = CPU) const noexcept;

    // New host image of ceil(w * factor) x ceil(h * factor) in this format:
    // factor 1 shares the buffer, 0.5 is a 2 x 2 box filter, factors below 0.5
    // halve repeatedly first, any other factor is bilinear with pixel centres.
    // R16 is filtered as 16-bit values, NV21/NV12 plane by plane. Empty on
    // failure (factor not finite or <= 0, a non-host source).
    Image rescale(float factor) const noexcept;

    // New host image of width x height holding the rectangle; what lies
    // outside this image is zero. Empty when there is no overlap or on any
    // failure. NV21/NV12 rectangles need an even origin and carry both planes.
    Image extract(int x, int y, int width, int height) const noexcept;

    // ---- Image files and encoded images ----

    // Names the encoded type of a byte range (Unknown with Ok when no enabled
    // codec recognises it).
    static Result<Error> guessTypeFromMemory(const void* data, uint32_t size, Type& type) noexcept;
    // Encodes into the archive: one setSizeHint, then one write.
    Result<Error> saveToMemory(Type type, IArchive* archive,
                               ImageCompression compression = NoCompression) const noexcept;
    // Converts the whole image to `format` first.
    Result<Error> saveToMemory(Type type, IArchive* archive, Format format) const noexcept;
    // Encodes into a file; the codec comes from the path's extension.
    Result<Error> save(const char* path,
                       ImageCompression compression = NoCompression) const noexcept;
    Result<Error> save(const char* path, Format format) const noexcept;
    // Replaces this image by the decoded file (R8, R16, R8G8B8 or R8G8B8X8).
    //
    // Load limits. Sizes come from the file, and decoders invent the pixels a
    // short file lacks, so every load first reads the file's header and
    // refuses with InvalidMemory, before anything is decoded, a picture of
    // more than 16384 pixels on a side, of more than 2^27 (134,217,728)
    // pixels, or whose decoded rows (padded to 4 bytes each) exceed 2^31 - 1
    // bytes. Face analysis needs far less (a face fills a few hundred pixels);
    // the limits stay above every camera still while the largest picture, 512
    // MiB of R8G8B8X8, leaves a 32-bit process room for the decoder's copy.
    // TIFF layouts that the codec library cannot decode safely fail as
    // undecodable files (FailedToLoad from a file, InvalidBitmap from memory).
    Result<Error> load(const char* path) noexcept;
    // Decodes, then converts into this image in `format`.
    Result<Error> load(const char* path, Format format) noexcept;
    Result<Error> loadFromMemory(const void* data, uint32_t size) noexcept;
    Result<Error> loadFromMemory(const void* data, uint32_t size, Format format) noexcept;
    Result<Error> loadFromMemoryOfType(const void* data, uint32_t size, Type type) noexcept;
    Result<Error> loadFromMemoryOfType(const void* data, uint32_t size, Type type,
                                       Format format) noexcept;

private:
    // Drops this image's reference (freeing the block when it was the last)
    // and clears every field. Returns as release() does.
    int dropReference() noexcept;
    // Allocates a block for `dataSize` bytes plus the counter; null on failure.
    static void* allocateBlock(int64_t dataSize, int32_t** counter) noexcept;
    // True when [pointer, ...) starts inside this image's owned block.
    bool pointsIntoOwnBuffer(const void* pointer) const noexcept;
    // Stores every field (the counter is taken as it is).
    void adopt(void* data, int32_t* counter, int width, int height, Format format, int deviceId,
               MemoryResidence residence) noexcept;
    // The allocating copy once its arguments are checked.
    Result<Error> copyFrom(int width, int height, Format format, const void* data,
                           int deviceId) noexcept;

    void* data_ = nullptr;
    int32_t* counter_ = nullptr;
    int32_t height_ = 0;
    int32_t width_ = 0;
    int32_t deviceId_ = 0;
    Format format_ = Format::Unknown;
    MemoryResidence residence_ = MemoryCPU;
};

namespace detail {

// Residence > 3 gives InvalidMemoryResidence; a pointer that misses its
// residence's alignment (32 bytes host, 128 otherwise) gives InvalidDataPtr
// with an error logged; a null pointer passes.
TOLM_API Result<Image::Error> validateAddressAlignment(const void* pointer,
                                                       Image::MemoryResidence residence) noexcept;
// NPU_DPP shapes: width a multiple of 16 (else InvalidWidth), height a
// multiple of 2 (else InvalidHeight).
TOLM_API Result<Image::Error> validateNpuDppShape(int width, int height) noexcept;

}  // namespace detail

}  // namespace tolm
