/*
 * Checks how image crops are cut, padded, resized and normalised into the planar float buffer that
 * a network reads. A test turns rectangles into tiles with makeTile, fills a buffer with
 * fillAndPadTiles and compares single values through `at`. Buffers start at 99, a value no correct
 * result takes, so a place that was wrongly skipped or written shows up. The last test compares
 * the tensor overload with the raw pointer one and checks which tensors it refuses.
 */
#include <gtest/gtest.h>
#include <nurlo/Tensor.h>

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <vector>

#include "Detector/MTCNN/Geometry.h"
#include "Detector/MTCNN/Tiles.h"

namespace {

using mtcnn::Rectangle;
using mtcnn::Tile;

// 40 x 30 picture whose channel c at (row r, column x) is (x + 2r + 50c) mod 256.
cv::Mat picture() {
    // The largest value is 39 + 58 + 100 = 197, so the modulo never wraps, and the step of 50
    // makes swapped channels visible.
    cv::Mat m(30, 40, CV_8UC3);
    for (int r = 0; r < m.rows; ++r) {
        for (int x = 0; x < m.cols; ++x) {
            for (int c = 0; c < 3; ++c) m.at<cv::Vec3b>(r, x)[c] = (x + 2 * r + 50 * c) % 256;
        }
    }
    return m;
}

// Maps a byte to a range centred on zero: with a scale of 1/128, 0 becomes -0.99609375 and 255
// becomes 0.99609375.
float normalised(int v, float scale) { return (static_cast<float>(v) - 127.5f) * scale; }

// Value of channel c at (row, column) of slot k of a {n, 3, S, S} buffer.
float at(const std::vector<float>& t, int S, int k, int c, int row, int col) {
    // Slots, channels, rows and columns are nested in that order. With S = 24, slot 1, channel 2,
    // row 3, column 4 is at (1 * 3 + 2) * 576 + 72 + 4 = 2956.
    return t[(static_cast<std::size_t>(k) * 3 + c) * S * S + row * S + col];
}

TEST(CascadeTiles, InsideTileIsAPlainCropAndOutsidePartsStayZero) {
    const cv::Mat image = picture();
    constexpr int S = 24;
    const std::vector<Tile> tiles = {
        mtcnn::makeTile(Rectangle<int>{10, 3, 33, 26}, 40, 30),   // inside, 24 x 24
        mtcnn::makeTile(Rectangle<int>{-10, 0, 13, 23}, 40, 30),  // 10 columns left of the image
        mtcnn::makeTile(Rectangle<int>{-23, 0, 0, 23}, 40, 30),   // one visible column
    };
    std::vector<float> t(3 * 3 * S * S, 99.f);
    mtcnn::fillAndPadTiles<24u, char, 1>(t.data(), image, tiles, 0, 3);
    const float scale = 0.0078125f;
    // Padding counts as a black pixel and is normalised like one, so it is about -0.996 in the
    // buffer and not 0.
    const float zero = normalised(0, scale);
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < S; r += 5) {
            for (int x = 0; x < S; ++x) {
                const cv::Vec3b inside = image.at<cv::Vec3b>(3 + r, 10 + x);
                // The crop is already 24 x 24, so no resizing blurs it and exact equality can be
                // asked for.
                EXPECT_EQ(at(t, S, 0, c, r, x), normalised(inside[c], scale));
                const float expectLeft =
                    x < 10 ? zero : normalised(image.at<cv::Vec3b>(r, x - 10)[c], scale);
                EXPECT_EQ(at(t, S, 1, c, r, x), expectLeft)
                    << "c " << c << " r " << r << " x " << x;
                EXPECT_EQ(at(t, S, 2, c, r, x), zero);
            }
        }
    }
}

