#pragma once

// Multi-resolution versions of one image: level 0 is the image itself, each
// further level is smoothed with a Gaussian and shrunk by a fixed ratio.
// Used by one thread; holds no shared state.

#include "OpticalFlow/Image.h"

class GaussianPyramid {
public:
    // The level images, index 0 the finest; nullptr when there are none.
    Image<double>* levels = nullptr;
    int32_t levelCount = 0;

    GaussianPyramid() = default;
    GaussianPyramid(const GaussianPyramid&) = delete;
    GaussianPyramid& operator=(const GaussianPyramid&) = delete;
    ~GaussianPyramid() { release(); }

    // Builds trunc(log(minWidth / width) / log(ratio)) levels. A ratio
    // outside [0.4, 0.98] is replaced by 0.75 (the caller keeps its own). A
    // minimum width below 1 counts as 1: levels go down to a width of one
    // pixel. An empty image, or a count below 1, leaves the pyramid empty.
    void ConstructPyramid(const Image<double>& image, double ratio, int minWidth);
    // The same with the level count given (none for a count below 1).
    void ConstructPyramidLevels(const Image<double>& image, double ratio, int levelCount);

    Image<double>& operator[](int i) { return levels[i]; }
    const Image<double>& operator[](int i) const { return levels[i]; }

private:
    void release();
};
