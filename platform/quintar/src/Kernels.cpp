/*
 * Computes sums of absolute and of squared byte differences in scalar, SSE2 and AVX2 code, and
 * picks which pair of functions to use. The vector functions share one pattern: they add whole
 * vectors into wide lanes, add the lanes together and leave the last bytes to the scalar
 * functions. For selection, processorLevel reports what the processor offers, levelFor lowers that
 * to the cap of the CPU class, and kernel maps the level to its functions. A vector function must
 * run only on a processor that has its instruction set, which is why the level has to come through
 * that path.
 */
#include "Kernels.h"

#include <algorithm>

#if defined(__i386__) || defined(__x86_64__)
// Guards the intrinsics header and all vector code, so that other architectures build the scalar
// functions alone.
#define QUINTAR_X86 1
#include <immintrin.h>
#else
#define QUINTAR_X86 0
#endif

namespace matcher {
namespace kernels {
namespace {

uint64_t absoluteScalar(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        // Widened to signed 32 bits first, because the difference of two bytes ranges from -255 to
        // 255.
        const int32_t d = int32_t{a[i]} - int32_t{b[i]};
        sum += static_cast<uint32_t>(d < 0 ? -d : d);
    }
    return sum;
}

uint64_t squaredScalar(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t d = int32_t{a[i]} - int32_t{b[i]};
        // The square is at most 255 * 255 = 65025, so it fits in 32 bits before it is added to the
        // 64-bit sum.
        sum += static_cast<uint32_t>(d * d);
    }
    return sum;
}

#if QUINTAR_X86

// Bytes summed into 32-bit lanes before they are widened: each lane then
// holds at most kChunk / 4 squares of at most 255^2, far below 2^31.
constexpr size_t kChunk = 16384;

// The target attribute enables the instruction set for this function alone, whatever the build
// flags are. For n = 100 the first loop takes 64 bytes, the second takes 32 in two steps, and the
// scalar function takes the last 4.
__attribute__((target("sse2"))) uint64_t absoluteSse2(const uint8_t* a, const uint8_t* b,
                                                      size_t n) {
    // Two 64-bit lanes, each gaining at most 8 * 255 per vector.
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    size_t i = 0;
    // Written as n - i rather than i + 64 <= n, so the test cannot overflow; i never passes n, so
    // the subtraction cannot wrap either.
    for (; n - i >= 64; i += 64) {
        const __m128i* pa = reinterpret_cast<const __m128i*>(a + i);
        const __m128i* pb = reinterpret_cast<const __m128i*>(b + i);
        // _mm_sad_epu8 adds up the absolute differences of each group of 8 bytes into a 64-bit
        // lane. The loads are unaligned ones, so a and b may start at any address.
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(pa), _mm_loadu_si128(pb)));
        acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(_mm_loadu_si128(pa + 1), _mm_loadu_si128(pb + 1)));
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(pa + 2), _mm_loadu_si128(pb + 2)));
        acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(_mm_loadu_si128(pa + 3), _mm_loadu_si128(pb + 3)));
    }
    for (; n - i >= 16; i += 16) {
        acc0 = _mm_add_epi64(
            acc0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
    }
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(acc0, acc1));
    return lanes[0] + lanes[1] + absoluteScalar(a + i, b + i, n - i);
}

// Four 32-bit lanes gain the squares of the 16 byte differences of x and y.
__attribute__((target("sse2"))) inline __m128i addSquaresSse2(__m128i acc, __m128i x, __m128i y) {
    const __m128i zero = _mm_setzero_si128();
    // Unsigned subtraction that saturates at 0 gives the difference in one direction and 0 in the
    // other, so the OR is |x - y|. For x = 10 and y = 14 the parts are 0 and 4, giving 4.
    const __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
    const __m128i lo = _mm_unpacklo_epi8(d, zero);
    const __m128i hi = _mm_unpackhi_epi8(d, zero);
    // Each madd squares 16-bit values and adds neighbouring pairs, at most 2 * 65025 = 130050.
    // With both halves, a 32-bit lane gains four squares per call.
    return _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
}

