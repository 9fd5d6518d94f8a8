/*
 * Brings a set of images to one memory residence and device id, copying those that are elsewhere
 * into a single runtime block. transferImagesAsync decides on the caller's thread: it lists the
 * images that must move, returns a ready future when there are none, and throws for a move that
 * involves device memory. What remains is a host-to-host copy, which runTransfer performs inside a
 * runtime computation on a shared, constant TransferState. There allocateScratchMemory sizes the
 * block and a cursor walks it, so both must use the same alignment and list order.
 */
#include "Crop/ImageTransfer.h"

#include <nurlo/Async.h>
#include <tolm/Log.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace tolm_internal {

namespace {

constexpr const char* kGpuDisabled =
    "CUDA support is disabled, but Host <-> GPU memory transfer is requested!";
constexpr const char* kNpuDisabled =
    "Ascend NPU support is disabled, but Host <-> NPU memory transfer is requested!";

// Rounds up by division, so the alignment must be nonzero but need not be a power of two. With
// alignment 32, 33 becomes 64, while 64 and 0 stay as they are.
uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Inverse of translateMemoryResidenceToNurlo, needed because the moved images are labelled with
// the image library's own enum.
tolm::Image::MemoryResidence imageResidenceOf(nurlo::MemoryResidence target) {
    switch (target) {
        case nurlo::MemoryResidence::Host:
            return tolm::Image::MemoryCPU;
        case nurlo::MemoryResidence::GPU:
            return tolm::Image::MemoryGPU;
        case nurlo::MemoryResidence::NPU:
            return tolm::Image::MemoryNPU;
        case nurlo::MemoryResidence::NPU_DPP:
            return tolm::Image::MemoryNPU_DPP;
    }
    throw std::logic_error("Invalid memoryResidence value!");
}

// The runtime's computations are told the caller's device id unchanged.
nurlo::runtime::ComputationOptions computationOptions(int deviceId) {
    nurlo::runtime::ComputationOptions options;
    options.deviceId = deviceId;
    options.npuDeviceId = deviceId;
    return options;
}

// Input of one queued copy. The image vector is owned here because the computation may run after
// the caller's span is gone. The target is the one already rewritten by transferImagesAsync, and a
// device id of -1 is kept as -1.
struct TransferState {
    nurlo::MemoryResidence target;
    std::vector<tolm::Image> images;
    int deviceId;
};

ImageTransferResult runTransfer(const TransferState& state) {
    const uint64_t alignment = getRuntimeAlignment(state.target);
    const tolm::Span<const tolm::Image> images(state.images);
    std::vector<unsigned> list;
    // Gives the same list the caller's thread computed, since target, device id and images are the
    // same values.
    makeTransferList(state.deviceId, state.target, images, &list);
    debugPrintTransferInfo(state.target, images, list, state.deviceId);

    ImageTransferResult result;
    // When every image moves, each slot is overwritten below, so empty images are enough.
    // Otherwise the inputs are copied first, so that the unlisted ones pass through at their own
    // index.
    if (list.size() == images.size()) {
        result.images.resize(images.size());
    } else {
        result.images = state.images;
    }
    result.scratchMemory = allocateScratchMemory(state.target, images, list, state.deviceId);

    const tolm::Image::MemoryResidence residence = imageResidenceOf(state.target);
    // Start of the block. It advances exactly as allocateScratchMemory counted: for sizes 100 and
    // 40 with alignment 32, the images land at offsets 0 and 128 of a 192-byte block.
    auto* cursor = static_cast<unsigned char*>(result.scratchMemory.get());
    for (unsigned index : list) {
        const tolm::Image& source = images[index];
        tolm::Image moved;
        const auto status = moved.create(source.getWidth(), source.getHeight(), source.getFormat(),
                                         cursor, false, residence, 0);
        if (!status.isOk()) throw std::runtime_error("Failed to place a transferred image!");
        // Only host sources get here: device sources were refused by the call.
        std::memcpy(cursor, source.getData(), static_cast<size_t>(source.getDataSize()));
        // The index is the position in the input, which keeps results in input order even when few
        // images are listed.
        result.images[index] = std::move(moved);
        cursor += alignUp(static_cast<uint64_t>(source.getDataSize()), alignment);
    }
    return result;
}

}  // namespace

namespace detail {

void DeviceMemoryDeleter::operator()(void* pointer) const noexcept {
    nurlo::runtime::deallocate(residence, pointer, deviceId);
}

}  // namespace detail

size_t getRuntimeAlignment(nurlo::MemoryResidence residence) noexcept {
    return residence == nurlo::MemoryResidence::Host ? 32 : 128;
}

nurlo::MemoryResidence translateMemoryResidenceToNurlo(tolm::Image::MemoryResidence residence) {
    switch (residence) {
        case tolm::Image::MemoryCPU:
            return nurlo::MemoryResidence::Host;
        case tolm::Image::MemoryGPU:
            return nurlo::MemoryResidence::GPU;
        case tolm::Image::MemoryNPU:
            return nurlo::MemoryResidence::NPU;
        case tolm::Image::MemoryNPU_DPP:
            return nurlo::MemoryResidence::NPU_DPP;
    }
    // Reached for a value outside the four enumerators; the mask limits the printed number to its
    // low byte, so -1 would show as 255.
    throw std::logic_error("Unknown tolm::Image::MemoryResidence value " +
                           std::to_string(static_cast<unsigned>(residence) & 0xffu));
}

const char* getTransferDesc(nurlo::MemoryResidence target) noexcept {
    // Switches on the numeric value, so these cases depend on the runtime enum's numbering; 2 has
    // no text and yields "Unknown".
    switch (static_cast<int>(target)) {
        case 0:
            return "Device -> Host";
        case 1:
            return "Host -> GPU";
        case 3:
            return "Host -> NPU";
        case 4:
            return "Host -> NPU_DPP";
        default:
            return "Unknown";
    }
}

