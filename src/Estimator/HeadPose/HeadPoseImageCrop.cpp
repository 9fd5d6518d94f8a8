/*
 * Turns a face detection into the description of the image region to cut out and resize for the
 * head pose network. It does arithmetic only and reads no pixels.
 */
#include "Estimator/HeadPose/HeadPoseImageCrop.h"

#include <algorithm>
#include <cmath>

namespace tolm_internal {

CropDesc headPoseCropDesc(const tolm::Detection& detection, int imageWidth, int imageHeight,
                          uint32_t imageIndex) {
    const tolm::FloatRect& r = detection.rect;
    const float x0 = std::max(r.x, 0.f);
    const float y0 = std::max(r.y, 0.f);
    const float x1 = std::min(r.x + r.width, static_cast<float>(detection.imageWidth));
    const float y1 = std::min(r.y + r.height, static_cast<float>(detection.imageHeight));
    // The clip lies inside the recorded image size, so its parts fit int.
    int cx = 0, cy = 0, cw = 0, ch = 0;
    // A NaN coordinate fails these comparisons too, so it ends up as the empty rectangle and never
    // reaches the casts to int.
    if (x1 - x0 > 0.f && y1 - y0 > 0.f) {
        cx = static_cast<int>(x0);
        cy = static_cast<int>(y0);
        cw = static_cast<int>(x1 - x0);
        ch = static_cast<int>(y1 - y0);
    }

    // A 40x60 clip at (100, 100) gets padX 10 and padY 0, so the square runs from (90, 100) to
    // (150, 160). An odd difference leaves it one pixel short of square: width 41 gets padX 9 and
    // becomes 59.
    const float padX = std::floor(static_cast<float>(std::max(ch - cw, 0)) * 0.5f);
    const float padY = std::floor(static_cast<float>(std::max(cw - ch, 0)) * 0.5f);
    const float left = static_cast<float>(cx) - padX;
    const float top = static_cast<float>(cy) - padY;
    const float right = static_cast<float>(cx + cw) + padX;
    const float bottom = static_cast<float>(cy + ch) + padY;

    // For that 60-pixel square, m = floor(61 / 4) = 15, so the crop starts at (75, 85) and, away
    // from the borders, measures 90x90.
    const double m = std::floor(
        std::min(static_cast<double>(right - left) + 1.0, static_cast<double>(bottom - top) + 1.0) *
        0.5 * 0.5);
    const double x = std::max(left - m, 0.0);
    const double y = std::max(top - m, 0.0);
    int width = static_cast<int>(std::min(right + m, static_cast<double>(imageWidth) - 1.0) - x);
    int height = static_cast<int>(std::min(bottom + m, static_cast<double>(imageHeight) - 1.0) - y);
    // An empty clip has m = 0 and zero extent, so it becomes the 1x1 rectangle at (0, 0). A
    // detection beyond the real image's edge also lands here, through a negative extent.
    if (width <= 0) width = 1;
    if (height <= 0) height = 1;

    CropDesc desc;
    desc.sourceRect = tolm::Rect(static_cast<int>(x), static_cast<int>(y), width, height);
    desc.canvasOffset = {0, 0};
    desc.canvasSize = {width, height};
    desc.targetSize = {kHeadPoseCropSize, kHeadPoseCropSize};
    desc.imageIndex = imageIndex;
    desc.scale = 1.0f;
    desc.interpolation = 1;  // bilinear
    desc.nhwc = false;
    return desc;
}

}  // namespace tolm_internal
