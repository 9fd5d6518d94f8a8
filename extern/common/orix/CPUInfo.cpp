/*
 * Probes an x86 processor once through CPUID and answers the feature and cache queries from the
 * stored result. The PlatformCPUInfo constructor asks the source for one leaf after another,
 * within the highest leaf the processor reports, and hands the feature and cache registers to the
 * leaf handlers. The order matters: XCR0 is read before leaf 1 is decoded, and leaf 7 uses the
 * osSavesYmm that leaf 1 leaves behind.
 */
#include "orix/CPUInfo.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define ORIX_X86 1
#else
#define ORIX_X86 0
#endif

namespace orix {
namespace {

constexpr uint32_t bit(uint32_t value, int index) { return (value >> index) & 1u; }

// XCR0 bits 1 (XMM state) and 2 (YMM state).
constexpr uint64_t kXmmYmmState = 0x6;

// The processor that runs this code.
class NativeCPUIDSource final : public ICPUIDSource {
public:
    void cpuid(int* registers, int leaf, int subleaf) const override {
        CPUInfo::cpuid(registers, leaf, subleaf);
    }
    uint64_t xgetbv(uint32_t index) const override {
#if ORIX_X86
        // XGETBV faults while OSXSAVE is clear, so the caller has to test that bit first. The
        // value comes back in two halves, EDX high and EAX low.
        uint32_t low = 0, high = 0;
        __asm__ __volatile__("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
        return (static_cast<uint64_t>(high) << 32) | low;
#else
        return 0;
#endif
    }
};

struct Registers {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Registers query(const ICPUIDSource& source, uint32_t leaf, uint32_t subleaf = 0) {
    int r[4] = {0, 0, 0, 0};
    // Leaves from 0x80000000 up become negative as int; the bits are kept, and CPUInfo::cpuid
    // casts them back to unsigned.
    source.cpuid(r, static_cast<int>(leaf), static_cast<int>(subleaf));
    Registers out;
    out.eax = static_cast<uint32_t>(r[0]);
    out.ebx = static_cast<uint32_t>(r[1]);
    out.ecx = static_cast<uint32_t>(r[2]);
    out.edx = static_cast<uint32_t>(r[3]);
    return out;
}

void appendRegister(char* text, uint32_t value) { std::memcpy(text, &value, 4); }

}  // namespace

ICPUInfo::~ICPUInfo() = default;
ICPUIDSource::~ICPUIDSource() = default;

CPUInfo::PlatformCPUInfo::PlatformCPUInfo(const ICPUIDSource& source) {
    const Registers leaf0 = query(source, 0);
    const uint32_t maxBasic = leaf0.eax;
    // The vendor text runs through EBX, EDX, ECX in that order: "GenuineIntel" arrives as "Genu",
    // "ineI", "ntel".
    appendRegister(vendor, leaf0.ebx);
    appendRegister(vendor + 4, leaf0.edx);
    appendRegister(vendor + 8, leaf0.ecx);
    vendor[12] = '\0';
    isIntel = std::strcmp(vendor, "GenuineIntel") == 0;
    isAMD = std::strcmp(vendor, "AuthenticAMD") == 0;

    if (maxBasic >= 1) {
        const Registers r = query(source, 1);
        if (bit(r.ecx, 27)) xcr0 = source.xgetbv(0);
        processorInfoAndFeatures(r.eax, r.ebx, r.ecx, r.edx);
    }
    // Intel processors answer a leaf beyond the limit with data of the highest basic leaf, so an
    // unguarded query could report AVX2 falsely.
    if (maxBasic >= 7) {
        const Registers r = query(source, 7, 0);
        extendedFeatures(r.eax, r.ebx, r.ecx, r.edx);
    }

    // Extended leaves have their own limit. A result below 0x80000001 ends the probe with an empty
    // brand and the default L2 values.
    const uint32_t maxExtended = query(source, 0x80000000u).eax;
    if (maxExtended < 0x80000001u) return;
    const Registers info = query(source, 0x80000001u);
    extendedProcessorInfo(info.eax, info.ebx, info.ecx, info.edx);
    if (maxExtended < 0x80000004u) return;
    for (uint32_t i = 0; i < 3; ++i) {
        const Registers r = query(source, 0x80000002u + i);
        // Each leaf gives 16 characters: i = 1 reads 0x80000003 into brand[16] to brand[31].
        char* part = brand + 16 * i;
        appendRegister(part, r.eax);
        appendRegister(part + 4, r.ebx);
        appendRegister(part + 8, r.ecx);
        appendRegister(part + 12, r.edx);
    }
    brand[48] = '\0';
    if (maxExtended >= 0x80000006u && (isIntel || isAMD)) {
        const Registers r = query(source, 0x80000006u);
        extendedL2CacheFeatures(r.eax, r.ebx, r.ecx, r.edx);
    }
}

void CPUInfo::PlatformCPUInfo::processorInfoAndFeatures(uint32_t, uint32_t, uint32_t ecx,
                                                        uint32_t edx) {
    sse2 = bit(edx, 26);
    sse3 = bit(ecx, 0);
    ssse3 = bit(ecx, 9);
    sse41 = bit(ecx, 19);
    sse42 = bit(ecx, 20);
    // The 256-bit registers are usable only when the operating system saves
    // their state: OSXSAVE set and XCR0 enabling both the XMM and YMM state.
    osSavesYmm = bit(ecx, 27) && (xcr0 & kXmmYmmState) == kXmmYmmState;
    // With XCR0 at 0x3 the mask leaves 0x2 instead of 0x6, so fma and avx stay 0 even when the
    // processor has both.
    fma = bit(ecx, 12) && osSavesYmm;
    avx = bit(ecx, 28) && osSavesYmm;
}

void CPUInfo::PlatformCPUInfo::extendedFeatures(uint32_t, uint32_t ebx, uint32_t, uint32_t) {
    avx2 = bit(ebx, 5) && osSavesYmm;
}

void CPUInfo::PlatformCPUInfo::extendedProcessorInfo(uint32_t, uint32_t, uint32_t, uint32_t) {}

void CPUInfo::PlatformCPUInfo::extendedL2CacheFeatures(uint32_t, uint32_t, uint32_t ecx, uint32_t) {
    // The line size is in bits 0 to 7 and the total in KB in bits 16 to 31: 0x01006040 gives
    // 64-byte lines and 256 * 1024 = 262144 bytes.
    l2LineSize = static_cast<int>(ecx & 0xFFu);
    l2Size = static_cast<int>((ecx >> 16) & 0xFFFFu) * 1024;
}

// The temporary source lives until the delegated constructor returns, which is enough because the
// probe keeps no reference to it.
CPUInfo::CPUInfo() : CPUInfo(NativeCPUIDSource()) {}
CPUInfo::CPUInfo(const ICPUIDSource& source) : platform_(new PlatformCPUInfo(source)) {}
CPUInfo::~CPUInfo() { delete platform_; }

void CPUInfo::cpuid(int* registers, int leaf, int subleaf) {
    unsigned a = 0, b = 0, c = 0, d = 0;
#if ORIX_X86
    // The count form also loads ECX with the subleaf, which leaf 7 depends on.
    __cpuid_count(static_cast<unsigned>(leaf), static_cast<unsigned>(subleaf), a, b, c, d);
#endif
    registers[0] = static_cast<int>(a);
    registers[1] = static_cast<int>(b);
    registers[2] = static_cast<int>(c);
    registers[3] = static_cast<int>(d);
}

const char* CPUInfo::vendorName() const { return platform_->vendor; }
const char* CPUInfo::cpuName() const { return platform_->brand; }
bool CPUInfo::isX86() const { return true; }
bool CPUInfo::isARM() const { return false; }
bool CPUInfo::hasSSE2() const { return platform_->sse2 != 0; }
bool CPUInfo::hasSSE3() const { return platform_->sse3 != 0; }
bool CPUInfo::hasSSSE3() const { return platform_->ssse3 != 0; }
bool CPUInfo::hasSSE41() const { return platform_->sse41 != 0; }
bool CPUInfo::hasSSE42() const { return platform_->sse42 != 0; }
bool CPUInfo::hasAVX() const { return platform_->avx != 0; }
bool CPUInfo::hasAVX2() const { return platform_->avx2 != 0; }
bool CPUInfo::hasFMA() const { return platform_->fma != 0; }
bool CPUInfo::hasNEON() const { return false; }
int CPUInfo::L2CacheLineSize() const { return platform_->l2LineSize; }
int CPUInfo::L2CacheTotalSize() const { return platform_->l2Size; }

}  // namespace orix
