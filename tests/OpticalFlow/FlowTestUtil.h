#pragma once

// Small helpers shared by the optical-flow tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "OpticalFlow/Image.h"

namespace flowtest {

// An image of the given shape holding `values` in element order.
template <class T = double>
Image<T> makeImage(int width, int height, int channels, std::initializer_list<double> values) {
    Image<T> image(width, height, channels);
    int i = 0;
    for (double v : values) image.data[i++] = static_cast<T>(v);
    EXPECT_EQ(i, image.elementCount) << "fixture size";
    return image;
}

template <class T>
std::vector<double> values(const Image<T>& image) {
    return std::vector<double>(image.data, image.data + image.elementCount);
}

// A path in the test temporary directory, unique to this process.
inline std::string tempPath(const std::string& name) {
    return testing::TempDir() + "flow_" + std::to_string(::getpid()) + "_" + name;
}

inline std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A smooth pattern in [0.2, 0.8], defined everywhere so that a shifted copy
// can be sampled exactly: value at (x - dx, y - dy).
inline double smoothPattern(double x, double y) {
    const double pi = 3.14159265358979323846;
    return 0.5 + 0.15 * std::sin(2 * pi * x / 31.0 + 0.3) * std::cos(2 * pi * y / 27.0) +
           0.15 * std::cos(2 * pi * (x + y) / 41.0);
}

inline Image<double> patternImage(int width, int height, double dx = 0, double dy = 0) {
    Image<double> image(width, height, 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.data[y * width + x] = smoothPattern(x - dx, y - dy);
    return image;
}

}  // namespace flowtest
