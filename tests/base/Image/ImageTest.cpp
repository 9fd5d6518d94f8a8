/*
 * Checks how the image type allocates, copies, wraps and shares its pixels, which error each
 * refused request returns, and then the aligned allocation functions. Some tests look behind the
 * interface: they copy the object's bytes into a plain record, or reach the reference counter that
 * sits behind the pixels in the same buffer. Log messages are caught by an object created before
 * the calls that should write them. Refusals come in two kinds that the tests keep apart: some
 * leave the old pixels in place, others leave the image empty.
 */
#include <gtest/gtest.h>
#include <tolm/Image.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Image/AlignedMalloc.h"
#include "base/Image/ImageTestUtil.h"

using tolm::Format;
using tolm::Image;
using tolm::SubImage;
using namespace image_test;

namespace {

// The seven fields in declaration order, as callers that read the record
// directly see them.
struct ImageRecord {
    void* pixels;
    // For pixels that the image allocated itself this points behind them in the same buffer; in an
    // empty image it is null.
    int32_t* counter;
    // Height comes before width here, the reverse of the argument order in the constructors.
    int32_t height;
    int32_t width;
    int32_t deviceId;
    uint32_t format;
    uint32_t residence;
};

// Takes a snapshot by copying bytes, which avoids reading the object through a pointer of another
// type. The snapshot holds no reference, so its pointers are good only while some image keeps the
// buffer. The size assertion stops the build if a field is added or widened.
ImageRecord recordOf(const Image& image) {
    static_assert(sizeof(ImageRecord) == sizeof(Image), "record layout");
    ImageRecord r;
    std::memcpy(&r, &image, sizeof r);
    return r;
}

// Computes where the counter ought to be from the pixel address alone, so that a test can compare
// it with the stored pointer. The offset has to be a multiple of 4 to suit a 32-bit integer.
int32_t* counterAt(Image& image, size_t offset) {
    return reinterpret_cast<int32_t*>(static_cast<uint8_t*>(image.getData()) + offset);
}

TEST(Image, FormatTable) {
    struct Row {
        Format format;
        int channels, bits, bpp, size5x3;
    };
    // The odd width and height show the rounding for the two YUV formats: 15 brightness bytes plus
    // 3 x 2 chroma pairs of 2 bytes are 27, where 12 bits times 15 pixels would give 22.5. Their
    // single byte per pixel describes the brightness plane. A value outside the table gives zeros,
    // just as Unknown does.
    const Row rows[] = {
        {Format::Unknown, 0, 0, 0, 0},         {Format::B8G8R8X8, 4, 8, 4, 60},
        {Format::R8G8B8X8, 4, 8, 4, 60},       {Format::B8G8R8, 3, 8, 3, 45},
        {Format::R8G8B8, 3, 8, 3, 45},         {Format::R8, 1, 8, 1, 15},
        {Format::R16, 1, 16, 2, 30},           {Format::IR_X8X8X8, 3, 8, 3, 45},
        {Format::NV21, 1, 12, 1, 27},          {Format::NV12, 1, 12, 1, 27},
        {static_cast<Format>(12), 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.format));
        EXPECT_EQ(Image::getChannelCount(r.format), r.channels);
        EXPECT_EQ(Image::getBitDepth(r.format), r.bits);
        EXPECT_EQ(Image::getBytesPerPixel(r.format), r.bpp);
        EXPECT_EQ(Image::getDataSize(5, 3, r.format), r.size5x3);
    }
}

