/*
 * Cuts candidate boxes out of an image and lays their pixels out as network input. cropTile turns
 * one tile into a square crop, by a direct resize or through a zero canvas when the box leaves the
 * image, and writePlanes splits interleaved pixels into three float planes. Neither keeps state;
 * `dest` needs room for 3 * rows * cols floats.
 */
#include "Detector/MTCNN/Tiles.h"

#include <opencv2/imgproc.hpp>

namespace mtcnn {

void writePlanes(const cv::Mat& pixels, float scale, float* dest) {
    const int rows = pixels.rows;
    const int cols = pixels.cols;
    const std::size_t plane = static_cast<std::size_t>(rows) * cols;
    float* p0 = dest;
    float* p1 = dest + plane;
    float* p2 = dest + 2 * plane;
    // Float pixels skip `scale` altogether, so they must arrive already normalised.
    if (pixels.type() == CV_32FC3) {
        for (int r = 0; r < rows; ++r) {
            const float* src = pixels.ptr<float>(r);
            for (int c = 0; c < cols; ++c, src += 3) {
                *p0++ = src[0];
                *p1++ = src[1];
                *p2++ = src[2];
            }
        }
        return;
    }
    // One table lookup per byte instead of a subtraction and a product.
    float table[256];
    for (int v = 0; v < 256; ++v) table[v] = (static_cast<float>(v) - 127.5f) * scale;
    for (int r = 0; r < rows; ++r) {
        const uchar* src = pixels.ptr<uchar>(r);
        for (int c = 0; c < cols; ++c, src += 3) {
            *p0++ = table[src[0]];
            *p1++ = table[src[1]];
            *p2++ = table[src[2]];
        }
    }
}

cv::Mat cropTile(const cv::Mat& image, const Tile& t, int S) {
    cv::Mat crop;
    const cv::Size target(S, S);
    if (t.width <= 0 || t.height <= 0) return cv::Mat::zeros(target, image.type());
    const cv::Rect bounds(0, 0, image.cols, image.rows);
    const cv::Rect src(t.srcLeft, t.srcTop, t.srcRight - t.srcLeft + 1, t.srcBottom - t.srcTop + 1);
    const bool inside =
        t.dstLeft == 0 && t.dstTop == 0 && t.dstRight + 1 == t.width && t.dstBottom + 1 == t.height;
    // The intersection test guards image(src), which throws for a rectangle outside the matrix; a
    // tile that fails it falls through to the canvas.
    if (inside && (src & bounds) == src && !src.empty()) {
        cv::resize(image(src), crop, target, 0, 0, cv::INTER_LINEAR);
        return crop;
    }
    // For 8-bit images the padding is black, which writePlanes later turns into -127.5 * scale
    // (about -0.996 for a scale of 1/128), not into 0.
    cv::Mat canvas = cv::Mat::zeros(t.height, t.width, image.type());
    if (t.dstRight > t.dstLeft && t.dstBottom > t.dstTop) {
        const cv::Rect dst(t.dstLeft, t.dstTop, t.dstRight - t.dstLeft + 1,
                           t.dstBottom - t.dstTop + 1);
        // Tiles made by the tile rule always pass; anything else leaves the canvas zero.
        if ((src & bounds) == src && (dst & cv::Rect(0, 0, t.width, t.height)) == dst &&
            src.size() == dst.size()) {
            image(src).copyTo(canvas(dst));
        }
    }
    cv::resize(canvas, crop, target, 0, 0, cv::INTER_LINEAR);
    return crop;
}

}  // namespace mtcnn
