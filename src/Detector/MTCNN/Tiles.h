#pragma once

// Filling candidate crops (tiles) into planar float network inputs.

#include <nurlo/Tensor.h>

#include <opencv2/core.hpp>
#include <vector>

#include "Detector/MTCNN/Records.h"

namespace mtcnn {

// Writes `pixels` (rows x cols, 3-channel 8-bit or float, any row step) as
// three planes at `dest`: an 8-bit value v becomes (v - 127.5) * scale, a float
// value is copied unchanged.
void writePlanes(const cv::Mat& pixels, float scale, float* dest);

// The S x S crop of one tile of `image` (3-channel 8-bit or float): a plain
// bilinear resize when the tile lies wholly inside the image; otherwise the
// visible part (when at least 2 x 2) is placed on a zero canvas of the tile's
// full size, which is then resized. A tile of no area gives a zero crop.
cv::Mat cropTile(const cv::Mat& image, const Tile& tile, int S);

// Writes tiles start to end - 1 into slots 0 to end - start - 1 of a
// {n, 3, S, S} float buffer at `dest`, normalised with scale 1 / (128 * D).
// Nothing when end <= start. E is the element type of the intermediate crop.
template <unsigned S, typename E, unsigned D>
void fillAndPadTiles(float* dest, const cv::Mat& image, const std::vector<Tile>& tiles,
                     unsigned start, unsigned end) {
    static_assert(sizeof(E) == 1, "tiles are cut as 8-bit crops");
    constexpr float kScale = 1.f / (128.f * D);
    constexpr std::size_t kSlot = std::size_t{3} * S * S;
    for (unsigned i = start; i < end; ++i) {
        writePlanes(cropTile(image, tiles[i], static_cast<int>(S)), kScale,
                    dest + (i - start) * kSlot);
    }
}

// The same into a float32 tensor that the caller has shaped {n, 3, S, S}
// (its first buffer). A tensor of another type, or with room for fewer than
// end - start tiles, is left untouched.
template <unsigned S, typename E, unsigned D>
void fillAndPadTiles(nurlo::Tensor& tensor, const cv::Mat& image, const std::vector<Tile>& tiles,
                     unsigned start, unsigned end) {
    if (end <= start) return;
    const uint64_t needed = uint64_t{end - start} * 3u * S * S;
    float* dest = static_cast<float*>(tensor.bufMut(0));
    if (dest == nullptr || tensor.dataType() != nurlo::DataType::Float32 ||
        tensor.elementCount() < needed || end > tiles.size()) {
        return;
    }
    fillAndPadTiles<S, E, D>(dest, image, tiles, start, end);
}

}  // namespace mtcnn