TEST(CascadeTiles, RangeSelectsSlotsResizesAndUsesTheDivisor) {
    const cv::Mat image = picture();
    const std::vector<Tile> tiles = {mtcnn::makeTile(Rectangle<int>{0, 0, 9, 9}, 40, 30),
                                     mtcnn::makeTile(Rectangle<int>{5, 5, 5, 5}, 40, 30)};
    constexpr int S = 96;
    std::vector<float> t(3 * S * S, 99.f);
    // Only tile 1 is selected, and it goes to slot 0: slots count from the start of the range. The
    // buffer has room for one slot, so indexing by tile number would run past its end.
    mtcnn::fillAndPadTiles<96u, char, 2>(t.data(), image, tiles, 1, 2);
    // A 1 x 1 crop resized to 96 x 96 repeats its pixel; the scale is 1/256.
    const cv::Vec3b p = image.at<cv::Vec3b>(5, 5);
    for (int c = 0; c < 3; ++c) {
        // The pixel holds 5 + 10 + 50c, that is 15, 65 and 115; the first becomes (15 - 127.5) /
        // 256 = -0.439453125.
        EXPECT_EQ(at(t, S, 0, c, 0, 0), normalised(p[c], 0.00390625f));
        EXPECT_EQ(at(t, S, 0, c, 95, 95), normalised(p[c], 0.00390625f));
    }
    // end <= start writes nothing
    std::vector<float> untouched(3 * S * S, 99.f);
    mtcnn::fillAndPadTiles<96u, char, 2>(untouched.data(), image, tiles, 1, 1);
    EXPECT_EQ(untouched[0], 99.f);
}

TEST(CascadeTiles, FloatPicturesAreCopiedUnchangedAndEmptyTilesGiveZeros) {
    cv::Mat image(30, 40, CV_32FC3, cv::Scalar(0.25, -0.5, 2.0));
    Tile empty = mtcnn::makeTile(Rectangle<int>{5, 5, 4, 10}, 40, 30);  // width 0
    const std::vector<Tile> tiles = {mtcnn::makeTile(Rectangle<int>{0, 0, 23, 23}, 40, 30), empty};
    constexpr int S = 24;
    std::vector<float> t(2 * 3 * S * S, 99.f);
    mtcnn::fillAndPadTiles<24u, char, 1>(t.data(), image, tiles, 0, 2);
    // Float input skips the shift and scale applied to bytes. The three values are exact in
    // binary, so equality holds.
    EXPECT_EQ(at(t, S, 0, 0, 7, 7), 0.25f);
    EXPECT_EQ(at(t, S, 0, 1, 7, 7), -0.5f);
    EXPECT_EQ(at(t, S, 0, 2, 7, 7), 2.f);
    // An empty tile in a float picture gives a plain 0, not the normalised black of the byte case.
    EXPECT_EQ(at(t, S, 1, 2, 7, 7), 0.f);
}

TEST(CascadeTiles, TensorFormFillsTheShapedTensorOrNothing) {
    const cv::Mat image = picture();
    const std::vector<Tile> tiles = {mtcnn::makeTile(Rectangle<int>{-4, 2, 19, 25}, 40, 30),
                                     mtcnn::makeTile(Rectangle<int>{8, 1, 31, 24}, 40, 30)};
    constexpr int S = 24;
    std::vector<float> reference(2 * 3 * S * S, 99.f);
    mtcnn::fillAndPadTiles<24u, char, 1>(reference.data(), image, tiles, 0, 2);

    nurlo::Tensor tensor(nurlo::DataType::Float32, nurlo::TensorShape{2, 3, S, S});
    mtcnn::fillAndPadTiles<24u, char, 1>(tensor, image, tiles, 0, 2);
    // A bytewise comparison demands identical bits from both overloads, for a tile with four
    // padded columns as well as one fully inside.
    EXPECT_EQ(std::memcmp(tensor.buf(0), reference.data(), reference.size() * sizeof(float)), 0);

    // A tensor without room for every tile is not written past its end.
    struct {
        const char* name;
        nurlo::Tensor tensor;
    } refused[] = {
        {"one slot for two tiles", nurlo::Tensor(nurlo::DataType::Float32, {1, 3, S, S})},
        {"not float", nurlo::Tensor(nurlo::DataType::UInt8, {2, 3, S, S})},
    };
    for (auto& c : refused) {
        mtcnn::fillAndPadTiles<24u, char, 1>(c.tensor, image, tiles, 0, 2);
        const auto* bytes = static_cast<const unsigned char*>(c.tensor.buf(0));
        const uint64_t size = c.tensor.byteSize();
        // The check relies on a new tensor starting out zeroed. Even the first tile, which would
        // fit into the single slot, must not be written: a refusal covers the whole call.
        EXPECT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }))
            << c.name;
    }
}

}  // namespace
