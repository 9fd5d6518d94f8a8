/*
 * Does the cascade's box and size arithmetic on plain numbers and keeps no state. Boxes are
 * shifted by network offsets, squared, tested against the image and turned into tiles, which say
 * which image pixels go where in a crop. Tiles and offsets treat corners as inclusive, so a width
 * is x2 - x1 + 1, while squaring uses the plain difference. The memory estimate walks the same
 * pyramid levels that a detection runs on.
 */
#include "Detector/MTCNN/Geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mtcnn {

Tile makeTile(const Rectangle<int>& box, int W, int H) {
    Tile t;
    t.width = box.x2 - box.x1 + 1;
    t.height = box.y2 - box.y1 + 1;
    t.srcLeft = box.x1;
    t.srcTop = box.y1;
    t.srcRight = box.x2;
    t.srcBottom = box.y2;
    t.dstLeft = 0;
    t.dstTop = 0;
    t.dstRight = t.width - 1;
    t.dstBottom = t.height - 1;
    // Past the right edge only columns inside the image are used: x1 = 90, x2 = 113 and W = 100
    // give a 24-wide tile with source 90 to 99 and destination 0 to 9.
    if (box.x2 >= W) {
        t.dstRight = W - 1 - box.x1;
        t.srcRight = W - 1;
    }
    if (box.y2 >= H) {
        t.dstBottom = H - 1 - box.y1;
        t.srcBottom = H - 1;
    }
    // On the left the destination starts late instead: x1 = -5 gives destination column 5, fed
    // from source column 0.
    if (box.x1 < 0) {
        t.dstLeft = -box.x1;
        t.srcLeft = 0;
    }
    if (box.y1 < 0) {
        t.dstTop = -box.y1;
        t.srcTop = 0;
    }
    return t;
}

Tile makeTile(const ProposalBoundbox& box, int W, int H) {
    return makeTile(Rectangle<int>{truncToInt(box.x1), truncToInt(box.y1), truncToInt(box.x2),
                                   truncToInt(box.y2)},
                    W, H);
}

void applyRegression(ProposalBoundbox& box, const float regression[4]) {
    // Both sizes are taken before a corner moves, so all four offsets are in units of the old box.
    const float w = box.x2 - box.x1 + 1;
    const float h = box.y2 - box.y1 + 1;
    box.x1 += regression[0] * w;
    box.y1 += regression[1] * h;
    box.x2 += regression[2] * w;
    box.y2 += regression[3] * h;
}

void squareBox(ProposalBoundbox& box) {
    const float bw = box.x2 - box.x1;
    const float bh = box.y2 - box.y1;
    const float l = std::max(bw, bh);
    // A box from 10 to 30 across and 30 high has l = 30, so nx1 = 10 + (20 - 30) * 0.5 = 5 and the
    // result spans 5 to 35.
    const float nx1 = static_cast<float>(box.x1 + (static_cast<double>(bw) - l) * 0.5);
    const float ny1 = static_cast<float>(box.y1 + (static_cast<double>(bh) - l) * 0.5);
    box.x1 = std::floor(nx1);
    box.y1 = std::floor(ny1);
    box.x2 = std::floor(nx1 + l);
    box.y2 = std::floor(ny1 + l);
}

bool exceedsBound(const ProposalBoundbox& box, int W, int H) {
    const float bw = 1.5f * static_cast<float>(W);
    const float bh = 1.5f * static_cast<float>(H);
    return box.x1 < -bw || box.x2 > bw || box.y1 < -bh || box.y2 > bh;
}

WorkingSize workingSize(int W, int H, int maxSize) {
    WorkingSize s;
    s.width = W;
    s.height = H;
    if (W <= maxSize && H <= maxSize) return s;
    const double aspect = static_cast<double>(W) / H;
    if (W > maxSize) {
        s.width = maxSize;
        s.height = static_cast<int>(std::ceil(maxSize / aspect));
        // Fixing the width can leave the height too large: 1200 x 2400 with maxSize 1000 first
        // gives a height of 2000, so the height is set to 1000 and the width becomes 500.
        if (s.height > maxSize) {
            s.height = maxSize;
            s.width = static_cast<int>(std::ceil(aspect * maxSize));
        }
    } else {
        s.height = maxSize;
        s.width = static_cast<int>(std::ceil(aspect * maxSize));
    }
    s.reduced = true;
    if (s.width > 0 && s.height > 0) {
        s.scaleX = static_cast<float>(W) / static_cast<float>(s.width);
        s.scaleY = static_cast<float>(H) / static_cast<float>(s.height);
    }
    return s;
}

bool pyramidSettingsValid(int minSize, float scaleFactor) {
    return minSize > 0 && std::isfinite(scaleFactor) && scaleFactor > 0.f && scaleFactor < 1.f;
}

int ceilToInt(float v) { return truncToInt(std::ceil(v)); }

std::vector<PyramidLevel> pyramidLevels(int W, int H, int minSize, float scaleFactor) {
    std::vector<PyramidLevel> levels;
    forEachPyramidLevel(W, H, minSize, scaleFactor,
                        [&](const PyramidLevel& level) { levels.push_back(level); });
    return levels;
}

namespace {

constexpr uint64_t kMaxEstimate = std::numeric_limits<uint32_t>::max();

// a * b * 12, saturated to kMaxEstimate (a and b are below 2^31).
uint64_t bytesOfPlanes(uint64_t a, uint64_t b) {
    // The product of a and b fits in 64 bits, but twelve times it might not, so the area is capped
    // before the multiplication.
    const uint64_t area = a * b;
    return area > kMaxEstimate ? kMaxEstimate : std::min(area * 12u, kMaxEstimate);
}

}  // namespace

uint32_t approxMemoryUsage(int W, int H, int elementSize, int minSize, float scaleFactor,
                           int fourthSize) {
    if (!pyramidSettingsValid(minSize, scaleFactor) || W < 0 || H < 0) {
        return static_cast<uint32_t>(kMaxEstimate);
    }
    const uint64_t e = elementSize > 0 ? static_cast<uint64_t>(elementSize) : 1;
    const uint64_t input = bytesOfPlanes(static_cast<uint64_t>(W), static_cast<uint64_t>(H));
    if (input >= kMaxEstimate) return static_cast<uint32_t>(kMaxEstimate);
    uint64_t sum = input / e;
    forEachPyramidLevel(W, H, minSize, scaleFactor, [&](const PyramidLevel& level) {
        // Each term is at most kMaxEstimate and adding stops once the sum reaches it, so the
        // 64-bit sum cannot wrap.
        if (sum < kMaxEstimate && level.width > 0 && level.height > 0) {
            sum += bytesOfPlanes(static_cast<uint64_t>(level.width),
                                 static_cast<uint64_t>(level.height));
        }
    });
    sum += 280320u;
    if (fourthSize > 0) sum += bytesOfPlanes(fourthSize, fourthSize) * 8u;
    return static_cast<uint32_t>(std::min(sum, kMaxEstimate));
}

}  // namespace mtcnn
