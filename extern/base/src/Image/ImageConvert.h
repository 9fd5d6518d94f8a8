#pragma once

#include <tolm/Image.h>

// YUV 4:2:0 camera frames to R8G8B8.
namespace tolm_internal {

// Fills `destination` (width * height * 3 bytes, R8G8B8) from the complete
// NV21 or NV12 frame at `source`. False, with the reason logged, for any other
// format, for frames OpenCV refuses (odd width or height) and for the GPU
// flag (no device conversion exists in this build). Never throws.
bool yuv2rgb(int width, int height, const unsigned char* source, tolm::Format format, bool gpu,
             unsigned char* destination) noexcept;

// The host conversions behind yuv2rgb; they throw what OpenCV throws.
bool yuv2rgb_nv21_cv(int width, int height, const unsigned char* source,
                     unsigned char* destination);
bool yuv2rgb_nv12_cv(int width, int height, const unsigned char* source,
                     unsigned char* destination);

}  // namespace tolm_internal