__attribute__((target("sse2"))) uint64_t squaredSse2(const uint8_t* a, const uint8_t* b, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;  // two 64-bit lanes
    size_t i = 0;
    while (n - i >= 16) {
        // Ends the chunk at a whole number of vectors. For n = 20010 the first chunk ends at 16384
        // and the second at 20000, since 3626 rounds down to 3616; the scalar function gets the
        // last 10 bytes.
        const size_t end = i + std::min(kChunk, (n - i) & ~size_t{15});
        __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        // Four separate accumulators keep the additions from waiting on one another.
        for (; end - i >= 64; i += 64) {
            const __m128i* pa = reinterpret_cast<const __m128i*>(a + i);
            const __m128i* pb = reinterpret_cast<const __m128i*>(b + i);
            acc0 = addSquaresSse2(acc0, _mm_loadu_si128(pa), _mm_loadu_si128(pb));
            acc1 = addSquaresSse2(acc1, _mm_loadu_si128(pa + 1), _mm_loadu_si128(pb + 1));
            acc2 = addSquaresSse2(acc2, _mm_loadu_si128(pa + 2), _mm_loadu_si128(pb + 2));
            acc3 = addSquaresSse2(acc3, _mm_loadu_si128(pa + 3), _mm_loadu_si128(pb + 3));
        }
        for (; i < end; i += 16) {
            acc0 = addSquaresSse2(acc0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        }
        // Merging is still within range: a full chunk puts 4096 squares into each merged lane, at
        // most 4096 * 65025 = 266342400.
        const __m128i acc = _mm_add_epi32(_mm_add_epi32(acc0, acc1), _mm_add_epi32(acc2, acc3));
        // Interleaving with zero widens the 32-bit lanes to 64 bits, which is correct because they
        // are never negative. total therefore carries the sum across chunks without the 32-bit
        // limit.
        total = _mm_add_epi64(
            total, _mm_add_epi64(_mm_unpacklo_epi32(acc, zero), _mm_unpackhi_epi32(acc, zero)));
    }
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
    return lanes[0] + lanes[1] + squaredScalar(a + i, b + i, n - i);
}

// Same scheme as absoluteSse2 with vectors of 32 bytes: n = 100 is split into 64, 32 and 4 bytes.
__attribute__((target("avx2"))) uint64_t absoluteAvx2(const uint8_t* a, const uint8_t* b,
                                                      size_t n) {
    // Four 64-bit lanes, each gaining at most 8 * 255 per vector.
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    size_t i = 0;
    for (; n - i >= 64; i += 64) {
        const __m256i* pa = reinterpret_cast<const __m256i*>(a + i);
        const __m256i* pb = reinterpret_cast<const __m256i*>(b + i);
        acc0 =
            _mm256_add_epi64(acc0, _mm256_sad_epu8(_mm256_loadu_si256(pa), _mm256_loadu_si256(pb)));
        acc1 = _mm256_add_epi64(
            acc1, _mm256_sad_epu8(_mm256_loadu_si256(pa + 1), _mm256_loadu_si256(pb + 1)));
    }
    // A single test is enough, as the loop above leaves fewer than 64 bytes. At most 31 go on to
    // the scalar function.
    if (n - i >= 32) {
        acc0 = _mm256_add_epi64(
            acc0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))));
        i += 32;
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(acc0, acc1));
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + absoluteScalar(a + i, b + i, n - i);
}

// Eight 32-bit lanes gain the squares of the 32 byte differences of x and y.
__attribute__((target("avx2"))) inline __m256i addSquaresAvx2(__m256i acc, __m256i x, __m256i y) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i d = _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
    // The AVX2 unpack works within each 128-bit half, so the bytes do not stay in order across the
    // vector. That does not matter here, because all lanes are added together in the end.
    const __m256i lo = _mm256_unpacklo_epi8(d, zero);
    const __m256i hi = _mm256_unpackhi_epi8(d, zero);
    return _mm256_add_epi32(acc,
                            _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
}

