/*
 * Keeps a picture as a pointer, a shape and a residence; owned pixels share one host block with
 * their reference count, while wrapped memory has no count. The create and set overloads end in
 * adopt, after allocateBlock for owned pixels or directly for wrapped ones, and dropReference
 * gives a block up. Copies are built in a local image and moved in last, because the source may
 * belong to the image being replaced. Released blocks pass through a small cache of the releasing
 * thread. Memory that is not on the host can be wrapped and shared here, but not allocated or
 * transferred.
 */
#include <tolm/Image.h>
#include <tolm/Log.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "Image/ImageLayout.h"
#include "Memory/ReleasedBlocks.h"

namespace tolm {

using namespace tolm_internal::image;

namespace {

// Both tables are indexed by the format's value minus one, so they must stay in step with each
// other and with the enum.
constexpr int kChannels[] = {4, 4, 3, 3, 1, 1, 3, 1, 1};
constexpr int kBits[] = {8, 8, 8, 8, 8, 16, 8, 12, 12};

// The unsigned cast turns negative values into large ones, so one range test covers both ends; a
// format outside 1 to 9 gives 0.
int formatTable(const int (&table)[9], Format format) {
    const auto v = static_cast<uint32_t>(format);
    return v >= 1 && v <= 9 ? table[v - 1] : 0;
}

// The byte alignment that validateAddressAlignment demands of a base address.
int alignmentOf(Image::MemoryResidence residence) {
    return residence == Image::MemoryCPU ? 32 : 128;
}

void logSameSource() { log::error("[Image] Source and passed data pointers are the same!"); }

// Adds one reference unless the count has already reached 0; returns the new
// count (0 when the buffer was released).
int32_t retainCounter(int32_t* counter) {
    // A failed exchange reloads `value`, so each round tests for 0 again. A plain increment could
    // revive a block whose last owner is already releasing it.
    int32_t value = __atomic_load_n(counter, __ATOMIC_ACQUIRE);
    while (value != 0) {
        if (__atomic_compare_exchange_n(counter, &value, value + 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return value + 1;
    }
    log::warn("[Image] Ref count fell to 0");
    return 0;
}

}  // namespace

// ---- Format table ----

int Image::getChannelCount(Format format) noexcept { return formatTable(kChannels, format); }
int Image::getBitDepth(Format format) noexcept { return formatTable(kBits, format); }
// Three channels of 8 bits give 3. The 12-bit entries give 1 * 12 / 8 = 1 by integer division, so
// this is no basis for their total size; dataBytes gives that.
int Image::getBytesPerPixel(Format format) noexcept {
    return getChannelCount(format) * getBitDepth(format) / 8;
}

// Computed in 64 bits and narrowed only after the limit test. A result of 0 therefore also stands
// for a picture that is too large.
int Image::getDataSize(int width, int height, Format format) noexcept {
    const int64_t bytes = dataBytes(width, height, format);
    return bytes > kMaxBlockBytes ? 0 : static_cast<int>(bytes);
}

int Image::getDataSize() const noexcept { return getDataSize(width_, height_, format_); }

void Image::getDataSize(Sizer& sizer) const noexcept { sizer << size_t(getDataSize()); }

// The counter plays no part, so wrapped memory is valid too, whatever its residence.
bool Image::isValid() const noexcept {
    return data_ != nullptr && height_ > 0 && width_ > 0 && format_ != Format::Unknown;
}

// ---- Construction ----

Image::Image(int width, int height, Format format, MemoryResidence residence,
             int deviceId) noexcept {
    (void)create(width, height, format, false, residence, deviceId);
}

// The constructors drop the result of create, so a caller has to test the image itself, for
// instance with isValid().
Image::Image(int width, int height, Format format, const void* data, MemoryResidence residence,
             int deviceId) noexcept {
    (void)create(width, height, format, data, residence, deviceId);
}

Image::Image(int width, int height, Format format, void* data, bool copy, MemoryResidence residence,
             int deviceId) noexcept {
    (void)create(width, height, format, data, copy, residence, deviceId);
}

Image::Image(const Image& other) noexcept { (void)set(other); }

// The reference changes hands without touching the count. The source gets the same empty state
// that dropReference leaves, so its destructor releases nothing.
Image::Image(Image&& other) noexcept
    : data_(other.data_),
      counter_(other.counter_),
      height_(other.height_),
      width_(other.width_),
      deviceId_(other.deviceId_),
      format_(other.format_),
      residence_(other.residence_) {
    other.data_ = nullptr;
    other.counter_ = nullptr;
    other.height_ = other.width_ = other.deviceId_ = 0;
    other.format_ = Format::Unknown;
    other.residence_ = MemoryCPU;
}

// Copies the viewed pixels into a buffer of its own, unlike the copy constructor, which shares the
// buffer.
Image::Image(const SubImage& view) noexcept { (void)set(view); }

Image::~Image() noexcept { dropReference(); }

Image& Image::operator=(const Image& other) noexcept {
    (void)set(other);
    return *this;
}

// Dropping the reference first empties every field, so the swaps leave `other` empty. Without the
// self test, moving an image onto itself would release its own pixels.
Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        dropReference();
        std::swap(data_, other.data_);
        std::swap(counter_, other.counter_);
        std::swap(height_, other.height_);
        std::swap(width_, other.width_);
        std::swap(deviceId_, other.deviceId_);
        std::swap(format_, other.format_);
        std::swap(residence_, other.residence_);
    }
    return *this;
}

// ---- Allocation ----

namespace {

void freeBlock(void* block) { Image::deallocate(block); }

// Owned blocks that this thread released lately, handed out again for the
// same size: a loop that loads, converts or warps pictures of one shape gets
// its own pages back instead of faulting fresh ones in. At most 4 blocks and
// 16 MiB a thread (a 1920 x 1080 R8G8B8 picture is 6 MiB); larger blocks go
// straight back to the allocator.
using BlockCache = tolm_internal::ReleasedBlocks<&freeBlock>;
constexpr size_t kCachedBlocks = 4;
constexpr size_t kCachedBytes = size_t(16) << 20;

// This thread's cache, or null before the thread first allocated a block and
// after its cache ended (images released during thread or process exit go
// straight to the allocator, and threads that only release keep nothing).
thread_local BlockCache* threadBlocks = nullptr;

// The first call on a thread builds the cache and publishes its address. The published pointer is
// returned rather than the address of `holder.blocks`, because it turns null once the holder has
// been destroyed.
BlockCache* blockCacheForAllocation() noexcept {
    struct Holder {
        BlockCache blocks{kCachedBlocks, kCachedBytes};
        Holder() noexcept { threadBlocks = &blocks; }
        ~Holder() { threadBlocks = nullptr; }
    };
    static thread_local Holder holder;
    return threadBlocks;
}

}  // namespace

void* Image::allocate(int bytes) noexcept {
    return bytes > 0 ? std::malloc(static_cast<size_t>(bytes)) : nullptr;
}

void Image::deallocate(void* pointer) noexcept { std::free(pointer); }

// Finds room for pixels and count together. The pixels are left as they come, with old contents in
// a reused block, and the count is unset: the caller must store 1 before sharing. The narrowing to
// int relies on the limit test.
void* Image::allocateBlock(int64_t dataSize, int32_t** counter) noexcept {
    const int64_t total = blockBytes(dataSize);
    if (total > kMaxBlockBytes) return nullptr;
    BlockCache* cache = blockCacheForAllocation();
    void* reused = cache ? cache->take(static_cast<size_t>(total)) : nullptr;
    auto* block = static_cast<unsigned char*>(reused ? reused : allocate(static_cast<int>(total)));
    if (block) *counter = reinterpret_cast<int32_t*>(block + counterOffset(dataSize));
    return block;
}

// Gives the number of references left, or -1 when there was no count: from 3 owners it returns 2,
// from the last one 0. The image is empty afterwards in every case, even while others still hold
// the buffer.
int Image::dropReference() noexcept {
    int remaining = -1;
    if (counter_) {
        // Acquire-release ordering lets the last owner see what the others wrote before the block
        // is reused or freed.
        const int32_t before = __atomic_fetch_sub(counter_, 1, __ATOMIC_ACQ_REL);
        if (before == 1) {
            // The block size is not stored anywhere but recomputed from the shape. The shape must
            // therefore still be the one the block was allocated for, and the fields may be reset
            // only after this.
            const int64_t total = blockBytes(dataBytes(width_, height_, format_));
            if (threadBlocks)
                threadBlocks->keep(data_, static_cast<size_t>(total));
            else
                deallocate(data_);
        }
        remaining = before - 1;
    }
    data_ = nullptr;
    counter_ = nullptr;
    height_ = width_ = deviceId_ = 0;
    format_ = Format::Unknown;
    residence_ = MemoryCPU;
    return remaining;
}

// Overwrites the fields without releasing anything, so it must be called on an image that holds no
// reference. It does not raise the count either.
void Image::adopt(void* data, int32_t* counter, int width, int height, Format format, int deviceId,
                  MemoryResidence residence) noexcept {
    data_ = data;
    counter_ = counter;
    width_ = width;
    height_ = height;
    format_ = format;
    deviceId_ = deviceId;
    residence_ = residence;
}

// The range runs from the first pixel to the end of the count, which lies behind the pixels in the
// same block. An image that wraps memory owns no range.
bool Image::pointsIntoOwnBuffer(const void* pointer) const noexcept {
    if (!counter_) return false;
    const auto p = reinterpret_cast<uintptr_t>(pointer);
    return p >= reinterpret_cast<uintptr_t>(data_) &&
           p < reinterpret_cast<uintptr_t>(counter_) + sizeof(int32_t);
}

// The old buffer goes before the arguments are checked, so a failed call leaves the image empty.
Result<Image::Error> Image::create(int width, int height, Format format, bool fill,
                                   MemoryResidence residence, int deviceId) noexcept {
    dropReference();
    const Error shape = checkShape(width, height, format);
    if (shape != Ok) return shape;
    if (residence != MemoryCPU) return InvalidMemoryResidence;
    const int64_t size = dataBytes(width, height, format);
    int32_t* counter = nullptr;
    void* block = allocateBlock(size, &counter);
    if (!block) return InvalidMemory;
    // The fill covers the whole block, count included, so the count has to be stored after it.
    if (fill) std::memset(block, 255, static_cast<size_t>(blockBytes(size)));
    *counter = 1;
    adopt(block, counter, width, height, format, deviceId, MemoryCPU);
    return Ok;
}

Result<Image::Error> Image::copyFrom(int width, int height, Format format, const void* data,
                                     int deviceId) noexcept {
    // The new buffer is filled before the old one goes, so `data` may point
    // into this image's own pixels.
    Image copy;
    const Result<Error> made = copy.create(width, height, format, false, MemoryCPU, deviceId);
    if (!made) {
        dropReference();
        return made;
    }
    // Reads the full size without a pitch, so the caller's rows must follow each other without
    // gaps.
    std::memcpy(copy.data_, data, static_cast<size_t>(dataBytes(width, height, format)));
    *this = std::move(copy);
    return Ok;
}

// Copies the caller's pixels. A bad pointer, size or format leaves this image as it was, while a
// refused residence or a failed allocation empties it.
Result<Image::Error> Image::create(int width, int height, Format format, const void* data,
                                   MemoryResidence residence, int deviceId) noexcept {
    if (!data) return InvalidDataPtr;
    // Only the exact start of the owned pixels is refused; a pointer further inside goes on to
    // copyFrom.
    if (counter_ && data == data_) {
        logSameSource();
        return InvalidMemory;
    }
    if (width <= 0) return InvalidWidth;
    if (height <= 0) return InvalidHeight;
    if (format == Format::Unknown) return InvalidFormat;
    if (residence != MemoryCPU) {
        dropReference();
        return InvalidMemoryResidence;
    }
    return copyFrom(width, height, format, data, deviceId);
}

// With `copy` false the memory is wrapped: the caller keeps ownership and must keep it alive as
// long as any image refers to it. All checks on that path come before dropReference, so a refusal
// changes nothing.
Result<Image::Error> Image::create(int width, int height, Format format, void* data, bool copy,
                                   MemoryResidence residence, int deviceId) noexcept {
    if (copy)
        return create(width, height, format, static_cast<const void*>(data), residence, deviceId);
    if (static_cast<uint32_t>(residence) > MemoryNPU_DPP) return InvalidMemoryResidence;
    // Null passes the alignment test, since 0 is a multiple of everything, and is caught by the
    // test after it.
    const Result<Error> aligned = detail::validateAddressAlignment(data, residence);
    if (!aligned) return aligned;
    if (!data) return InvalidDataPtr;
    // Wrapping memory inside the own buffer would leave a dangling pointer once
    // this image's reference goes.
    if (pointsIntoOwnBuffer(data)) {
        logSameSource();
        return InvalidMemory;
    }
    const Error shape = checkShape(width, height, format);
    if (shape != Ok) return shape;
    dropReference();
    // The null counter marks the memory as borrowed: dropReference will not free it, and
    // getRefCount gives -1.
    adopt(data, nullptr, width, height, format, deviceId, residence);
    return Ok;
}

// Host to host succeeds by sharing the buffer, without copying pixels and without using
// `deviceId`. Every other pair returns InvalidMemoryResidence and leaves this image alone; the
// table of pairs only selects the message.
Result<Image::Error> Image::create(const Image& source, MemoryResidence target,
                                   int deviceId) noexcept {
    const MemoryResidence from = source.residence_;
    if (from == MemoryCPU && target == MemoryCPU) return set(source);
    const bool supportedPair =
        (from == MemoryCPU && static_cast<uint32_t>(target) <= MemoryNPU_DPP) ||
        (from == MemoryGPU && (target == MemoryCPU || target == MemoryGPU)) ||
        (from == MemoryNPU && (target == MemoryCPU || target == MemoryNPU)) ||
        (from == MemoryNPU_DPP && (target == MemoryCPU || target == MemoryNPU_DPP));
    if (!supportedPair)
        log::error(
            "[Image] Transfer from memory residence %i to memory residence %i is not supported! "
            "If needed, make transfer device-to-host first!",
            int(from), int(target));
    else if (from == MemoryGPU || target == MemoryGPU)
        log::error("[Image] Transfer from/to GPU device is not supported!");
    else
        log::error("[Image] Transfer from/to NPU device is not supported!");
    return InvalidMemoryResidence;
}

// ---- Sharing ----

Result<Image::Error> Image::set(const Image& other) noexcept {
    if (&other == this) return Ok;
    // Copy the fields first: `other` may be kept alive only by this image.
    if (other.counter_ && retainCounter(other.counter_) == 0) {
        log::warn("[Image] Failed to retain image ref counter - it was released");
        dropReference();
        return FailedToRetain;
    }
    // Retained before this image lets go of its own reference: `other` may be
    // a sharer of the same buffer.
    Image taken;
    // `taken` carries the reference added above into this image, so a buffer that had one owner
    // ends with a count of 2. For wrapped memory the counter is null and only the pointer is
    // shared.
    taken.adopt(other.data_, other.counter_, other.width_, other.height_, other.format_,
                other.deviceId_, other.residence_);
    *this = std::move(taken);
    return Ok;
}

// When shape, residence and device all match, the pixels are overwritten in place, so every image
// sharing the buffer sees the new ones, and wrapped memory is written too. Otherwise create gives
// this image a new buffer and the sharers keep the old one.
Result<Image::Error> Image::set(int width, int height, Format format, const void* data,
                                MemoryResidence residence, int deviceId) noexcept {
    if (data_ && width == width_ && height == height_ && format == format_ &&
        residence == residence_ && deviceId == deviceId_) {
        if (!data) return InvalidDataPtr;
        if (residence == MemoryGPU) {
            log::error("[Image] GPU memory residence is not supported!");
            return InvalidMemoryResidence;
        }
        if (residence == MemoryNPU || residence == MemoryNPU_DPP) {
            log::error("[Image] NPU memory residence is not supported!");
            return InvalidMemoryResidence;
        }
        // memmove: the caller may pass a pointer into this very buffer.
        std::memmove(data_, data, static_cast<size_t>(dataBytes(width, height, format)));
        return Ok;
    }
    return create(width, height, format, data, residence, deviceId);
}

Result<Image::Error> Image::set(int width, int height, Format format, void* data, bool copy,
                                MemoryResidence residence, int deviceId) noexcept {
    if (copy)
        return set(width, height, format, static_cast<const void*>(data), residence, deviceId);
    return create(width, height, format, data, false, residence, deviceId);
}

// Gathers the rows of a view into a packed buffer. The copy is finished before this image changes,
// so the view may look into this very image; failures leave the image empty.
Result<Image::Error> Image::set(const SubImage& view) noexcept {
    if (isYuv(view.format)) {
        log::error(
            "[Image] A view of a YUV image cannot be copied: it does not reach the chroma "
            "plane");
        dropReference();
        return InvalidFormat;
    }
    Image copy;
    const Result<Error> made =
        copy.create(view.width, view.height, view.format, false, MemoryCPU, 0);
    if (!made) {
        dropReference();
        return made;
    }
    const size_t row = static_cast<size_t>(rowBytes(view.width, view.format));
    const auto* source = static_cast<const unsigned char*>(view.data);
    auto* target = static_cast<unsigned char*>(copy.data_);
    // The source advances by the pitch of the image behind the view, the target by the bytes of
    // one row. A view 10 pixels wide in an R8G8B8 image 100 wide copies 30 bytes and steps 300.
    for (int y = 0; y < view.height; ++y)
        std::memcpy(target + y * row, source + ptrdiff_t(y) * view.pitch, row);
    *this = std::move(copy);
    return Ok;
}

// Adds a reference that no Image object stands for, so the caller must balance it. Gives -1 when
// there is no count.
int Image::retain() noexcept { return counter_ ? retainCounter(counter_) : -1; }

// Also empties this image, so a second call on the same object returns -1.
int Image::release() noexcept { return dropReference(); }

// A snapshot: other owners may change the count before the caller uses it.
int Image::getRefCount() const noexcept {
    return counter_ ? __atomic_load_n(counter_, __ATOMIC_ACQUIRE) : -1;
}

// ---- Access ----

void* Image::getScanLine(int y) noexcept {
    // Does not test `y` or the residence: the row must lie inside the image and the pixels in host
    // memory.
    return static_cast<unsigned char*>(data_) + ptrdiff_t(y) * rowBytes(width_, format_);
}

const void* Image::getScanLine(int y) const noexcept {
    return static_cast<const unsigned char*>(data_) + ptrdiff_t(y) * rowBytes(width_, format_);
}

// The rectangle is not checked against the image, and the view holds no reference, so the image
// must outlive it. With 3 bytes a pixel and width 100, x = 10 and y = 2 start at byte 3 * (10 +
// 200) = 630, with a pitch of 300.
SubImage Image::map(int x, int y, int width, int height) const noexcept {
    if (residence_ != MemoryCPU) {
        logNotOnHost("Function Image::map(...)", residence_);
        return SubImage{};
    }
    const int bpp = getBytesPerPixel(format_);
    SubImage view;
    view.data = static_cast<unsigned char*>(data_) +
                ptrdiff_t(bpp) * (ptrdiff_t(x) + ptrdiff_t(y) * width_);
    view.pitch = bpp * width_;
    view.x = x;
    view.y = y;
    view.width = width;
    view.height = height;
    view.format = format_;
    return view;
}

void Image::putPixel(unsigned x, unsigned y) noexcept {
    if (!isValid()) {
        log::error("[Image] try to putPixel into invalid image");
        return;
    }
    if (residence_ != MemoryCPU) {
        logNotOnHost("Function Image::putPixel(...)", residence_);
        return;
    }
    // The coordinates are unsigned, so a negative argument arrives as a huge value and is refused
    // here.
    if (x >= unsigned(width_) || y >= unsigned(height_)) {
        log::error("[Image] putPixel position (%u, %u) lies outside the %ix%i image", x, y, width_,
                   height_);
        return;
    }
    const int bpp = getBytesPerPixel(format_);
    auto* pixel =
        static_cast<unsigned char*>(data_) + size_t(bpp) * (size_t(x) + size_t(y) * size_t(width_));
    // A pixel of three or more bytes becomes 255, 0, 0 and a fourth byte keeps its value.
    pixel[0] = 255;
    if (bpp >= 3) pixel[1] = pixel[2] = 0;
}

// ---- Exported checks ----

namespace detail {

Result<Image::Error> validateAddressAlignment(const void* pointer,
                                              Image::MemoryResidence residence) noexcept {
    if (static_cast<uint32_t>(residence) > Image::MemoryNPU_DPP)
        return Image::InvalidMemoryResidence;
    const int alignment = alignmentOf(residence);
    // 0x1010 leaves 16 when divided by 32, so it is refused even for host memory.
    if (reinterpret_cast<uintptr_t>(pointer) % uintptr_t(alignment) != 0) {
        log::error("[Image] MemoryResidence %i: base address alignment must be %i bytes",
                   int(residence), alignment);
        return Image::InvalidDataPtr;
    }
    return Image::Ok;
}

// Checks the width first, so a shape wrong in both ways gives InvalidWidth. 1920 x 1080 passes; a
// width of 1928 leaves 8 and fails.
Result<Image::Error> validateNpuDppShape(int width, int height) noexcept {
    if (width % 16 != 0) {
        log::error(
            "[Image] If memory residence is NPU_DPP then image width must be multiple of 16!");
        return Image::InvalidWidth;
    }
    if (height % 2 != 0) {
        log::error(
            "[Image] If memory residence is NPU_DPP then image height must be multiple of 2!");
        return Image::InvalidHeight;
    }
    return Image::Ok;
}

}  // namespace detail

}  // namespace tolm

namespace tolm_internal {
namespace image {

// Only logs; the caller still has to return its own error.
void logNotOnHost(const char* operation, tolm::Image::MemoryResidence residence) {
    tolm::log::error(
        "[Image] %s is not supported for image with memory residence %i. If needed, transfer to "
        "CPU first!",
        operation, int(residence));
}

}  // namespace image
}  // namespace tolm_internal