unsigned makeTransferList(int deviceId, nurlo::MemoryResidence target,
                          tolm::Span<const tolm::Image> images, std::vector<unsigned>* list) {
    const int wanted = deviceId == -1 ? 0 : deviceId;
    unsigned count = 0;
    for (uint32_t i = 0; i < images.size(); ++i) {
        const tolm::Image& image = images[i];
        // Either mismatch is enough. For target Host and device id -1, a host image on device 0
        // stays, while a host image on device 2 is listed.
        if (translateMemoryResidenceToNurlo(image.getMemoryResidence()) != target ||
            image.getDeviceId() != wanted) {
            ++count;
            if (list) list->push_back(i);
        }
    }
    return count;
}

std::shared_ptr<void> allocateDeviceMemory(nurlo::MemoryResidence residence, uint64_t bytes,
                                           int deviceId) {
    // Where size_t is 32 bits, the cast below would otherwise truncate the size and return a block
    // smaller than requested.
    if (bytes > std::numeric_limits<size_t>::max()) return {};
    void* block = nurlo::runtime::allocate(residence, static_cast<size_t>(bytes),
                                           getRuntimeAlignment(residence), deviceId);
    // Leaves before a shared_ptr is built, because one built over null with a deleter would still
    // call that deleter.
    if (!block) return {};
    // The deleter remembers residence and device id, so the block is returned with the same values
    // it was allocated with.
    return std::shared_ptr<void>(block, detail::DeviceMemoryDeleter{residence, deviceId});
}

std::shared_ptr<void> allocateScratchMemory(nurlo::MemoryResidence residence,
                                            tolm::Span<const tolm::Image> images,
                                            tolm::Span<unsigned> list, int deviceId) {
    // Each data size is below 2^31 and there are fewer than 2^32 of them, so
    // the 64-bit total cannot wrap.
    const uint64_t alignment = getRuntimeAlignment(residence);
    uint64_t total = 0;
    for (unsigned index : list) {
        // The running total is aligned after each image, so the next one starts on a boundary: 100
        // gives 128, then 40 more gives 168, rounded to 192.
        total = alignUp(total + static_cast<uint64_t>(images[index].getDataSize()), alignment);
    }
    // Happens for an empty list or when every listed image has no data.
    if (total == 0) throw std::logic_error("scratchMemoryByteWidth is zero!");
    std::shared_ptr<void> block = allocateDeviceMemory(residence, total, deviceId);
    if (!block) {
        throw std::runtime_error("Failed to to allocate scratch memory: " + std::to_string(total));
    }
    tolm::log::debug("[ImageTransfer] Allocated %llu bytes of scratch memory.",
                     static_cast<unsigned long long>(total));
    return block;
}

void debugPrintTransferInfo(nurlo::MemoryResidence target, tolm::Span<const tolm::Image> images,
                            tolm::Span<unsigned> list, int deviceId) {
    // Checked first so that the index string is not built when the line would not be logged.
    if (tolm::log::getSeverityFilter() < 4) return;
    std::string indices;
    for (unsigned index : list) indices += std::to_string(index) + " ";
    tolm::log::debug(
        "[ImageTransfer] %s copy %u images (of %u). Device id: %d. Image indices: {%s}.",
        getTransferDesc(target), static_cast<unsigned>(list.size()),
        static_cast<unsigned>(images.size()), deviceId, indices.c_str());
}

orix::future<ImageTransferResult> transferImagesAsync(nurlo::MemoryResidence target,
                                                      tolm::Span<const tolm::Image> images,
                                                      int deviceId) {
    tolm::log::debug("[ImageTransfer] transferImagesAsync to resid:  %d  deviceId: %d ",
                     static_cast<int>(target), deviceId);
    // Only pre-processing memory can be in place for an NPU target.
    if (target == nurlo::MemoryResidence::NPU) target = nurlo::MemoryResidence::NPU_DPP;

    std::vector<unsigned> list;
    const unsigned count = makeTransferList(deviceId, target, images, &list);
    tolm::log::debug("[ImageTransfer] Transfer list size %u ", count);

    // Also taken for an empty span, and for a device target whose images are all in place, which
    // is why the refusals come after it.
    if (count == 0) {
        return orix::future<ImageTransferResult>(
            ImageTransferResult{{}, {}, std::vector<tolm::Image>(images.begin(), images.end())});
    }
    if (target == nurlo::MemoryResidence::NPU_DPP) throw std::logic_error(kNpuDisabled);
    if (target == nurlo::MemoryResidence::GPU) throw std::logic_error(kGpuDisabled);
    // The other direction needs a device copy that this build does not have;
    // a device pointer must never be read as host memory.
    for (unsigned index : list) {
        // The target is Host by now, so a listed image is either in device memory, which is
        // refused, or in host memory under another device id.
        switch (images[index].getMemoryResidence()) {
            case tolm::Image::MemoryCPU:
                break;
            case tolm::Image::MemoryGPU:
                throw std::logic_error(kGpuDisabled);
            default:
                throw std::logic_error(kNpuDisabled);
        }
    }

    // Held through a shared pointer, so copying the lambda does not copy the image vector, and the
    // state lives as long as the computation does.
    auto state = std::make_shared<const TransferState>(
        TransferState{target, std::vector<tolm::Image>(images.begin(), images.end()), deviceId});
    return nurlo::runtime::pushComputationF(
        computationOptions(deviceId),
        [state](nurlo::runtime::ComputationContext&) { return runTransfer(*state); });
}

}  // namespace tolm_internal
