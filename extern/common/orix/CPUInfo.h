#pragma once

#include <cstdint>

#include "orix/Defines.h"

namespace orix {

// What the processor that runs the library can do.
//
// Thread safety: the queries only read and may be called from any thread.
class ORIX_API ICPUInfo {
public:
    virtual ~ICPUInfo();

    // Texts live as long as the object.
    virtual const char* vendorName() const = 0;
    virtual const char* cpuName() const = 0;
    virtual bool isX86() const = 0;
    virtual bool isARM() const = 0;
    virtual bool hasSSE2() const = 0;
    virtual bool hasSSE3() const = 0;
    virtual bool hasSSSE3() const = 0;
    virtual bool hasSSE41() const = 0;
    virtual bool hasSSE42() const = 0;
    virtual bool hasAVX() const = 0;
    virtual bool hasAVX2() const = 0;
    virtual bool hasFMA() const = 0;
    virtual bool hasNEON() const = 0;
    // Bytes.
    virtual int L2CacheLineSize() const = 0;
    virtual int L2CacheTotalSize() const = 0;
};

// Where the raw processor answers come from: the instructions themselves, or
// a test's fake processor.
class ORIX_API ICPUIDSource {
public:
    virtual ~ICPUIDSource();
    // EAX, EBX, ECX, EDX of CPUID for `leaf` and `subleaf`, in that order.
    virtual void cpuid(int* registers, int leaf, int subleaf) const = 0;
    // The extended control register `index` (XGETBV); asked only when CPUID
    // reports OSXSAVE.
    virtual uint64_t xgetbv(uint32_t index) const = 0;
};

// x86 processor information read once with CPUID at construction. AVX, AVX2
// and FMA are reported only when the operating system saves the extended
// register state (OSXSAVE set and XCR0 enabling the XMM and YMM state), so code
// chosen on them can run. This build targets x86: the ARM queries answer false.
class ORIX_API CPUInfo final : public ICPUInfo {
public:
    // The probed values; all zero before probing.
    struct ORIX_API PlatformCPUInfo {
        static constexpr int kDefaultL2LineSize = 64;
        static constexpr int kDefaultL2Size = 16384;

        // Probes through `source`; never fails.
        explicit PlatformCPUInfo(const ICPUIDSource& source);

        // Leaf handlers, each taking EAX, EBX, ECX, EDX. Leaf 1 reads XCR0
        // from `xcr0` (set before it runs); leaf 7 relies on leaf 1's result.
        void processorInfoAndFeatures(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
        void extendedFeatures(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
        void extendedProcessorInfo(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
        void extendedL2CacheFeatures(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);

        bool isIntel = false;
        bool isAMD = false;
        uint8_t sse2 = 0;
        uint8_t sse3 = 0;
        uint8_t ssse3 = 0;
        uint8_t sse41 = 0;
        uint8_t sse42 = 0;
        uint8_t avx = 0;
        uint8_t avx2 = 0;
        uint8_t fma = 0;
        char vendor[16] = {};  // 12 characters and a terminator
        char brand[49] = {};   // 48 characters and a terminator, always
        int l2LineSize = kDefaultL2LineSize;
        int l2Size = kDefaultL2Size;
        // XCR0 as read for leaf 1 (0 when OSXSAVE is clear).
        uint64_t xcr0 = 0;
        // The operating system saves the XMM and YMM state.
        bool osSavesYmm = false;
    };

    // Probes this processor.
    CPUInfo();
    // Probes the processor that `source` describes.
    explicit CPUInfo(const ICPUIDSource& source);
    ~CPUInfo() override;
    CPUInfo(const CPUInfo&) = delete;
    CPUInfo& operator=(const CPUInfo&) = delete;

    // Runs CPUID with `leaf` and `subleaf` and stores EAX, EBX, ECX, EDX into
    // registers[0..3] (all zero on processors without the instruction).
    static void cpuid(int* registers, int leaf, int subleaf);

    const char* vendorName() const override;
    const char* cpuName() const override;
    bool isX86() const override;
    bool isARM() const override;
    bool hasSSE2() const override;
    bool hasSSE3() const override;
    bool hasSSSE3() const override;
    bool hasSSE41() const override;
    bool hasSSE42() const override;
    bool hasAVX() const override;
    bool hasAVX2() const override;
    bool hasFMA() const override;
    bool hasNEON() const override;
    int L2CacheLineSize() const override;
    int L2CacheTotalSize() const override;

    const PlatformCPUInfo& platform() const { return *platform_; }

private:
    PlatformCPUInfo* platform_;
};

}  // namespace orix
