/*
 * Checks the matcher's distances against values worked out by hand, its summing kernels against
 * the scalar kernel, and the logistic similarity in both directions. The matcher cases build their
 * inputs with params() and filled(); a descriptor of 128s stands for the zero vector, so a byte
 * raised to 192 adds a component of 0.5. The kernels return unscaled integer sums and are compared
 * exactly, while scaled distances get a float tolerance. The choice of kernel is tested apart from
 * the sums, through a table of CPU classes and processor levels.
 */
#include <gtest/gtest.h>
#include <quintar/Matcher.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Kernels.h"

namespace {

using matcher::DistanceType;
using matcher::InputParams;
using matcher::Matcher;
using matcher::PlattParams;
namespace kernels = matcher::kernels;

constexpr float kInf = std::numeric_limits<float>::infinity();

// The argument order differs from the field order of InputParams, and two of the fields are
// neighbouring bools, so a swap would compile without complaint. By default the similarity is
// computed with a = 3 and b = -2.
InputParams params(int32_t length, DistanceType type, bool sqrt, uint16_t cpuClass = 0,
                   bool similarity = true, PlattParams platt = PlattParams(3.0f, -2.0f)) {
    return InputParams{length, platt, type, cpuClass, similarity, sqrt};
}

std::vector<uint8_t> filled(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// Distances of 512-byte descriptors worked out by hand: byte q stands for
// (q - 128) / 128.
struct HandCase {
    const char* name;
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    float l1;        // sum |qa - qb| / 128
    float l2;        // sqrt(sum (qa - qb)^2) / 128
    float l2Square;  // sum (qa - qb)^2 / 16384
};

std::vector<HandCase> handCases() {
    std::vector<uint8_t> ramp(512);
    // The cast wraps modulo 256, for example 37 * 7 = 259 becomes 3, so the ramp has values on
    // both sides of 128.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> oneApart = ramp;
    // Byte 300 holds 2100 mod 256 = 52 and becomes 53. At an index holding 255 the sum would wrap
    // to 0 and the difference would be 255 instead of 1.
    oneApart[300] = static_cast<uint8_t>(oneApart[300] + 1);
    std::vector<uint8_t> fourApart = filled(512, 128);
    for (size_t i : {0, 100, 200, 511}) fourApart[i] = 192;  // four components of 0.5
    return {
        {"Identical", ramp, ramp, 0.0f, 0.0f, 0.0f},
        {"OneByteApart", ramp, oneApart, 1.0f / 128, 1.0f / 128, 1.0f / 16384},
        // 4 * 64 = 256; 4 * 64^2 = 16384.
        {"FourComponentsOfAHalf", filled(512, 128), fourApart, 2.0f, 1.0f, 1.0f},
        // 512 * 255 / 128; 255 * sqrt(512) / 128; 512 * 255^2 / 16384.
        {"AllZeroAgainstAll255", filled(512, 0), filled(512, 255), 1020.0f, 45.078057300642406f,
         2032.03125f},
    };
}

TEST(QuintarMatcher, HandComputedDistances) {
    for (const HandCase& c : handCases()) {
        SCOPED_TRACE(c.name);
        // By the levelFor table below, these classes lead to the SSE2, AVX2 and scalar kernels on
        // an AVX2 processor, so the same hand-worked values are held against each of them. On a
        // lesser processor some of the classes share a kernel.
        for (uint16_t cpuClass : {0, 3, 4}) {
            SCOPED_TRACE(cpuClass);
            const Matcher l1(params(512, DistanceType::L1, true, cpuClass));
            const Matcher l1NoRoot(params(512, DistanceType::L1, false, cpuClass));
            const Matcher l2(params(512, DistanceType::L2, true, cpuClass));
            const Matcher l2Square(params(512, DistanceType::L2, false, cpuClass));
            EXPECT_FLOAT_EQ(l1.match(c.a.data(), c.b.data()).distance, c.l1);
            EXPECT_FLOAT_EQ(l1NoRoot.match(c.a.data(), c.b.data()).distance, c.l1)
                << "the root applies to L2 only";
            EXPECT_FLOAT_EQ(l2.match(c.a.data(), c.b.data()).distance, c.l2);
            EXPECT_FLOAT_EQ(l2Square.match(c.a.data(), c.b.data()).distance, c.l2Square);
            EXPECT_FLOAT_EQ(l2.match(c.b.data(), c.a.data()).distance, c.l2) << "symmetric";
        }
    }
}

TEST(QuintarMatcher, SimilarityIsPlattOfTheDistanceOnlyWhenAsked) {
    const std::vector<uint8_t> a = filled(512, 128);
    std::vector<uint8_t> b = a;
    for (size_t i : {1, 2, 3, 4}) b[i] = 192;  // L2 distance 1
    const Matcher with(params(512, DistanceType::L2, true, 0, true, PlattParams(3.0f, -2.0f)));
    const Matcher without(params(512, DistanceType::L2, true, 0, false, PlattParams(3.0f, -2.0f)));
    // 1 / (1 + e^(3 * 1 - 2)) = 1 / (1 + e) = 0.268941...
    EXPECT_NEAR(with.match(a.data(), b.data()).similarity, 0.2689414f, 1e-6f);
    EXPECT_EQ(without.match(a.data(), b.data()).similarity, 0.0f);
    EXPECT_FLOAT_EQ(without.match(a.data(), b.data()).distance, 1.0f);
    EXPECT_NEAR(without.getSimilarity(1.0f), 0.2689414f, 1e-6f)
        << "an explicit similarity is computed whatever the flag says";
}

TEST(QuintarMatcher, BlockFormReadsDescriptorIndexOfTheBlock) {
    constexpr int32_t kLength = 31;  // slots off any vector alignment
    // Slot s is filled with the value s, so the distance from the zero reference tells which slot
    // was read: slot 2 gives 31 * 2 / 128 = 0.484375. A wrong stride would mix the values of two
    // slots.
    std::vector<uint8_t> block(kLength * 4);
    for (size_t slot = 0; slot < 4; ++slot)
        for (size_t i = 0; i < kLength; ++i) block[slot * kLength + i] = static_cast<uint8_t>(slot);
    const std::vector<uint8_t> reference = filled(kLength, 0);
    const Matcher m(params(kLength, DistanceType::L1, true, 3));
    for (uint32_t slot = 0; slot < 4; ++slot)
        EXPECT_FLOAT_EQ(m.match(reference.data(), block.data(), slot).distance,
                        kLength * slot / 128.0f)
            << slot;
}

// Every kernel the processor runs against the scalar one: exact integer sums,
// so the results are the same bits.
TEST(QuintarKernels, EveryKernelEqualsTheScalarOne) {
    const kernels::Kernel scalar = kernels::kernel(kernels::Level::Scalar);
    // The fixed seed gives the same bytes on each run, so a failing length and offset can be
    // reproduced.
    std::mt19937 random(7767517);
    // Draws int and casts later, because the standard does not allow uint8_t as the result type of
    // this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    // Stopping at the processor's own level keeps kernels with unsupported instructions from being
    // called. This relies on the levels being numbered in rising order.
    for (int level = 0; level <= static_cast<int>(kernels::processorLevel()); ++level) {
        const kernels::Kernel k = kernels::kernel(static_cast<kernels::Level>(level));
        SCOPED_TRACE(kernels::name(static_cast<kernels::Level>(level)));
        // The lengths 1 and 31 are shorter than a 32-byte vector and leave only a remainder, 512
        // divides into whole vectors, and 513 leaves one byte over.
        for (size_t n : {size_t{1}, size_t{31}, size_t{512}, size_t{513}, size_t{40000}}) {
            SCOPED_TRACE(n);
            // One byte of slack so that the descriptors also start off alignment.
            std::vector<uint8_t> a(n + 1), b(n + 1);
            for (uint8_t& v : a) v = static_cast<uint8_t>(byte(random));
            for (uint8_t& v : b) v = static_cast<uint8_t>(byte(random));
            for (size_t offset : {size_t{0}, size_t{1}}) {
                EXPECT_EQ(k.absolute(a.data() + offset, b.data() + offset, n),
                          scalar.absolute(a.data() + offset, b.data() + offset, n));
                EXPECT_EQ(k.squared(a.data() + offset, b.data() + offset, n),
                          scalar.squared(a.data() + offset, b.data() + offset, n));
            }
        }
        // The largest differences over more bytes than 32-bit sums can hold:
        // 70000 * 255^2 is above 2^32.
        const std::vector<uint8_t> zeros = filled(70000, 0), full = filled(70000, 255);
        EXPECT_EQ(k.absolute(zeros.data(), full.data(), 70000), uint64_t{70000} * 255);
        // The 64-bit first factor keeps the expected value itself from overflowing: 70000 * 255 *
        // 255 = 4551750000. The sum of absolute differences, 17850000, would still fit into 32
        // bits.
        EXPECT_EQ(k.squared(zeros.data(), full.data(), 70000), uint64_t{70000} * 255 * 255);
    }
}

// The CPU class caps the kernel; the processor's offer caps it again.
TEST(QuintarKernels, CpuClassCapsAndTheProcessorDecides) {
    using kernels::Level;
    // The processor level is an argument of levelFor rather than a query, so each row can be
    // checked on whatever machine runs the tests.
    struct Case {
        uint16_t cpuClass;
        Level processor;
        Level expected;
    };
    const Case cases[] = {
        {0, Level::Avx2, Level::Sse2},      // "cpu": the x86 baseline
        {1, Level::Avx2, Level::Sse2},      // "sse4"
        {2, Level::Avx2, Level::Sse2},      // "avx": no 256-bit integer code
        {3, Level::Avx2, Level::Avx2},      // "avx2" / "auto" on an AVX2 processor
        {3, Level::Sse2, Level::Sse2},      // "avx2" named on a processor without it
        {2, Level::Scalar, Level::Scalar},  // a processor without SSE2
        {4, Level::Avx2, Level::Scalar},    // "arm": the scalar code
        {9, Level::Avx2, Level::Sse2},      // an unknown class counts as "cpu"
    };
    for (const Case& c : cases)
        EXPECT_EQ(kernels::levelFor(c.cpuClass, c.processor), c.expected)
            << c.cpuClass << " on " << kernels::name(c.processor);
}

TEST(QuintarPlatt, LogisticOfTheLinearTerm) {
    EXPECT_FLOAT_EQ(matcher::platt(0.0f, -1.0f, 0.0f), 0.5f);
    EXPECT_NEAR(matcher::platt(-3.0f, -1.0f, 0.0f), 1.0 / (1.0 + std::exp(3.0)), 1e-7);
    // The linear term is a * x + b, here -2 * 2 + 1 = -3, which gives about 0.9526.
    EXPECT_NEAR(matcher::platt(2.0f, PlattParams(-2.0f, 1.0f)), 1.0 / (1.0 + std::exp(-3.0)), 1e-7);
    EXPECT_EQ(matcher::platt(1000.0f, 1.0f, 0.0f), 0.0f) << "overflowing exp saturates";
    EXPECT_EQ(matcher::platt(-1000.0f, 1.0f, 0.0f), 1.0f);
    // Infinity times 0 is NaN in floating point, so evaluating the term directly would not give
    // 0.5.
    EXPECT_FLOAT_EQ(matcher::platt(kInf, 0.0f, 0.0f), 0.5f) << "a = 0 ignores x, even infinite";
}

TEST(QuintarPlatt, GetDistanceInvertsGetSimilarity) {
    // One curve falls with the distance and one rises. For the distances below, a * d + b stays
    // between -3 and 5.5, so the similarity keeps clear of 0 and 1, where rounding would spoil the
    // inversion.
    for (const PlattParams p : {PlattParams(3.0f, -2.0f), PlattParams(-4.25f, 5.5f)}) {
        const Matcher m(params(512, DistanceType::L2, true, 0, true, p));
        for (float d : {0.0f, 0.1f, 0.5f, 1.0f, 1.5f, 2.0f}) {
            SCOPED_TRACE(d);
            EXPECT_NEAR(m.getDistance(m.getSimilarity(d)), d, 1e-5f) << p.a;
        }
    }
}

// The inverse is (ln(1 / s - 1) - b) / a, limited to distances from 0 to infinity. For s = 0.95, a
// = 3 and b = -2 it gives (-2.944 + 2) / 3 = -0.315, so 0 is expected. Where no distance can be
// derived, with a = 0 or a NaN, the answer is infinity, never NaN.
TEST(QuintarPlatt, GetDistanceOfDegenerateInputs) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        PlattParams platt;
        float similarity;
        float expected;
    };
    const Case cases[] = {
        // Similarity falling with the distance (a > 0): 0 lies infinitely far,
        // 1 and above lie before distance 0.
        {"ZeroFalling", PlattParams(3.0f, -2.0f), 0.0f, kInf},
        {"NegativeFalling", PlattParams(3.0f, -2.0f), -0.5f, kInf},
        {"OneFalling", PlattParams(3.0f, -2.0f), 1.0f, 0.0f},
        {"AboveOneFalling", PlattParams(3.0f, -2.0f), 2.0f, 0.0f},
        // Above platt(0) = 1 / (1 + e^-2): before distance 0.
        {"AboveDistanceZero", PlattParams(3.0f, -2.0f), 0.95f, 0.0f},
        // Similarity rising with the distance (a < 0): the other way round.
        {"ZeroRising", PlattParams(-4.25f, 5.5f), 0.0f, 0.0f},
        {"OneRising", PlattParams(-4.25f, 5.5f), 1.0f, kInf},
        {"NaN", PlattParams(3.0f, -2.0f), nan, kInf},
        {"FlatCoefficients", PlattParams(0.0f, 0.0f), 0.5f, kInf},
        {"FlatCoefficientsAtZero", PlattParams(0.0f, 1.0f), 0.0f, kInf},
        {"NaNCoefficient", PlattParams(nan, 0.0f), 0.5f, kInf},
    };
    for (const Case& c : cases) {
        const Matcher m(params(512, DistanceType::L2, true, 0, true, c.platt));
        const float d = m.getDistance(c.similarity);
        EXPECT_FALSE(std::isnan(d)) << c.name;
        // Exact comparison is fine here, because the expected values are only 0 and infinity.
        EXPECT_EQ(d, c.expected) << c.name;
    }
}

}  // namespace
