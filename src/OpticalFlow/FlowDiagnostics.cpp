/*
 * Prints two diagnostics of the optical flow to standard output: the smoothness operator written
 * out as a matrix, and the mean brightness-constancy residual of one constant flow. Neither
 * returns a value.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "OpticalFlow/OpticalFlow.h"

void OpticalFlow::testLaplacian(int d) {
    if (d <= 0) return;
    const uint64_t side = uint64_t(d) * uint64_t(d);
    // The first test also keeps side * side within 64 bits for the second. Memory grows with the
    // fourth power of d: d = 100 already needs 10^8 doubles, about 800 MB.
    if (side > INT32_MAX || side * side > SIZE_MAX / sizeof(double))
        throw std::length_error("testLaplacian: matrix too large");
    const size_t n = static_cast<size_t>(side);
    std::vector<double> matrix(n * n, 0.0);
    Image<double> weight(d, d, 1), unit(d, d, 1), column;
    for (size_t i = 0; i < n; ++i) weight.data[i] = 1;
    // Applying the operator to an image that is 1 at pixel e and 0 elsewhere yields column e of
    // its matrix. For d = 2 the first printed row is 2 -1 -1 0.
    for (size_t e = 0; e < n; ++e) {
        unit.reset();
        unit.data[e] = 1;
        Laplacian(column, unit, weight);
        for (size_t r = 0; r < n; ++r) matrix[r * n + e] = column.data[r];
    }
    char text[64];
    for (size_t r = 0; r < n; ++r) {
        for (size_t c = 0; c < n; ++c) {
            const double x = matrix[r * n + c];
            // The extra space stands where a negative number has its minus sign, which keeps the
            // columns aligned.
            if (x >= 0) std::cout << ' ';
            std::snprintf(text, sizeof(text), " %1.0f ", x);
            std::cout << text;
        }
        std::cout << '\n';
    }
    std::cout.flush();
}

void OpticalFlow::SanityCheck(const Image<double>& Ix, const Image<double>& Iy,
                              const Image<double>& It, double u, double v) {
    const auto same = [](const Image<double>& a, const Image<double>& b) {
        return a.width == b.width && a.height == b.height && a.channels == b.channels;
    };
    if (!same(Ix, Iy) || !same(Ix, It)) {
        std::cout << "The dimensions of the derivatives don't match!" << std::endl;
        return;
    }
    double sum = 0;
    for (int32_t i = 0; i < Ix.elementCount; ++i)
        sum += std::fabs(Ix.data[i] * u + Iy.data[i] * v + It.data[i]);
    std::cout << "The mean error of |dx*u+dy*v+dt| is " << sum / Ix.elementCount << std::endl;
}