TEST(Image, RecordLayoutAndCounterOffset) {
    Image rgb(5, 3, Format::R8G8B8, Image::MemoryCPU, 4);
    ImageRecord r = recordOf(rgb);
    EXPECT_EQ(r.pixels, rgb.getData());
    EXPECT_EQ(r.height, 3);
    EXPECT_EQ(r.width, 5);
    EXPECT_EQ(r.deviceId, 4);
    EXPECT_EQ(r.format, uint32_t(Format::R8G8B8));
    EXPECT_EQ(r.residence, 0u);
    // 45 bytes of pixels, the counter at the next multiple of 4.
    EXPECT_EQ(rgb.getDataSize(), 45);
    EXPECT_EQ(r.counter, counterAt(rgb, 48));
    EXPECT_EQ(*r.counter, 1);
    {
        // The copy shares the buffer, so the counter goes to 2 and falls back to 1 when the copy
        // leaves its scope.
        Image copy(rgb);
        EXPECT_EQ(*counterAt(rgb, 48), 2);
    }
    EXPECT_EQ(*counterAt(rgb, 48), 1);

    Image nv(5, 3, Format::NV21);
    EXPECT_EQ(nv.getDataSize(), 27);
    // 27 bytes of pixels are rounded up to 28 before the counter.
    EXPECT_EQ(recordOf(nv).counter, counterAt(nv, 28));
    // Brightness rows follow each other without padding, so row 1 starts one width, 5 bytes, after
    // row 0.
    EXPECT_EQ(static_cast<uint8_t*>(nv.getScanLine(1)) - static_cast<uint8_t*>(nv.getData()), 5);

    // The temporary is gone after this line, which does no harm because the snapshot holds only
    // null pointers and numbers.
    const ImageRecord empty = recordOf(Image());
    EXPECT_EQ(empty.pixels, nullptr);
    EXPECT_EQ(empty.counter, nullptr);
    // The bitwise OR is 0 only when each of the five fields is 0.
    EXPECT_EQ(empty.height | empty.width | empty.deviceId | empty.format | empty.residence, 0);

    // The sizer adds up over calls: 45 + 27 = 72. The counter and the gap before it are not part
    // of the sum.
    tolm::Sizer sizer;
    rgb.getDataSize(sizer);
    nv.getDataSize(sizer);
    EXPECT_EQ(sizer.getBytes(), 72u);
}

TEST(Image, SharingCounts) {
    Image image(4, 4, Format::R8);
    EXPECT_EQ(image.getRefCount(), 1);
    Image copy = image;
    EXPECT_EQ(image.getData(), copy.getData());
    EXPECT_EQ(image.getRefCount(), 2);
    // release returns the number of references left and empties the object it is called on. From
    // then on that object reports -1, meaning that it has no counter.
    EXPECT_EQ(copy.release(), 1);
    EXPECT_FALSE(copy.isValid());
    EXPECT_EQ(copy.getRefCount(), -1);
    // A manual retain adds a reference that no object owns, so nothing gives it back by itself.
    // The test takes it off again by hand further down.
    EXPECT_EQ(image.retain(), 2);
    EXPECT_EQ(image.getRefCount(), 2);
    // The assignment brings the count to 3: image, copy and the manual reference. The move then
    // takes over copy's reference, which leaves the count alone and empties copy.
    Image moved(std::move(copy = image));
    EXPECT_EQ(image.getRefCount(), 3);
    EXPECT_FALSE(copy.isValid());
    EXPECT_EQ(moved.release(), 2);
    --*recordOf(image).counter;  // undo the manual retain
    EXPECT_EQ(image.release(), 0);
    EXPECT_FALSE(image.isValid());

    Image last(2, 2, Format::R8);
    EXPECT_EQ(last.release(), 0);

    // Host pixels need a 32-byte boundary to be wrapped.
    alignas(32) uint8_t pixels[16] = {};
    Image wrapped(4, 4, Format::R8, pixels, false);
    ASSERT_TRUE(wrapped.isValid());
    // Wrapped pixels have no counter, so retain, release and getRefCount all answer -1.
    EXPECT_EQ(wrapped.retain(), -1);
    EXPECT_EQ(wrapped.getRefCount(), -1);
    // Copying a wrapping image copies only the address. Nothing keeps these pixels alive but the
    // array itself, which has to outlast both images.
    Image wrappedCopy(wrapped);
    EXPECT_EQ(wrappedCopy.getData(), pixels);
    EXPECT_FALSE(wrappedCopy.isOwning());
    EXPECT_EQ(wrapped.release(), -1);
}