__attribute__((target("avx2"))) uint64_t squaredAvx2(const uint8_t* a, const uint8_t* b, size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero;  // four 64-bit lanes
    size_t i = 0;
    while (n - i >= 32) {
        // The mask rounds down to a multiple of 32. A full chunk is 128 rounds of the 128-byte
        // loop and puts 2048 squares into each merged lane, half of the SSE2 load.
        const size_t end = i + std::min(kChunk, (n - i) & ~size_t{31});
        __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        for (; end - i >= 128; i += 128) {
            const __m256i* pa = reinterpret_cast<const __m256i*>(a + i);
            const __m256i* pb = reinterpret_cast<const __m256i*>(b + i);
            acc0 = addSquaresAvx2(acc0, _mm256_loadu_si256(pa), _mm256_loadu_si256(pb));
            acc1 = addSquaresAvx2(acc1, _mm256_loadu_si256(pa + 1), _mm256_loadu_si256(pb + 1));
            acc2 = addSquaresAvx2(acc2, _mm256_loadu_si256(pa + 2), _mm256_loadu_si256(pb + 2));
            acc3 = addSquaresAvx2(acc3, _mm256_loadu_si256(pa + 3), _mm256_loadu_si256(pb + 3));
        }
        for (; i < end; i += 32) {
            acc0 = addSquaresAvx2(acc0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
        }
        const __m256i acc =
            _mm256_add_epi32(_mm256_add_epi32(acc0, acc1), _mm256_add_epi32(acc2, acc3));
        // This unpack also works per 128-bit half, but each of the eight lanes still lands exactly
        // once in the 64-bit total.
        total = _mm256_add_epi64(total, _mm256_add_epi64(_mm256_unpacklo_epi32(acc, zero),
                                                         _mm256_unpackhi_epi32(acc, zero)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + squaredScalar(a + i, b + i, n - i);
}

#endif  // QUINTAR_X86

}  // namespace

Kernel kernel(Level level) noexcept {
#if QUINTAR_X86
    switch (level) {
        case Level::Avx2:
            return {absoluteAvx2, squaredAvx2};
        case Level::Sse2:
            return {absoluteSse2, squaredSse2};
        case Level::Scalar:
            break;
    }
#endif
    (void)level;
    // Reached for Level::Scalar, for a value outside the enum, and for every level when the vector
    // code is not built.
    return {absoluteScalar, squaredScalar};
}

Level processorLevel() noexcept {
#if QUINTAR_X86
    // __builtin_cpu_supports reports AVX2 only when the operating system
    // also saves the YMM registers.
    static const Level level = [] {
        // Needed when the query runs before the program's constructors, for example from a static
        // initializer; at other times it does no harm.
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return Level::Avx2;
        if (__builtin_cpu_supports("sse2")) return Level::Sse2;
        return Level::Scalar;
    }();
    // The static is initialized once, even when several threads make the first call together.
    return level;
#else
    return Level::Scalar;
#endif
}

// Relies on the enumerators being ordered from least to most demanding, so that std::min picks the
// weaker level. Class 3 on a processor with SSE2 only gives Sse2, class 0 on one with AVX2 also
// gives Sse2, and class 4 gives Scalar everywhere.
Level levelFor(uint16_t cpuClass, Level processor) noexcept {
    Level cap = Level::Sse2;
    if (cpuClass == 3) cap = Level::Avx2;
    if (cpuClass == 4) cap = Level::Scalar;
    return std::min(cap, processor);
}

const char* name(Level level) noexcept {
    switch (level) {
        case Level::Scalar:
            return "scalar";
        case Level::Sse2:
            return "SSE2";
        case Level::Avx2:
            return "AVX2";
    }
    // Reached only for a value cast from outside the enum. Every result is a string literal, so
    // the caller never frees it.
    return "unknown";
}

}  // namespace kernels
}  // namespace matcher
