/*
 * Tests orix::CPUInfo against simulated processors, then against the one running the test.
 * FakeProcessor answers CPUID and XGETBV from a table, makeProcessor() fills that table for a
 * vendor, leaf limits and feature bits, and the tests compare what CPUInfo reports. The fake keeps
 * answering leaves above the limits it announces, so the expected values hold only if detection
 * respects those limits.
 */
#include <gtest/gtest.h>
#include <orix/CPUInfo.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace {

// A processor described leaf by leaf; leaves not described answer zeros.
class FakeProcessor final : public orix::ICPUIDSource {
public:
    using Regs = std::array<uint32_t, 4>;  // EAX, EBX, ECX, EDX

    // Stores the answer for one leaf and subleaf pair; setting the same pair again replaces it.
    void set(uint32_t leaf, Regs regs, uint32_t subleaf = 0) { leaves_[{leaf, subleaf}] = regs; }

    void cpuid(int* registers, int leaf, int subleaf) const override {
        auto it = leaves_.find({static_cast<uint32_t>(leaf), static_cast<uint32_t>(subleaf)});
        const Regs regs = it == leaves_.end() ? Regs{0, 0, 0, 0} : it->second;
        for (int i = 0; i < 4; ++i) registers[i] = static_cast<int>(regs[i]);
    }
    uint64_t xgetbv(uint32_t index) const override {
        // Counted because a real processor faults on XGETBV when OSXSAVE is off, so tests must be
        // able to see that it was not called. The counter is mutable since the interface method is
        // const.
        ++xgetbvCalls;
        return index == 0 ? xcr0 : 0;
    }

    uint64_t xcr0 = 0x7;  // x87, XMM and YMM state
    mutable int xgetbvCalls = 0;

private:
    std::map<std::pair<uint32_t, uint32_t>, Regs> leaves_;
};

// Packs four characters in memory order, so copying the register back to memory restores the text.
// It reads exactly four bytes and needs no terminator.
uint32_t word(const char* four) {
    uint32_t w;
    std::memcpy(&w, four, 4);
    return w;
}

// Bit positions are those CPUID defines. The same bit number means different things in different
// registers, so each mask is valid only for the register named beside it.
constexpr uint32_t kSse2 = 1u << 26;  // leaf 1 EDX
constexpr uint32_t kSse3 = 1u << 0, kSsse3 = 1u << 9, kFma = 1u << 12, kSse41 = 1u << 19,
                   kSse42 = 1u << 20, kOsxsave = 1u << 27, kAvx = 1u << 28;  // leaf 1 ECX
constexpr uint32_t kAvx2 = 1u << 5;                                          // leaf 7 EBX
constexpr uint32_t kAllEcx = kSse3 | kSsse3 | kFma | kSse41 | kSse42 | kOsxsave | kAvx;

// vendor: 12 characters; maxBasic, maxExtended: highest leaves; ecx1: leaf 1
// ECX; l2: leaf 0x80000006 ECX.
FakeProcessor makeProcessor(const char* vendor, uint32_t maxBasic, uint32_t maxExtended,
                            uint32_t ecx1, uint32_t l2 = (512u << 16) | 128u) {
    FakeProcessor p;
    // CPUID returns the vendor text in the order EBX, EDX, ECX, while the array is ordered EBX,
    // ECX, EDX; hence the swapped offsets. "GenuineIntel" is stored as "Genu", "ntel", "ineI".
    p.set(0, {maxBasic, word(vendor), word(vendor + 8), word(vendor + 4)});
    p.set(1, {0, 0, ecx1, kSse2});
    // AVX2 is reported here for every fake processor, so a case that expects none must lose it
    // through the leaf limit, OSXSAVE, the AVX bit or XCR0.
    p.set(7, {0, kAvx2, 0, 0});
    p.set(0x80000000u, {maxExtended, 0, 0, 0});
    // 48 brand characters with no terminator among them.
    const char* brand = "Fake(R) Processor 9000 @ 3.00GHz with 48 chars..";
    // Each of the three brand leaves carries 16 characters in four registers; i = 1 starts at
    // character 16.
    for (uint32_t i = 0; i < 3; ++i) {
        const char* part = brand + 16 * i;
        p.set(0x80000002u + i, {word(part), word(part + 4), word(part + 8), word(part + 12)});
    }
    // The L2 leaf holds the line size in the low byte of ECX and the size in KB in the upper 16
    // bits, so the default argument means 128-byte lines and 512 KB.
    p.set(0x80000006u, {0, 0, l2, 0});
    return p;
}

