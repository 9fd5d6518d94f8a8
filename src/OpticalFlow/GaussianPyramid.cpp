/*
 * Builds a stack of smoothed, shrunken copies of an image. ConstructPyramid turns a minimum width
 * into a level count and hands it to ConstructPyramidLevels, which frees the old levels, copies
 * the image into level 0 and fills the others in rising order.
 */
#include "OpticalFlow/GaussianPyramid.h"

#include <cmath>

namespace {

double guardedRatio(double ratio) { return ratio >= 0.4 && ratio <= 0.98 ? ratio : 0.75; }

}  // namespace

void GaussianPyramid::release() {
    delete[] levels;
    levels = nullptr;
    levelCount = 0;
}

void GaussianPyramid::ConstructPyramid(const Image<double>& image, double ratio, int minWidth) {
    ratio = guardedRatio(ratio);
    int count = 0;
    if (image.width > 0) {
        // Width 640, minimum 40 and ratio 0.75 give 9.64, so 9 levels, the last 64 wide.
        const double levelsDown =
            std::log(double(minWidth < 1 ? 1 : minWidth) / image.width) / std::log(ratio);
        // At most a few hundred levels for any 32-bit width; the bound only
        // keeps the conversion defined.
        if (levelsDown >= 1) count = static_cast<int>(levelsDown < 4096 ? levelsDown : 4096);
    }
    ConstructPyramidLevels(image, ratio, count);
}

void GaussianPyramid::ConstructPyramidLevels(const Image<double>& image, double ratio, int count) {
    ratio = guardedRatio(ratio);
    // The old levels are destroyed here, so image must not be one of them.
    release();
    if (count < 1) return;
    levels = new Image<double>[count];
    levelCount = count;
    levels[0].copyData(image);
    if (count < 2) return;

    const double baseSigma = 1 / ratio - 1;
    // Levels after which the size has shrunk by 4: beyond them a level is
    // made from the level that many steps finer, which bounds the kernel.
    const int n = static_cast<int>(std::log(0.25) / std::log(ratio));
    // With ratio 0.75, n is 4: levels 1 to 4 come from the image, level 5 from level 1. The
    // accepted ratios keep n at 1 or more, so the finer level is already built.
    for (int i = 1; i < count; ++i) {
        Image<double> smoothed;
        double rate;
        if (i <= n) {
            const double sigma = baseSigma * i;
            image.GaussianSmoothing(smoothed, sigma, static_cast<int>(3 * sigma));
            rate = std::pow(ratio, i);
        } else {
            const Image<double>& finer = levels[i - n];
            if (finer.width <= 0) {  // nothing left to shrink
                levels[i].allocate(0, 0, image.channels);
                continue;
            }
            finer.GaussianSmoothing(smoothed, baseSigma * n, static_cast<int>(3 * baseSigma * n));
            // Relative to the finer level's truncated width: for level 5 of a 640-wide image,
            // 0.2373 * 640 / 480 = 0.3164.
            rate = std::pow(ratio, i) * image.width / finer.width;
        }
        const int width = static_cast<int>(smoothed.width * rate);
        const int height = static_cast<int>(smoothed.height * rate);
        Image<double>& level = levels[i];
        if (level.width == width && level.height == height && level.channels == image.channels)
            level.reset();
        else
            level.allocate(width, height, image.channels);
        // A size truncated to 0 leaves no buffer to fill.
        if (smoothed.data != nullptr && level.data != nullptr)
            ImageProcessing::ResizeImage(smoothed.data, level.data, smoothed.width, smoothed.height,
                                         smoothed.channels, rate);
    }
}
