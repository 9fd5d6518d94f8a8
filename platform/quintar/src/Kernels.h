#pragma once

// The sums behind the distances, one set of functions per instruction set.
// Every kernel sums exactly in integers, so all give the same result for the
// same bytes; the scalar one is the reference.

#include <cstddef>
#include <cstdint>

namespace matcher {
namespace kernels {

// In increasing order of what the processor must offer.
enum class Level : int {
    Scalar = 0,
    Sse2 = 1,
    Avx2 = 2,
};

// Sum over i < n of |a[i] - b[i]| (absolute) or (a[i] - b[i])^2 (squared).
using Sum = uint64_t (*)(const uint8_t* a, const uint8_t* b, size_t n);

struct Kernel {
    Sum absolute;
    Sum squared;
};

// The functions of `level`; the scalar ones for a level this build has no
// code for (every SIMD level outside x86).
Kernel kernel(Level level) noexcept;

// The highest level the processor running this code offers, asked once.
Level processorLevel() noexcept;

// The level a matcher of CPU class `cpuClass` uses on a processor offering
// `processor`: the class's cap (0, 1, 2 and unknown classes SSE2, 3 AVX2,
// 4 ARM scalar), lowered to what the processor offers.
Level levelFor(uint16_t cpuClass, Level processor) noexcept;

const char* name(Level level) noexcept;

}  // namespace kernels
}  // namespace matcher