// Each of the 8 threads takes and drops two references in each of 2000 rounds. If the counter were
// not atomic, a lost update would very likely leave it at something other than 1.
TEST(Image, SharersOnManyThreads) {
    Image image(64, 64, Format::R8G8B8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&image] {
            for (int i = 0; i < 2000; ++i) {
                Image copy(image);
                Image another;
                another = copy;
            }
        });
    // The threads hold a reference to the local image, so they have to end before the count is
    // read and the image is destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(image.getRefCount(), 1);
}

TEST(Image, CreateRefusals) {
    struct Case {
        int width, height;
        Format format;
        Image::MemoryResidence residence;
        Image::Error expected;
    };
    // 46341 * 46341 is 2,147,488,281, just 4,634 above the largest signed 32-bit number. In the
    // last case a single row of 3 bytes per pixel is already too long, and that is reported as a
    // width error and not as a memory error.
    const Case cases[] = {
        {0, 3, Format::R8, Image::MemoryCPU, Image::InvalidWidth},
        {3, -1, Format::R8, Image::MemoryCPU, Image::InvalidHeight},
        {3, 3, Format::Unknown, Image::MemoryCPU, Image::InvalidFormat},
        {3, 3, Format::R8, Image::MemoryGPU, Image::InvalidMemoryResidence},
        // 65536 * 16384 * 4 is 2^32: zero when computed in 32 bits.
        {65536, 16384, Format::B8G8R8X8, Image::MemoryCPU, Image::InvalidMemory},
        {46341, 46341, Format::R8, Image::MemoryCPU, Image::InvalidMemory},
        {0x7fffffff, 1, Format::R8G8B8, Image::MemoryCPU, Image::InvalidWidth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // Starting from a valid image shows that a refused allocation drops the old pixels, unlike
        // the refused copies and wraps tested further down.
        Image image(4, 4, Format::R8);
        EXPECT_EQ(image.create(c.width, c.height, c.format, false, c.residence, 0), c.expected);
        EXPECT_FALSE(image.isValid());
        EXPECT_EQ(image.getData(), nullptr);
    }
    // A size that does not fit the return type is reported as 0, so 0 also has to be read as a
    // failure.
    EXPECT_EQ(Image::getDataSize(65536, 16384, Format::B8G8R8X8), 0);

    Image filled;
    // The fourth argument asks for white pixels: each byte is set to 255.
    ASSERT_EQ(filled.create(3, 1, Format::R8G8B8, true), Image::Ok);
    for (uint8_t b : bytesOf(filled)) EXPECT_EQ(b, 255);
}

TEST(Image, AllocatingCopy) {
    const uint8_t source[6] = {1, 2, 3, 4, 5, 6};
    // The overload for const void* copies the source, so the image owns its pixels and the array
    // may go away.
    Image image(2, 1, Format::R8G8B8, static_cast<const void*>(source), Image::MemoryCPU, 3);
    ASSERT_TRUE(image.isValid());
    EXPECT_NE(image.getData(), source);
    EXPECT_EQ(bytesOf(image), std::vector<uint8_t>(source, source + 6));
    EXPECT_EQ(image.getDeviceId(), 3);

    // Argument errors leave the old pixels in place.
    const void* before = image.getData();
    EXPECT_EQ(image.create(0, 1, Format::R8, static_cast<const void*>(source)),
              Image::InvalidWidth);
    EXPECT_EQ(image.create(1, 1, Format::R8, static_cast<const void*>(nullptr)),
              Image::InvalidDataPtr);
    EXPECT_EQ(image.getData(), before);

    LogCapture log;
    // Exactly the image's own start address is refused. An address further inside the buffer is
    // accepted as the source of a copy, as the next test shows.
    EXPECT_EQ(image.create(2, 1, Format::R8G8B8, image.getData()), Image::InvalidMemory);
    EXPECT_TRUE(log.contains("[Image] Source and passed data pointers are the same!"));
    EXPECT_EQ(image.getData(), before);
}

TEST(Image, CopyFromInsideOwnBuffer) {
    // Row 1 of the image's own buffer becomes the whole image: the old buffer
    // must still be readable while the copy is made.
    Image image = randomImage(4, 3, Format::R8);
    // The row is saved first, because the call below replaces the buffer it lies in.
    const std::vector<uint8_t> row1(pixel(image, 0, 1), pixel(image, 0, 1) + 4);
    ASSERT_EQ(image.create(4, 1, Format::R8, image.getScanLine(1)), Image::Ok);
    EXPECT_EQ(bytesOf(image), row1);

    Image viewed = randomImage(4, 4, Format::R8G8B8);
    // extract makes an independent copy of the same region, taken before set changes the image.
    const Image reference = viewed.extract(1, 1, 2, 2);
    // The view still points into the pixels of viewed, so set reads from the very buffer it is
    // about to give up.
    ASSERT_EQ(viewed.set(viewed.map(1, 1, 2, 2)), Image::Ok);
    EXPECT_EQ(bytesOf(viewed), bytesOf(reference));
}

TEST(Image, Wrapping) {
    LogCapture log;
    // The fixed 128-byte boundary makes the offsets below predictable: 16 breaks the 32-byte rule
    // for host memory, while 32 meets it but breaks the 128-byte rule for device memory.
    alignas(128) static uint8_t memory[512];
    Image image(2, 2, Format::R8);
    const void* owned = image.getData();

    EXPECT_EQ(image.create(4, 4, Format::R8, memory + 16, false), Image::InvalidDataPtr);
    EXPECT_TRUE(log.contains("[Image] MemoryResidence 0: base address alignment must be 32 bytes"));
    EXPECT_EQ(image.create(4, 4, Format::R8, memory + 32, false, Image::MemoryGPU),
              Image::InvalidDataPtr);
    EXPECT_TRUE(
        log.contains("[Image] MemoryResidence 1: base address alignment must be 128 bytes"));
    EXPECT_EQ(image.create(4, 4, Format::R8, nullptr, false), Image::InvalidDataPtr);
    // The residences run from 0 to 3, so 4 is the first value that is refused.
    EXPECT_EQ(image.create(4, 4, Format::R8, memory, false, Image::MemoryResidence(4)),
              Image::InvalidMemoryResidence);
    EXPECT_EQ(image.create(0, 4, Format::R8, memory, false), Image::InvalidWidth);
    EXPECT_EQ(image.create(4, 0, Format::R8, memory, false), Image::InvalidHeight);
    EXPECT_EQ(image.create(4, 4, Format::Unknown, memory, false), Image::InvalidFormat);
    EXPECT_EQ(image.create(65536, 16384, Format::B8G8R8X8, memory, false), Image::InvalidMemory);
    // Failed wraps leave the image as it was.
    EXPECT_EQ(image.getData(), owned);
    EXPECT_EQ(image.getRefCount(), 1);

    // A wrap that succeeds gives up the owned pixels and stores address, residence and device
    // number. The count of -1 confirms that no counter goes with them.
    ASSERT_EQ(image.create(4, 4, Format::R8, memory, false, Image::MemoryGPU, 2), Image::Ok);
    EXPECT_EQ(image.getData(), memory);
    EXPECT_EQ(image.getMemoryResidence(), Image::MemoryGPU);
    EXPECT_EQ(image.getDeviceId(), 2);
    EXPECT_EQ(image.getRefCount(), -1);

    // set accepts the same wrapping arguments as create. 8 x 8 pixels of 2 bytes take 128 of the
    // 512 bytes.
    ASSERT_EQ(image.set(8, 8, Format::R16, memory, false, Image::MemoryNPU), Image::Ok);
    EXPECT_EQ(image.getMemoryResidence(), Image::MemoryNPU);
}

TEST(Image, WrappingOwnBufferIsRefused) {
    // Wrapping its own pixels would leave the image pointing at freed memory
    // once its reference goes.
    LogCapture log;
    Image image;
    ASSERT_EQ(image.create(64, 64, Format::R8), Image::Ok);
    void* inside = static_cast<uint8_t*>(image.getData());
    // Rounds up to the next multiple of 32, since a misaligned address would be refused with
    // InvalidDataPtr before proving the point. A remainder of 8, for example, adds 24. The
    // 4096-byte buffer has ample room for at most 31 skipped bytes and the 64 wrapped ones.
    if (reinterpret_cast<uintptr_t>(inside) % 32 != 0)
        inside = static_cast<uint8_t*>(inside) + (32 - reinterpret_cast<uintptr_t>(inside) % 32);
    EXPECT_EQ(image.create(8, 8, Format::R8, inside, false), Image::InvalidMemory);
    EXPECT_TRUE(log.contains("[Image] Source and passed data pointers are the same!"));
    EXPECT_EQ(image.getRefCount(), 1);
}

TEST(Image, CreateFromResidence) {
    Image source(3, 3, Format::R8G8B8, Image::MemoryCPU, 7);
    Image target;
    // From host to host nothing is copied: the target shares the pixels and raises the count. The
    // device number stays that of the source, 7, and the 0 passed here has no effect.
    ASSERT_EQ(target.create(source, Image::MemoryCPU, 0), Image::Ok);
    EXPECT_EQ(target.getData(), source.getData());
    EXPECT_EQ(source.getRefCount(), 2);
    EXPECT_EQ(target.getDeviceId(), 7);

    alignas(128) static uint8_t device[64];
    Image gpu(4, 4, Format::R8, device, false, Image::MemoryGPU);
    Image npu(4, 4, Format::R8, device, false, Image::MemoryNPU);
    Image dpp(4, 4, Format::R8, device, false, Image::MemoryNPU_DPP);
    struct Case {
        const Image* from;
        Image::MemoryResidence to;
        const char* message;
    };
    const char* gpuText = "[Image] Transfer from/to GPU device is not supported!";
    const char* npuText = "[Image] Transfer from/to NPU device is not supported!";
    // A transfer between host and device is refused with the text for that device, and so is one
    // from GPU to GPU or NPU to NPU. Two different device residences, or an unknown target, give
    // the general text with both numbers. NPU and NPU_DPP count as different, as 2 and 3.
    const Case cases[] = {
        {&source, Image::MemoryGPU, gpuText},
        {&source, Image::MemoryNPU, npuText},
        {&source, Image::MemoryNPU_DPP, npuText},
        {&gpu, Image::MemoryCPU, gpuText},
        {&gpu, Image::MemoryGPU, gpuText},
        {&npu, Image::MemoryNPU, npuText},
        {&dpp, Image::MemoryCPU, npuText},
        {&gpu, Image::MemoryNPU,
         "[Image] Transfer from memory residence 1 to memory residence 2 is not supported! If "
         "needed, make transfer device-to-host first!"},
        {&npu, Image::MemoryNPU_DPP, "memory residence 2 to memory residence 3"},
        {&source, Image::MemoryResidence(6), "memory residence 0 to memory residence 6"},
    };
    for (const Case& c : cases) {
        // A new capture for each case lets the count of 1 prove that this call wrote exactly one
        // message.
        LogCapture log;
        Image out;
        EXPECT_EQ(out.create(*c.from, c.to, 0), Image::InvalidMemoryResidence);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        EXPECT_EQ(log.count(), 1u);
    }
}

TEST(Image, SetFromReleasedCounterFails) {
    Image image(5, 3, Format::R8G8B8);
    // The 45 pixel bytes put the counter at offset 48. The test sets it back to 1 later, so that
    // the image's destructor finds one owner again.
    int32_t* counter = counterAt(image, 48);
    *counter = 0;  // as if every sharer had gone while the record still points here
    {
        LogCapture log;
        Image target(2, 2, Format::R8);
        // The failed set also costs the target its former pixels, so the caller has to check the
        // result before using it.
        EXPECT_EQ(target.set(image), Image::FailedToRetain);
        EXPECT_FALSE(target.isValid());
        EXPECT_TRUE(log.contains("[Image] Ref count fell to 0"));
        EXPECT_TRUE(log.contains("[Image] Failed to retain image ref counter - it was released"));
        // A counter that has reached 0 is not revived: retain reports 0 and adds nothing.
        EXPECT_EQ(image.retain(), 0);
    }
    *counter = 1;
    // Setting an image from itself must neither free the buffer on the way nor leave an extra
    // reference behind.
    EXPECT_EQ(image.set(image), Image::Ok);
    EXPECT_EQ(image.getRefCount(), 1);
}

TEST(Image, InPlaceSet) {
    const uint8_t first[4] = {1, 2, 3, 4};
    const uint8_t second[4] = {9, 8, 7, 6};
    Image image(2, 2, Format::R8, static_cast<const void*>(first));
    Image sharer(image);
    // Shape and format are unchanged, so the bytes go into the existing buffer and whoever shares
    // it sees the new picture.
    ASSERT_EQ(image.set(2, 2, Format::R8, static_cast<const void*>(second)), Image::Ok);
    EXPECT_EQ(image.getData(), sharer.getData());
    EXPECT_EQ(bytesOf(sharer), std::vector<uint8_t>(second, second + 4));

    // 4 x 1 needs as many bytes as 2 x 2, but the shape differs. The image therefore moves to a
    // buffer of its own, and the sharer keeps the old one and becomes its only owner.
    ASSERT_EQ(image.set(4, 1, Format::R8, static_cast<const void*>(first)), Image::Ok);
    EXPECT_NE(image.getData(), sharer.getData());
    EXPECT_EQ(bytesOf(sharer), std::vector<uint8_t>(second, second + 4));
    EXPECT_EQ(sharer.getRefCount(), 1);
    EXPECT_EQ(image.set(4, 1, Format::R8, static_cast<const void*>(nullptr)),
              Image::InvalidDataPtr);

    // Overlapping source: the bytes move as if copied through a buffer.
    ASSERT_EQ(image.set(4, 1, Format::R8, static_cast<const uint8_t*>(image.getData()) + 1),
              Image::Ok);

    alignas(128) static uint8_t device[16];
    LogCapture log;
    Image gpu(4, 4, Format::R8, device, false, Image::MemoryGPU);
    // Shape, format and residence all match, yet the copy is refused because the CPU cannot be
    // assumed to write device memory.
    EXPECT_EQ(gpu.set(4, 4, Format::R8, static_cast<const void*>(first), Image::MemoryGPU),
              Image::InvalidMemoryResidence);
    EXPECT_TRUE(log.contains("[Image] GPU memory residence is not supported!"));
    Image npu(4, 4, Format::R8, device, false, Image::MemoryNPU_DPP);
    EXPECT_EQ(npu.set(4, 4, Format::R8, static_cast<void*>(device), true, Image::MemoryNPU_DPP),
              Image::InvalidMemoryResidence);
    EXPECT_TRUE(log.contains("[Image] NPU memory residence is not supported!"));
}

TEST(Image, MapAndViewCopy) {
    Image image = randomImage(10, 6, Format::B8G8R8X8);
    const SubImage view = image.map(2, 3, 4, 2);
    // The pitch is that of the whole image, 10 * 4 = 40 bytes, not of the view. The view therefore
    // starts at 3 * 40 + 2 * 4 = 128.
    EXPECT_EQ(view.pitch, 40);
    EXPECT_EQ(static_cast<uint8_t*>(view.data) - static_cast<uint8_t*>(image.getData()), 128);
    EXPECT_EQ(view.x, 2);
    EXPECT_EQ(view.height, 2);
    EXPECT_EQ(view.format, Format::B8G8R8X8);

    // Copying a view packs its rows to 4 * 4 = 16 bytes. Source and copy then have different row
    // lengths, so they are compared one row at a time.
    const Image copy(view);
    ASSERT_TRUE(copy.isValid());
    for (int y = 0; y < 2; ++y)
        EXPECT_EQ(std::memcmp(copy.getScanLine(y), pixel(image, 2, 3 + y), 16), 0);

    LogCapture log;
    alignas(128) static uint8_t device[64];
    Image gpu(4, 4, Format::R8, device, false, Image::MemoryGPU);
    // map has no error code to return. A refusal shows as a view with a null address and zeros,
    // which callers have to test for.
    const SubImage none = gpu.map(0, 0, 2, 2);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.pitch | none.x | none.y | none.width | none.height, 0);
    EXPECT_EQ(none.format, Format::Unknown);
    EXPECT_TRUE(
        log.contains("[Image] Function Image::map(...) is not supported for image with "
                     "memory residence 1. If needed, transfer to CPU first!"));

    // A view reaches no chroma plane, so YUV views are not copied.
    Image nv(4, 4, Format::NV21);
    Image target;
    EXPECT_EQ(target.set(nv.map(0, 0, 2, 2)), Image::InvalidFormat);
}

