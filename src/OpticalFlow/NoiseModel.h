#pragma once

// Noise models of the flow data term: a per-channel Laplacian scale and a
// per-channel two-component zero-mean Gaussian mixture.

#include <cstdint>

// An owned array of `count` values; `values` is nullptr when count is 0.
template <class T>
class Vector {
public:
    int32_t count = 0;
    T* values = nullptr;

    Vector() = default;
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    ~Vector() { release(); }

    // Releases the array and holds n values equal to `value` (none for n <= 0).
    void allocate(int n, T value = T()) {
        release();
        if (n <= 0) return;
        values = new T[n];
        count = n;
        for (int i = 0; i < n; ++i) values[i] = value;
    }
    void release() {
        delete[] values;
        values = nullptr;
        count = 0;
    }
    T& operator[](int i) { return values[i]; }
    const T& operator[](int i) const { return values[i]; }
};

// Per channel: weight w of the narrow (inlier) component, the standard
// deviations of the narrow and the wide (outlier) component, and their
// squares. Every array holds channelCount values.
class GaussianMixture {
public:
    static constexpr double kInlierWeight = 0.95;
    static constexpr double kInlierSigma = 0.05;
    static constexpr double kOutlierSigma = 0.5;
    // The reset variances are the decimal values 0.0025 and 0.25: the
    // product 0.05 * 0.05 rounds to a different double.
    static constexpr double kInlierVariance = 0.0025;
    static constexpr double kOutlierVariance = 0.25;

    int32_t channelCount = 0;
    double* inlierWeight = nullptr;
    double* inlierSigma = nullptr;
    double* outlierSigma = nullptr;
    double* inlierVariance = nullptr;
    double* outlierVariance = nullptr;

    GaussianMixture() = default;
    GaussianMixture(const GaussianMixture&) = delete;
    GaussianMixture& operator=(const GaussianMixture&) = delete;
    ~GaussianMixture() { release(); }

    // Releases the arrays and holds n channels of the reset values 0.95,
    // 0.05, 0.5, 0.0025 and 0.25.
    void reset(int n);
    // Sets channel k back to the reset values.
    void resetChannel(int k);

private:
    void release();
};
