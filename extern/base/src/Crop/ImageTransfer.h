#pragma once

#include <nurlo/Runtime.h>
#include <orix/Future.h>
#include <tolm/Image.h>
#include <tolm/Types.h>

#include <cstdint>
#include <memory>
#include <vector>

// Moving input images to where a network reads them. This build has no GPU or
// NPU memory: a transfer between host and device memory, in either direction,
// is refused with std::logic_error; host images already in place are handed
// through sharing their pixels, and host images on another device id are
// copied into one host block.
namespace tolm_internal {

namespace detail {

// Returns a runtime-allocated block to the runtime.
struct DeviceMemoryDeleter {
    nurlo::MemoryResidence residence = nurlo::MemoryResidence::Host;
    int deviceId = -1;
    void operator()(void* pointer) const noexcept;
};

}  // namespace detail

// The images to use after a transfer, one per input in input order, and the
// block that holds the pixels of the moved ones. A moved image wraps its place
// in `scratchMemory` and does not keep it alive: keep the whole result for as
// long as its images are used.
struct ImageTransferResult {
    std::shared_ptr<void> scratchMemory;  // empty when nothing moved
    std::shared_ptr<void> paddedMemory;   // always empty in this build
    std::vector<tolm::Image> images;
};

// 32 for host memory, 128 for every other residence.
size_t getRuntimeAlignment(nurlo::MemoryResidence residence) noexcept;

// Image residence to runtime residence: 0->0, 1->1, 2->3, 3->4. Throws
// std::logic_error "Unknown tolm::Image::MemoryResidence value <n>" otherwise.
nurlo::MemoryResidence translateMemoryResidenceToNurlo(tolm::Image::MemoryResidence residence);

// Direction text of a transfer to `target`, for the log.
const char* getTransferDesc(nurlo::MemoryResidence target) noexcept;

// Number of images that must move to reach `target` on `deviceId` (-1 counts
// as 0): those in another residence or on another device. Appends their
// indices to `list` when given.
unsigned makeTransferList(int deviceId, nurlo::MemoryResidence target,
                          tolm::Span<const tolm::Image> images, std::vector<unsigned>* list);

// A new runtime block of `bytes` in `residence`, aligned for it and returned to
// the runtime by the last owner; empty when the runtime refuses or the size
// does not fit the address space.
std::shared_ptr<void> allocateDeviceMemory(nurlo::MemoryResidence residence, uint64_t bytes,
                                           int deviceId);

// One block for the listed images, each placed at an aligned offset. Throws
// std::logic_error "scratchMemoryByteWidth is zero!" for nothing to hold and
// std::runtime_error "Failed to to allocate scratch memory: <bytes>" when the
// block cannot be had.
std::shared_ptr<void> allocateScratchMemory(nurlo::MemoryResidence residence,
                                            tolm::Span<const tolm::Image> images,
                                            tolm::Span<unsigned> list, int deviceId);

// The debug line naming the direction, the count and the listed indices.
void debugPrintTransferInfo(nurlo::MemoryResidence target, tolm::Span<const tolm::Image> images,
                            tolm::Span<unsigned> list, int deviceId);

// Brings `images` to `target` on `deviceId` (-1 counts as 0). When nothing has
// to move the returned future is ready at once and the runtime is not called.
// Otherwise the copy runs as a runtime computation and the future holds its
// result or its failure. The span is copied before the call returns.
//
// Throws, before any future exists, std::logic_error "CUDA support is
// disabled, but Host <-> GPU memory transfer is requested!" or "Ascend NPU
// support is disabled, but Host <-> NPU memory transfer is requested!" when an
// image would have to move to or from GPU or NPU memory.
orix::future<ImageTransferResult> transferImagesAsync(nurlo::MemoryResidence target,
                                                      tolm::Span<const tolm::Image> images,
                                                      int deviceId);

}  // namespace tolm_internal