TEST(Image, PutPixel) {
    Image rgb;
    ASSERT_EQ(rgb.create(4, 3, Format::R8G8B8, true), Image::Ok);
    // The image starts out white, so the two bytes set to 0 are visible. The bytes written are
    // 255, 0, 0 whatever the channel order, which is red here and blue in the B8G8R8X8 picture
    // below.
    rgb.putPixel(2, 1);
    const uint8_t* p = pixel(rgb, 2, 1);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 0);

    // Four-channel pixels are addressed by their own size; the X byte stays.
    Image bgrx(4, 3, Format::B8G8R8X8);
    // Filling with 7 makes every untouched byte recognisable, both the fourth byte of the pixel
    // and its neighbours.
    std::memset(bgrx.getData(), 7, size_t(bgrx.getDataSize()));
    // Pixel (3, 2) starts at 2 * 16 + 3 * 4 = 44. With three bytes per pixel the address would be
    // 33, inside pixel (0, 2).
    bgrx.putPixel(3, 2);
    const uint8_t* q = pixel(bgrx, 3, 2);
    EXPECT_EQ(q[0], 255);
    EXPECT_EQ(q[1], 0);
    EXPECT_EQ(q[2], 0);
    EXPECT_EQ(q[3], 7);
    EXPECT_EQ(pixel(bgrx, 2, 2)[0], 7);

    Image grey(3, 3, Format::R8);
    std::memset(grey.getData(), 1, 9);
    grey.putPixel(1, 1);
    EXPECT_EQ(bytesOf(grey), (std::vector<uint8_t>{1, 1, 1, 1, 255, 1, 1, 1, 1}));

    LogCapture log;
    const auto before = bytesOf(rgb);
    // Column 4 and row 3 are the first positions outside. Without the check, (4, 0) would land on
    // the first pixel of row 1.
    rgb.putPixel(4, 0);
    rgb.putPixel(0, 3);
    EXPECT_EQ(bytesOf(rgb), before);
    EXPECT_TRUE(log.contains("[Image] putPixel position (4, 0) lies outside the 4x3 image"));
    Image().putPixel(0, 0);
    EXPECT_TRUE(log.contains("[Image] try to putPixel into invalid image"));
    alignas(128) static uint8_t device[64];
    Image gpu(4, 4, Format::R8, device, false, Image::MemoryGPU);
    gpu.putPixel(0, 0);
    EXPECT_TRUE(
        log.contains("[Image] Function Image::putPixel(...) is not supported for image "
                     "with memory residence 1. If needed, transfer to CPU first!"));
}

