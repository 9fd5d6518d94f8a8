/*
 * Describes a processor whose features are fixed by the test and not by the machine it runs on.
 * The named factories set a few flags, and the feature queries answer from those flags alone, so
 * one flag can stand for several instruction sets.
 */
#pragma once

#include <orix/CPUInfo.h>

namespace korvane_test {

// A processor description for tests: x86 with the chosen instruction sets,
// or an ARM processor.
class FakeCpu final : public orix::ICPUInfo {
public:
    static FakeCpu plain() { return FakeCpu(false, false, false); }
    static FakeCpu withSse42() { return FakeCpu(true, false, false); }
    static FakeCpu withAvx() { return FakeCpu(true, true, false); }
    static FakeCpu withAvx2() { return FakeCpu(true, true, true); }
    // An ARM processor: NEON, no x86 instruction sets.
    static FakeCpu arm() {
        FakeCpu cpu(false, false, false);
        // Set after construction because the constructor only makes x86 descriptions; this turns
        // off SSE2 as well and turns on NEON.
        cpu.arm_ = true;
        return cpu;
    }

    // Combinations are not checked, so AVX2 without AVX can be built here; the factories add the
    // sets cumulatively.
    FakeCpu(bool sse42, bool avx, bool avx2) : sse42_(sse42), avx_(avx), avx2_(avx2) {}

    const char* vendorName() const override { return "FakeVendor"; }
    const char* cpuName() const override { return "Fake processor"; }
    bool isX86() const override { return !arm_; }
    bool isARM() const override { return arm_; }
    bool hasSSE2() const override { return !arm_; }
    bool hasSSE3() const override { return sse42_; }
    bool hasSSSE3() const override { return sse42_; }
    bool hasSSE41() const override { return sse42_; }
    bool hasSSE42() const override { return sse42_; }
    bool hasAVX() const override { return avx_; }
    bool hasAVX2() const override { return avx2_; }
    // FMA has no flag of its own and follows AVX2.
    bool hasFMA() const override { return avx2_; }
    bool hasNEON() const override { return arm_; }
    int L2CacheLineSize() const override { return 64; }
    int L2CacheTotalSize() const override { return 262144; }

private:
    bool sse42_, avx_, avx2_;
    bool arm_ = false;
};

}  // namespace korvane_test