TEST(CPUInfo, FullFeaturedProcessor) {
    FakeProcessor p = makeProcessor("GenuineIntel", 0xd, 0x80000008u, kAllEcx);
    orix::CPUInfo info(p);
    EXPECT_STREQ(info.vendorName(), "GenuineIntel");
    EXPECT_EQ(std::string(info.cpuName()), "Fake(R) Processor 9000 @ 3.00GHz with 48 chars..");
    // The fake supplies no terminator, so a length of exactly 48 shows that CPUInfo adds its own.
    EXPECT_EQ(std::strlen(info.cpuName()), 48u);  // terminated after 48 characters
    EXPECT_TRUE(info.isX86());
    EXPECT_FALSE(info.isARM());
    EXPECT_FALSE(info.hasNEON());
    for (bool flag : {info.hasSSE2(), info.hasSSE3(), info.hasSSSE3(), info.hasSSE41(),
                      info.hasSSE42(), info.hasAVX(), info.hasAVX2(), info.hasFMA()})
        EXPECT_TRUE(flag);
    EXPECT_EQ(info.L2CacheLineSize(), 128);
    EXPECT_EQ(info.L2CacheTotalSize(), 512 * 1024);
    // One read of XCR0 has to serve AVX, AVX2 and FMA together.
    EXPECT_EQ(p.xgetbvCalls, 1);
}

// The inputs from which a CPU class is chosen, processor by processor.
TEST(CPUInfo, FeatureAndCacheInputsByProcessor) {
    struct Case {
        const char* name;
        const char* vendor;
        uint32_t maxBasic;
        uint32_t maxExtended;
        uint32_t ecx1;
        uint64_t xcr0;
        bool sse42, avx, avx2, fma;
        int l2Line, l2Size;
        bool hasBrand;
    };
    // An XCR0 of 0x3 lacks bit 2, the YMM state, so AVX, AVX2 and FMA go while SSE4.2 stays. The
    // brand needs leaves up to 0x80000004 and the cache data 0x80000006; where either limit is
    // missed, the name is empty or L2 falls back to 64 and 16384.
    const Case cases[] = {
        {"below leaf 7: AVX but no AVX2", "GenuineIntel", 6, 0x80000008u, kAllEcx, 0x7, true, true,
         false, true, 128, 512 * 1024, true},
        {"OS without OSXSAVE: no AVX, AVX2, FMA", "GenuineIntel", 0xd, 0x80000008u,
         kAllEcx & ~kOsxsave, 0x7, true, false, false, false, 128, 512 * 1024, true},
        {"YMM state not enabled in XCR0", "AuthenticAMD", 0xd, 0x80000008u, kAllEcx, 0x3, true,
         false, false, false, 128, 512 * 1024, true},
        {"SSE4.2 only", "AuthenticAMD", 0xd, 0x80000008u, kSse3 | kSsse3 | kSse41 | kSse42, 0x7,
         true, false, false, false, 128, 512 * 1024, true},
        {"another vendor keeps the L2 defaults", "CentaurHauls", 0xd, 0x80000008u, kAllEcx, 0x7,
         true, true, true, true, 64, 16384, true},
        {"extended leaves stop before the brand", "GenuineIntel", 0xd, 0x80000003u, kAllEcx, 0x7,
         true, true, true, true, 64, 16384, false},
        {"no extended leaves", "GenuineIntel", 0xd, 0, kAllEcx, 0x7, true, true, true, true, 64,
         16384, false},
        {"brand but no cache leaf", "GenuineIntel", 0xd, 0x80000004u, kAllEcx, 0x7, true, true,
         true, true, 64, 16384, true},
        {"no leaf 1 at all", "GenuineIntel", 0, 0x80000008u, kAllEcx, 0x7, false, false, false,
         false, 128, 512 * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessor p = makeProcessor(c.vendor, c.maxBasic, c.maxExtended, c.ecx1);
        p.xcr0 = c.xcr0;
        orix::CPUInfo info(p);
        EXPECT_STREQ(info.vendorName(), c.vendor);
        EXPECT_EQ(info.hasSSE42(), c.sse42);
        EXPECT_EQ(info.hasAVX(), c.avx);
        EXPECT_EQ(info.hasAVX2(), c.avx2);
        EXPECT_EQ(info.hasFMA(), c.fma);
        EXPECT_EQ(info.L2CacheLineSize(), c.l2Line);
        EXPECT_EQ(info.L2CacheTotalSize(), c.l2Size);
        EXPECT_EQ(std::strlen(info.cpuName()), c.hasBrand ? 48u : 0u);
        // Without OSXSAVE, or without leaf 1 to report it, XGETBV must not be executed at all.
        if (!(c.ecx1 & kOsxsave) || c.maxBasic < 1) {
            EXPECT_EQ(p.xgetbvCalls, 0);
        }
    }
}

// Results differ between machines, so only bounds and relations are checked: 12 vendor characters,
// 48 brand characters and a positive line size. It has to run on an x86 processor.
TEST(CPUInfo, ThisProcessor) {
    orix::CPUInfo info;
    EXPECT_TRUE(info.isX86());
    EXPECT_LE(std::strlen(info.vendorName()), 12u);
    EXPECT_LE(std::strlen(info.cpuName()), 48u);
    EXPECT_GT(info.L2CacheLineSize(), 0);
    // AVX2 and FMA are usable only where AVX is.
    if (info.hasAVX2() || info.hasFMA()) {
        EXPECT_TRUE(info.hasAVX());
    }
#if defined(__x86_64__)
    EXPECT_TRUE(info.hasSSE2());
#endif
}

}  // namespace