TEST(Image, DetailChecks) {
    LogCapture log;
    // 24 is a multiple of 8 but not of 16, and is refused although the height is fine.
    EXPECT_EQ(tolm::detail::validateNpuDppShape(24, 8), Image::InvalidWidth);
    EXPECT_TRUE(log.contains(
        "[Image] If memory residence is NPU_DPP then image width must be multiple of 16!"));
    EXPECT_EQ(tolm::detail::validateNpuDppShape(32, 7), Image::InvalidHeight);
    EXPECT_TRUE(log.contains(
        "[Image] If memory residence is NPU_DPP then image height must be multiple of 2!"));
    EXPECT_EQ(tolm::detail::validateNpuDppShape(32, 8), Image::Ok);

    // Address 0 satisfies any alignment, so null passes here and has to be refused by the caller,
    // as the wrapping calls do. An unknown residence is an error even for null.
    EXPECT_EQ(tolm::detail::validateAddressAlignment(nullptr, Image::MemoryNPU), Image::Ok);
    EXPECT_EQ(tolm::detail::validateAddressAlignment(nullptr, Image::MemoryResidence(4)),
              Image::InvalidMemoryResidence);
    // The number 64 serves only as an address and is not read through. It would do for the 32
    // bytes of host memory but not for 128.
    EXPECT_EQ(tolm::detail::validateAddressAlignment(reinterpret_cast<void*>(64), Image::MemoryNPU),
              Image::InvalidDataPtr);
    EXPECT_TRUE(
        log.contains("[Image] MemoryResidence 2: base address alignment must be 128 bytes"));
}

