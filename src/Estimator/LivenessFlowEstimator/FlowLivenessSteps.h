#pragma once

// The network-free steps of flow liveness: the image the flow consumes, the
// layout of the networks' input batch and the reduction of their outputs.

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace tolm_internal {
namespace flow_liveness {

constexpr int kSide = 96;  // reference and frames are kSide x kSide
constexpr uint64_t kFloatsPerFrame = 2ull * kSide * kSide;

// An 8-bit three-channel image (first channel red) as the flow's input: grey
// (0.299 R + 0.587 G + 0.114 B), as double scaled by 1/255, its vertical
// Sobel derivative (aperture 5, reflect-101 border) divided by 26. One
// channel of 64-bit floats, the image's size.
cv::Mat cookImage(const cv::Mat& image);

// The zeroed input buffer of `frames` frames of two kSide x kSide planes. The
// count is taken in 64 bits; one beyond `maxFloats` (by default what a vector
// can hold on this platform) throws std::bad_alloc instead of wrapping into a
// buffer smaller than the frames written into it.
std::vector<float> allocateInput(uint32_t frames,
                                 uint64_t maxFloats = std::vector<float>().max_size());

// Writes the flow of one frame as the networks were trained to read it:
// plane 0 from vx, then plane 1 from vy, each column by column (element
// (p, a, b) is component p at column a, row b). `out` receives
// 2 * rows * cols floats. vx and vy must be single-channel 32-bit float
// matrices of one size (cv::Exception otherwise).
void copyTransposed(const cv::Mat& vx, const cv::Mat& vy, float* out);

// Values of one network's output 0: null when the network gave none.
struct OutputValues {
    const float* data = nullptr;
    uint64_t count = 0;
};

// The score of `frames` frames from both networks' outputs: each network's
// first `frames` values summed and divided by `frames` in float, then
// score = 0.5 m1 + 0.5 m2 in double. False, with `score` untouched, when an
// output is missing or holds fewer than `frames` values (or `frames` < 1).
bool reduceScores(OutputValues first, OutputValues second, int frames, double& score);

}  // namespace flow_liveness
}  // namespace tolm_internal
