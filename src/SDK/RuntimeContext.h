#pragma once

#include <nurlo/Runtime.h>
#include <tolm/LaunchOptions.h>
#include <tolm/ISettingsProvider.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace orix {
class ICPUInfo;
}

namespace tolm_internal {

// CPU class: refines the device class CPU into the plans a processor runs.
enum CpuClass : int32_t {
    CC_CPU = 0,
    CC_SSE4 = 1,
    CC_AVX = 2,
    CC_AVX2 = 3,
    CC_ARM = 4,
};

// Everything needed to start the process-wide inference runtime and to choose
// where networks run. One per engine; the descriptor factory keeps a copy.
// The runtime is terminated when the last context in the process goes.
//
// Thread safety: construction, copy and destruction may run on any thread
// (the instance count is guarded by s_mtx). loadOptions writes the fields
// without a lock: it must not overlap with other uses of the same context.
class RuntimeContext {
public:
    RuntimeContext();
    RuntimeContext(const RuntimeContext& other);
    RuntimeContext& operator=(const RuntimeContext&) = delete;
    ~RuntimeContext();

    // Starts the runtime if it is not running yet; true when it is usable.
    bool init();
    // Reads the "Runtime" section; any invalid value sets every field to the
    // fallback values. Then sets the runtime's log severities.
    void loadOptions(const tolm::Ref<tolm::ISettingsProvider>& settings);

    const nurlo::runtime::InitOptions& initOptions() const { return initOptions_; }
    int32_t deviceClass() const { return deviceClass_; }
    CpuClass cpuClass() const { return cpuClass_; }
    int32_t logVerbosity() const { return logVerbosity_; }

    // The device class components run on when the caller passes no launch
    // options: GPU classes as they are, CPU refined by the CPU class, -1 for
    // anything else.
    int32_t resolveDeviceClass() const;

    // Where a component runs: with the caller's `options`, their device
    // class and launch options converted; without them, resolveDeviceClass()
    // and the default launch options (batch division 0, device ids -1,
    // reserved 0, concurrent CPU launch).
    void placement(const tolm::LaunchOptions* options, nurlo::DeviceClass& deviceClass,
                   nurlo::runtime::LaunchOptions& launchOptions) const;

    // Number of live contexts in the process.
    static int32_t instanceCount();

    // Whether the processor (or the test's fake) is an ARM processor.
    static bool isArmProcessor();

    // Processor description used by "auto" and "avx2"; tests install a fake.
    // Null restores the real processor.
    static void setCpuInfoForTesting(const orix::ICPUInfo* info);

private:
    void setFallback();

    nurlo::runtime::InitOptions initOptions_;
    int32_t deviceClass_;
    CpuClass cpuClass_;
    int32_t logVerbosity_;

    static std::mutex s_mtx;
    static int32_t s_counter;
};

// Turns a CPU-class text into a CpuClass: "cpu", "sse4", "avx", "arm" as
// they are; "avx2" and "auto" by asking the processor. False (and CC_CPU)
// for any other text.
bool parseCpuClass(std::string text, CpuClass& out);
bool parseCpuClass(std::string text, CpuClass& out, const orix::ICPUInfo& cpu);

// Names as the configuration log prints them ("Unknown" above 4).
const char* cpuClassName(CpuClass cpuClass);

}  // namespace tolm_internal
