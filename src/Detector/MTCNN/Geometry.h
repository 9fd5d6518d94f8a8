#pragma once

// Pure box and size arithmetic of the cascade: no pixels, no networks.

#include <cstdint>
#include <vector>

#include "Detector/MTCNN/Records.h"
#include "SDK/Truncation.h"

namespace mtcnn {

// The tile rule: the box (inclusive corners) clipped to a W x H image. The
// right and bottom corrections use the unclipped left and top.
Tile makeTile(const Rectangle<int>& box, int W, int H);

// Tile of a float box whose corners are truncated to int first.
Tile makeTile(const ProposalBoundbox& box, int W, int H);

// Moves the corners by the box's offsets in units of its inclusive width and
// height: x1 += r0 * w, y1 += r1 * h, x2 += r2 * w, y2 += r3 * h.
void applyRegression(ProposalBoundbox& box, const float regression[4]);

// Makes the box square around its centre with side max(x2 - x1, y2 - y1) and
// floors the corners.
void squareBox(ProposalBoundbox& box);

// True when the box reaches further than 1.5 image sides out of the image.
bool exceedsBound(const ProposalBoundbox& box, int W, int H);

// Size step: the working size of a W x H image whose sides must not exceed
// maxSize (the same size when neither does).
struct WorkingSize {
    int width = 0;
    int height = 0;
    bool reduced = false;  // the image must be resized to (width, height)
    float scaleX = 1.f;    // back-scale factors, W / width and H / height
    float scaleY = 1.f;
};
WorkingSize workingSize(int W, int H, int maxSize);

// True when the pyramid built with these settings ends: a scale factor in
// (0, 1) and a positive minimum size.
bool pyramidSettingsValid(int minSize, float scaleFactor);

// v truncated towards zero as int, saturated to the int range (NaN gives 0):
// network outputs are not trusted to stay in range.
using tolm_internal::truncToInt;

// ceilf(v) as int, saturated like truncToInt.
int ceilToInt(float v);

// Level sizes of the pyramid over a W x H image: the first level is scaled by
// 12 / minSize, each further one by scaleFactor more, while the short side
// stays at least 12. Each entry also gives the level's scale m. Settings for
// which pyramidSettingsValid is false give no levels.
struct PyramidLevel {
    int width = 0;
    int height = 0;
    float scale = 0.f;
};
std::vector<PyramidLevel> pyramidLevels(int W, int H, int minSize, float scaleFactor);

// Calls fn(level) for each level of pyramidLevels without storing them.
template <typename Fn>
void forEachPyramidLevel(int W, int H, int minSize, float scaleFactor, Fn&& fn) {
    if (!pyramidSettingsValid(minSize, scaleFactor)) return;
    float m = 12.f / static_cast<float>(minSize);
    float b = static_cast<float>(W < H ? W : H) * m;
    while (b >= 12.f) {
        fn(PyramidLevel{ceilToInt(m * static_cast<float>(W)), ceilToInt(m * static_cast<float>(H)),
                        m});
        b *= scaleFactor;
        m *= scaleFactor;
    }
}

// Approximate working memory of one detection of a W x H image whose channel
// elements are elementSize bytes; fourthSize is the fourth network's input
// side, 0 without one. Computed in 64 bits and saturated to the 32-bit range;
// settings for which pyramidSettingsValid is false give the maximum.
uint32_t approxMemoryUsage(int W, int H, int elementSize, int minSize, float scaleFactor,
                           int fourthSize);

}  // namespace mtcnn
