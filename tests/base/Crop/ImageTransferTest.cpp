/*
 * Brings batches of images to a requested residence and device and checks which ones stay where
 * they are, which are copied into a shared scratch block, and whether a refusal is thrown by the
 * call or stored in the returned future. Small patterned host images, or images laid over a
 * fixture buffer that merely claims to be device memory, go into transferImagesAsync, and the
 * tests then compare addresses, bytes and log text of the result. Later tests arm runtime faults
 * just before the transfer that has to meet them, and call the scratch allocation and the lookup
 * functions directly.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Crop/ImageTransfer.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"

namespace tolm_internal {
namespace {

using tolm::Format;
using tolm::Image;
using Residence = nurlo::MemoryResidence;

// Compared for equality, so the thrown text must match in full, not just contain this.
const char* const kGpuMessage =
    "CUDA support is disabled, but Host <-> GPU memory transfer is requested!";
const char* const kNpuMessage =
    "Ascend NPU support is disabled, but Host <-> NPU memory transfer is requested!";

// The runtime is initialised before each test, so repeated initialisation has to keep returning
// Success. A failed ASSERT here skips the test body.
class ImageTransferTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // A fault that a test armed but did not use up would otherwise hit the next test's transfer.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // A host image whose bytes count up from `seed`.
    static Image patterned(int width, int height, Format format, int deviceId, int seed) {
        Image image(width, height, format, Image::MemoryCPU, deviceId);
        auto* p = static_cast<unsigned char*>(image.getData());
        // The cast wraps at 256. Different seeds give images different bytes, so a copy that
        // landed in the wrong slot fails the memcmp checks.
        for (int i = 0; i < image.getDataSize(); ++i) p[i] = static_cast<unsigned char>(seed + i);
        return image;
    }

    // An image over 128-aligned memory that claims to live in `residence`;
    // its bytes must never be read by a transfer.
    Image wrapped(Image::MemoryResidence residence, int deviceId) {
        Image image;
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(
            image.create(8, 4, Format::R8G8B8, fakeDeviceMemory_, false, residence, deviceId)
                .isOk());
        return image;
    }

    // An 8 x 4 image of three bytes per pixel takes 96 of these 128 bytes. Wrapped images point
    // here, so they must not outlive the fixture.
    alignas(128) unsigned char fakeDeviceMemory_[128] = {};
};

// Expects `f` to throw std::logic_error with `message`.
template <typename F>
void expectLogicError(F&& f, const std::string& message) {
    // ADD_FAILURE records the failure without throwing, so it can't end up in the handler below.
    // Exceptions of another type leave the function and fail the test in the framework.
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const std::logic_error& e) {
        EXPECT_EQ(e.what(), message);
    }
}

// Waits for the future and turns its stored exception into text. A transfer that succeeds yields a
// sentence that matches no expected message, so the comparison at the caller fails.
template <typename T>
std::string failureOf(orix::future<T>&& future) {
    try {
        future.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST_F(ImageTransferTest, EmptySpanIsReadyAtOnce) {
    auto future = transferImagesAsync(Residence::Host, {}, -1);
    ASSERT_TRUE(future.isReady());
    ImageTransferResult result = future.get();
    EXPECT_TRUE(result.images.empty());
    EXPECT_FALSE(result.scratchMemory);
    EXPECT_FALSE(result.paddedMemory);
}

TEST_F(ImageTransferTest, HostImagesInPlaceSharePixels) {
    const std::vector<Image> images{patterned(5, 3, Format::R8G8B8, 0, 1),
                                    patterned(4, 4, Format::R8, 0, 2)};
    korvane_test::LogCapture log;
    auto future = transferImagesAsync(Residence::Host, images, -1);
    // Checked before get(), which would wait and so hide a transfer that was queued needlessly.
    ASSERT_TRUE(future.isReady());
    ImageTransferResult result = future.get();
    ASSERT_EQ(result.images.size(), 2u);
    EXPECT_FALSE(result.scratchMemory);
    for (size_t i = 0; i < 2; ++i) {
        // An equal address together with a count of 2, one reference in the input and one in the
        // result, shows that the pixels are shared and not copied. The device id -1 accepts these
        // images although they carry id 0.
        EXPECT_EQ(result.images[i].getData(), images[i].getData());
        EXPECT_EQ(images[i].getRefCount(), 2);
    }
    EXPECT_TRUE(log.contains("[ImageTransfer] transferImagesAsync to resid:  0  deviceId: -1 "));
    EXPECT_TRUE(log.contains("[ImageTransfer] Transfer list size 0 "));
}

TEST_F(ImageTransferTest, OtherDeviceIdMovesIntoOneAlignedHostBlock) {
    // 45, 16 and 27 bytes: each placed at the next multiple of 32.
    const std::vector<Image> images{patterned(5, 3, Format::R8G8B8, 0, 10),
                                    patterned(4, 4, Format::R8, 0, 20),
                                    patterned(5, 3, Format::NV21, 0, 30)};
    korvane_test::LogCapture log;
    // The moved images hold no reference to the block, so the result that owns scratchMemory must
    // stay alive while their pixels are read.
    ImageTransferResult result = transferImagesAsync(Residence::Host, images, 1).get();
    ASSERT_TRUE(result.scratchMemory);
    ASSERT_EQ(result.images.size(), 3u);
    const auto* block = static_cast<const unsigned char*>(result.scratchMemory.get());
    // The first image ends at 45, so the second starts at 64. That one ends at 80, so the third
    // starts at 96 and ends at 123, which rounds up to the 128 bytes in the log.
    const ptrdiff_t offsets[] = {0, 64, 96};
    for (size_t i = 0; i < 3; ++i) {
        const Image& moved = result.images[i];
        EXPECT_EQ(static_cast<const unsigned char*>(moved.getData()) - block, offsets[i]);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(moved.getData()) % 32, 0u);
        EXPECT_EQ(moved.getWidth(), images[i].getWidth());
        EXPECT_EQ(moved.getFormat(), images[i].getFormat());
        EXPECT_EQ(moved.getMemoryResidence(), Image::MemoryCPU);
        // Moved host images report device id 0, not the id 1 that was requested.
        EXPECT_EQ(moved.getDeviceId(), 0);
        EXPECT_EQ(moved.getRefCount(), -1);  // wraps the block
        EXPECT_EQ(std::memcmp(moved.getData(), images[i].getData(), images[i].getDataSize()), 0);
    }
    EXPECT_TRUE(
        log.contains("[ImageTransfer] Device -> Host copy 3 images (of 3). Device id: 1. "
                     "Image indices: {0 1 2 }."));
    EXPECT_TRUE(log.contains("[ImageTransfer] Allocated 128 bytes of scratch memory."));
}

// The image on device 1 keeps its address. The other is the sole image copied, so it sits at
// offset 0 of the block although its index is 1.
TEST_F(ImageTransferTest, OnlyImagesOffTheDeviceMove) {
    const std::vector<Image> images{patterned(4, 4, Format::R8, 1, 1),
                                    patterned(4, 4, Format::R8, 0, 2)};
    ImageTransferResult result = transferImagesAsync(Residence::Host, images, 1).get();
    ASSERT_EQ(result.images.size(), 2u);
    EXPECT_EQ(result.images[0].getData(), images[0].getData());
    EXPECT_EQ(result.images[1].getData(), result.scratchMemory.get());
    EXPECT_EQ(std::memcmp(result.images[1].getData(), images[1].getData(), 16), 0);
}

// These refusals are thrown before a future exists, so a caller has to guard the call itself and
// not just get(). For host sources the target picks the message; for a host target the residence
// of the source does.
TEST_F(ImageTransferTest, DeviceTransfersAreRefusedByTheCall) {
    const std::vector<Image> host{patterned(4, 4, Format::R8, 0, 1)};
    expectLogicError([&] { (void)transferImagesAsync(Residence::GPU, host, 0); }, kGpuMessage);
    expectLogicError([&] { (void)transferImagesAsync(Residence::NPU, host, 0); }, kNpuMessage);
    expectLogicError([&] { (void)transferImagesAsync(Residence::NPU_DPP, host, 0); }, kNpuMessage);

    // An NPU target counts only pre-processing memory as in place.
    const std::vector<Image> npu{wrapped(Image::MemoryNPU, 0)};
    expectLogicError([&] { (void)transferImagesAsync(Residence::NPU, npu, 0); }, kNpuMessage);

    // Device memory is never read as host memory.
    const std::vector<Image> gpu{wrapped(Image::MemoryGPU, 0)};
    expectLogicError([&] { (void)transferImagesAsync(Residence::Host, gpu, -1); }, kGpuMessage);
    expectLogicError([&] { (void)transferImagesAsync(Residence::Host, npu, -1); }, kNpuMessage);
    // One device image is enough to refuse the whole batch, even though the host image beside it
    // is in place.
    const std::vector<Image> mixed{host[0], wrapped(Image::MemoryNPU_DPP, 0)};
    expectLogicError([&] { (void)transferImagesAsync(Residence::Host, mixed, -1); }, kNpuMessage);
}

// With nothing to copy, a device target is accepted even where device transfers are refused. An
// NPU target takes NPU_DPP images as they are, and -1 again matches id 0.
TEST_F(ImageTransferTest, DeviceImagesAlreadyInPlace) {
    const std::vector<Image> gpu{wrapped(Image::MemoryGPU, 2)};
    auto onGpu = transferImagesAsync(Residence::GPU, gpu, 2);
    ASSERT_TRUE(onGpu.isReady());
    EXPECT_EQ(onGpu.get().images[0].getData(), fakeDeviceMemory_);

    const std::vector<Image> dpp{wrapped(Image::MemoryNPU_DPP, 0)};
    auto onNpu = transferImagesAsync(Residence::NPU, dpp, -1);
    ASSERT_TRUE(onNpu.isReady());
    EXPECT_EQ(onNpu.get().images[0].getMemoryResidence(), Image::MemoryNPU_DPP);
}

TEST_F(ImageTransferTest, FailuresOfTheComputationGoIntoTheFuture) {
    // Each image has 45 bytes. Aligned to 128, the second starts at 128 and ends at 173, which
    // rounds up to 256. On the host, aligned to 32, it starts at 64 and ends at 109, which rounds
    // up to 128.
    const std::vector<Image> images{patterned(5, 3, Format::R8G8B8, 0, 1),
                                    patterned(5, 3, Format::R8G8B8, 0, 2)};
    // Residence 2 is no residence of the runtime: every image is listed and
    // the runtime refuses a block there.
    EXPECT_EQ(failureOf(transferImagesAsync(static_cast<Residence>(2), images, 0)),
              "Failed to to allocate scratch memory: 256");
    // The hook refuses a single allocation, so it must be armed directly before the transfer meant
    // to fail.
    nurlo::testing::refuseNextAllocate();
    EXPECT_EQ(failureOf(transferImagesAsync(Residence::Host, images, 3)),
              "Failed to to allocate scratch memory: 128");
    // A computation the runtime refuses fails its transfer; the next runs.
    nurlo::testing::failNextPushComputation(nurlo::Status::OutOfMemory);
    EXPECT_EQ(failureOf(transferImagesAsync(Residence::Host, images, 3)),
              "nurlo run failed: Out of Memory");
    // The same request succeeds once both faults are used up, so a failed transfer leaves nothing
    // behind that blocks later ones.
    ImageTransferResult moved = transferImagesAsync(Residence::Host, images, 3).get();
    ASSERT_EQ(moved.images.size(), 2u);
    EXPECT_EQ(std::memcmp(moved.images[1].getData(), images[1].getData(), 45), 0);
}

TEST_F(ImageTransferTest, ScratchTotalDoesNotWrap) {
    // Three listed images of 2147395600 bytes each (never read: the block is
    // refused): the total needs more than 32 bits.
    alignas(32) static unsigned char pixels[32];
    Image huge;
    // The side 46340 is the largest whose square still fits a signed 32-bit integer, so the image
    // is valid by itself and just the sum grows too large.
    ASSERT_TRUE(huge.create(46340, 46340, Format::R8, pixels, false, Image::MemoryCPU, 0).isOk());
    const std::vector<Image> images{huge};
    // Repeated indices are counted each time, which makes three images' worth of bytes out of one
    // image.
    std::vector<unsigned> list{0, 0, 0};
    nurlo::testing::refuseNextAllocate();
    try {
        (void)allocateScratchMemory(Residence::Host, images, list, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Each size rounds up to 2147395616, the next multiple of 32, and three of them make
        // 6442186848. A 32-bit sum would have wrapped to 2147219552.
        EXPECT_STREQ(e.what(), "Failed to to allocate scratch memory: 6442186848");
    }
    std::vector<unsigned> none;
    // An empty list adds up to zero bytes and is reported as a logic_error, unlike the
    // runtime_error of a refused allocation.
    expectLogicError([&] { (void)allocateScratchMemory(Residence::Host, images, none, 0); },
                     "scratchMemoryByteWidth is zero!");
}

TEST(ImageTransferTables, ResidencesAndDirections) {
    EXPECT_EQ(translateMemoryResidenceToNurlo(Image::MemoryCPU), Residence::Host);
    EXPECT_EQ(translateMemoryResidenceToNurlo(Image::MemoryGPU), Residence::GPU);
    EXPECT_EQ(translateMemoryResidenceToNurlo(Image::MemoryNPU), Residence::NPU);
    EXPECT_EQ(translateMemoryResidenceToNurlo(Image::MemoryNPU_DPP), Residence::NPU_DPP);
    // The value 0x107 is 263, and the message shows 7 because just its low byte is printed: 263 -
    // 256 = 7.
    expectLogicError(
        [] { (void)translateMemoryResidenceToNurlo(static_cast<Image::MemoryResidence>(0x107)); },
        "Unknown tolm::Image::MemoryResidence value 7");

    // The text depends on the destination alone, so the numbers without a residence, 2 and 9, must
    // yield a fallback and not fail.
    const std::pair<int, const char*> directions[] = {{0, "Device -> Host"},  {1, "Host -> GPU"},
                                                      {2, "Unknown"},         {3, "Host -> NPU"},
                                                      {4, "Host -> NPU_DPP"}, {9, "Unknown"}};
    for (const auto& [residence, text] : directions) {
        EXPECT_STREQ(getTransferDesc(static_cast<Residence>(residence)), text);
    }
    EXPECT_EQ(getRuntimeAlignment(Residence::Host), 32u);
    EXPECT_EQ(getRuntimeAlignment(Residence::GPU), 128u);
}

}  // namespace
}  // namespace tolm_internal