TEST(AlignedMalloc, AllocateAndFree) {
    // Library calls do not clear errno when they succeed, so an older value could otherwise pass
    // for the expected one.
    errno = 0;
    // An alignment has to be a power of two, or 0 as tested below; 3 is neither. A size of 0 also
    // gives null.
    EXPECT_EQ(_aligned_malloc(100, 3), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_aligned_malloc(0, 16), nullptr);

    for (size_t alignment : {0u, 1u, 4u, 16u, 64u, 4096u}) {
        void* p = _aligned_malloc(100, alignment);
        ASSERT_NE(p, nullptr);
        // Alignments smaller than a pointer, including 0, are raised to the size of a pointer:
        // with 8-byte pointers, 4 becomes 8.
        const size_t effective = alignment < sizeof(void*) ? sizeof(void*) : alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % effective, 0u);
        // Writing all 100 bytes before freeing shows that the caller's range does not overlap
        // whatever the free function needs to find the block.
        std::memset(p, 1, 100);
        _aligned_free(p);
    }
    for (size_t offset : {1u, 3u, 8u, 33u}) {
        // Here p + offset is aligned and not p itself: with offset 8 the block starts 24 bytes
        // past a multiple of 32.
        auto* p = static_cast<char*>(__mingw_aligned_offset_malloc(50, 32, offset));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p + offset) % 32, 0u);
        std::memset(p, 2, 50);
        __mingw_aligned_free(p);
    }
    _aligned_free(nullptr);
}

