#pragma once

// The matching library: distances and similarities of byte descriptors, and
// Platt scaling.
//
// Descriptors are byte vectors in which byte q stands for the value
// (q - 128) / 128, so each component lies in [-1, 1). Distances:
//   L1   = sum |qa - qb| / 128
//   L2^2 = sum (qa - qb)^2 / 16384, and L2 its square root.
// Each sum is taken exactly in integers and converted to floating point once,
// so every kernel gives the same bits. With calcDistanceSqrt the L2 distance
// is the root; without it the squared L2 distance. L1 is never changed by
// calcDistanceSqrt.
//
// Similarity: platt(distance, a, b) with the matcher's coefficients when
// calcSimilarity is set; 0 in the results of match otherwise.
//
// Kernels: the sums are computed by SSE2 or AVX2 code chosen when the
// matcher is built, or by scalar code. The CPU class caps the choice
// (0 plain x86, 1 SSE4 and 2 AVX: SSE2; 3 AVX2: AVX2; 4 ARM: the scalar code;
// any other value counts as 0), and the library takes nothing that the
// processor it runs on lacks: it asks the processor itself.
//
// No operation reports an error.
//
// Thread safety: a matcher does not change after construction; its const
// operations may run on any number of threads at once.

#include <cstddef>
#include <cstdint>

#define QUINTAR_API __attribute__((visibility("default")))

namespace matcher {

// Coefficients of a logistic calibration (see platt).
struct PlattParams {
    PlattParams(float a_, float b_) noexcept : a(a_), b(b_) {}
    float a;
    float b;
};

// 16-bit; 0 L1, 1 L2.
enum class DistanceType : uint16_t {
    L1 = 0,
    L2 = 1,
};

struct InputParams {
    // Bytes per descriptor; a value below 1 counts as 0 (every distance 0).
    int32_t descriptorLength;
    // Similarity coefficients.
    PlattParams plattParams;
    // A value other than L1 counts as L2.
    DistanceType distanceType;
    // Caps the kernel (see above).
    uint16_t cpuClass;
    bool calcSimilarity;
    bool calcDistanceSqrt;
};

// Distance first, similarity second.
struct MatchResult {
    float distance;
    float similarity;
};

class QUINTAR_API Matcher {
public:
    explicit Matcher(const InputParams& params);

    // The pair of descriptors at `a` and `b`, each of the configured length.
    MatchResult match(const uint8_t* a, const uint8_t* b) const;
    // `reference` and descriptor `index` of the contiguous block at `block`
    // (descriptor i starts at block + i * length).
    MatchResult match(const uint8_t* reference, const uint8_t* block, uint32_t index) const;

    // platt(distance, a, b) with the matcher's coefficients, whatever
    // calcSimilarity says: the caller asks for a similarity explicitly.
    float getSimilarity(float distance) const;
    // The inverse of getSimilarity: the distance d >= 0 with
    // getSimilarity(d) == similarity, that is (ln((1 - s) / s) - b) / a.
    // Every input has a value, never NaN:
    //   - s at or below 0 and at or above 1 give the limits of the inverse
    //     as s approaches 0 and 1 (+infinity, or 0 where the limit is
    //     negative);
    //   - an inverse below 0 (a similarity above that of distance 0) gives 0;
    //   - a NaN similarity, a = 0 (the similarity does not depend on the
    //     distance) and NaN coefficients give +infinity.
    float getDistance(float similarity) const;

private:
    using Sum = uint64_t (*)(const uint8_t* a, const uint8_t* b, size_t n);

    InputParams params_;
    size_t length_;
    Sum sum_;
};

// 1 / (1 + exp(a * x + b)). With a = 0 the result is 1 / (1 + exp(b)) for
// every x, infinities included.
QUINTAR_API float platt(float x, PlattParams params);
QUINTAR_API float platt(float x, float a, float b);

}  // namespace matcher
