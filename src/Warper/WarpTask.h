#pragma once

// The image warps of one warpAsync call: the shared call state, the warp of
// one image, and the host tasks that run it.

#include <orix/Future.h>
#include <tolm/IWarper.h>
#include <tolm/Image.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolm_internal {

// Where a working image lies in the caller's image: at (x, y) of a frame of
// frameWidth x frameHeight pixels. A converted image holds only the rectangle
// of its frame that the warp reads.
struct WarpSourceArea {
    int32_t x;
    int32_t y;
    int32_t frameWidth;
    int32_t frameHeight;
};

// Owned jointly by the call, its tasks and its final continuation. Each task
// writes only its own `outputs` slot.
struct WarperAsyncContext {
    tolm::Vector2<float> templateCenter;
    // The working inputs: they share the callers' buffers, except for images
    // converted to R8G8B8, which may hold only the rectangle the warp reads.
    std::vector<tolm::Image> images;
    // One 250x250 warp per input, empty until its task ends.
    std::vector<tolm::Image> outputs;
    std::vector<tolm::Transformation> transformations;
    // One per image, or empty when every working image is its whole frame.
    std::vector<WarpSourceArea> areas;
};

// Warps host image `index` of the context into its output slot. The bytes
// are those of four whole steps: the window of the image scaled
// (cv::resize, bilinear), bordered by replicated edges where it leaves the
// image, rotated about the face centre by cv::warpAffine into a matrix of the
// bordered size, and the central 250x250 pixels kept. Only those pixels are
// sampled, from the scaled window itself: the border is the clamping of the
// sample coordinates. Throws tolm::Exception(InvalidTransformation) for a
// window outside the image, and what OpenCV or allocation throw.
void warpImage(WarperAsyncContext& context, size_t index);

// Queues one runtime host task per image; future i completes when image i is
// warped, or fails with its task's exception ("Failed to push async function"
// when the runtime refuses the task).
std::vector<orix::future<void>> warpHostAsync(std::shared_ptr<WarperAsyncContext> context);

}  // namespace tolm_internal