TEST(AlignedMalloc, Realloc) {
    // With a null pointer the call acts as a plain allocation.
    auto* p = static_cast<uint8_t*>(_aligned_realloc(nullptr, 64, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) p[i] = uint8_t(i);
    // A block grown this far will probably move, so both the alignment and the first 64 bytes are
    // checked again.
    auto* q = static_cast<uint8_t*>(_aligned_realloc(p, 100000, 64));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 64, 0u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(q[i], i);

    errno = 0;
    // A refused call leaves the block as it was, so q stays valid for the calls that follow.
    EXPECT_EQ(_aligned_realloc(q, 10, 3), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // The block was made with offset 0, and a block cannot change its offset when it is resized.
    EXPECT_EQ(__mingw_aligned_offset_realloc(q, 10, 64, 5), nullptr);  // another offset
    EXPECT_EQ(errno, EINVAL);
    // Size 0 frees the block and returns null, so q must not be freed once more.
    EXPECT_EQ(_aligned_realloc(q, 0, 64), nullptr);  // frees

    auto* r = static_cast<char*>(__mingw_aligned_offset_realloc(nullptr, 10, 16, 4));
    ASSERT_NE(r, nullptr);
    std::memcpy(r, "abcdefghij", 10);
    // Growing keeps r + 4 on the 16-byte boundary and the text at the start of the block, even
    // though r itself is not aligned to 16.
    r = static_cast<char*>(__mingw_aligned_offset_realloc(r, 5000, 16, 4));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r + 4) % 16, 0u);
    EXPECT_EQ(std::memcmp(r, "abcdefghij", 10), 0);
    __mingw_aligned_free(r);
}

}  // namespace
