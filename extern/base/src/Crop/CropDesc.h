#pragma once

#include <tolm/Types.h>

#include <cstdint>

namespace tolm_internal {

// One crop request: which region of which image becomes which slot of a batch
// tensor. The region may reach beyond its image or lie wholly outside it; the
// part outside is zero. When `canvasOffset` is (0, 0) and `canvasSize` equals
// the region's size the region itself is resized; otherwise it is first placed
// at `canvasOffset` on a zero canvas of `canvasSize` and the canvas is resized.
struct CropDesc {
    tolm::Rect sourceRect;
    tolm::Vector2<int> canvasOffset;
    tolm::Vector2<int> canvasSize;  // width, height
    tolm::Vector2<int> targetSize;  // width, height of the slot in the tensor
    uint32_t imageIndex = 0;        // into the image span of the call
    // The requester's own bookkeeping (the factor by which it scaled the region
    // to the target size); the cropper does not read it.
    float scale = 1.0f;
    int interpolation = 1;  // OpenCV interpolation code, handed to the resize unchanged
    // false: channel-first 32-bit float (batch, channels, height, width);
    // true: channel-last unsigned 8-bit (batch, height, width, channels).
    bool nhwc = false;

    // Requests order by target width, then target height; nothing else counts.
    bool operator<(const CropDesc& other) const noexcept {
        if (targetSize.x != other.targetSize.x) return targetSize.x < other.targetSize.x;
        return targetSize.y < other.targetSize.y;
    }
};

}  // namespace tolm_internal
