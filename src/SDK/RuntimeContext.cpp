/*
 * Holds the settings used to start the nurlo runtime and to pick the device class a network runs
 * on. loadOptions fills the fields from settings, init passes them to the runtime, and placement
 * or resolveDeviceClass later turns the same fields into a device class. Settings therefore have
 * to be loaded before init, which changes nothing once the runtime is running. All contexts share
 * one counter and one mutex: constructors count up, the destructor counts down, and the one that
 * reaches zero terminates the runtime. Processor questions go through currentCpu, which a test can
 * redirect.
 */
#include "SDK/RuntimeContext.h"

#include <nurlo/Logging.h>
#include <orix/CPUInfo.h>
#include <tolm/Log.h>

#include <atomic>

#include "SDK/RuntimeHelpers.h"

namespace tolm_internal {

// Guards s_counter and also serialises starting and terminating the runtime, so a context cannot
// start it while another is ending it.
std::mutex RuntimeContext::s_mtx;
int32_t RuntimeContext::s_counter = 0;

namespace {

// Null means the real processor is used. The pointer is not owned, so an installed fake must stay
// alive until it is replaced and no caller still holds the reference currentCpu returned.
std::atomic<const orix::ICPUInfo*> g_cpuInfoOverride{nullptr};

// The real description is built on the first call that finds no override and is then reused;
// initialisation of a local static is thread-safe. The override is read again on each call, so
// installing or removing a fake takes effect at once.
const orix::ICPUInfo& currentCpu() {
    if (const orix::ICPUInfo* fake = g_cpuInfoOverride.load()) return *fake;
    static const orix::CPUInfo real;
    return real;
}

// Used for the configuration log. The four numbers named here are the ones loadOptions can assign,
// so a new device text there needs a case here too.
const char* deviceClassText(int32_t deviceClass) {
    switch (deviceClass) {
        case 0:
            return "cpu";
        case 1:
            return "gpu";
        case 6:
            return "gpu_mobile";
        case 7:
            return "npu";
        default:
            return "unknown";
    }
}

// The constructor and fallback values are the runtime's own defaults: -1
// threads, devices 0, one compute stream, GPU list 0..15, program cache 128,
// -1 library threads, flag off.
void setDefaultInitOptions(nurlo::runtime::InitOptions& o) { o = nurlo::runtime::InitOptions{}; }

}  // namespace

const char* cpuClassName(CpuClass cpuClass) {
    switch (cpuClass) {
        case CC_CPU:
            return "CC_CPU";
        case CC_SSE4:
            return "CC_SSE4";
        case CC_AVX:
            return "CC_AVX";
        case CC_AVX2:
            return "CC_AVX2";
        case CC_ARM:
            return "CC_ARM";
    }
    return "Unknown";
}

bool parseCpuClass(std::string text, CpuClass& out) {
    return parseCpuClass(std::move(text), out, currentCpu());
}

// The result starts as CC_CPU, so each path leaves it defined, including the one that returns
// false. "sse4", "avx" and "arm" are taken without asking the processor; only "avx2" and "auto"
// look at it.
bool parseCpuClass(std::string text, CpuClass& out, const orix::ICPUInfo& cpu) {
    out = CC_CPU;
    if (text == "cpu") return true;
    if (text == "sse4") {
        out = CC_SSE4;
        return true;
    }
    if (text == "avx") {
        out = CC_AVX;
        return true;
    }
    if (text == "arm") {
        out = CC_ARM;
        return true;
    }
    if (text == "avx2") {
        // A processor with AVX but no AVX2 drops to CC_SSE4 here, not to CC_AVX. With neither AVX2
        // nor SSE4.2 the result stays CC_CPU, and the text still counts as valid.
        if (cpu.hasAVX2()) {
            out = CC_AVX2;
        } else if (cpu.hasSSE42()) {
            out = CC_SSE4;
            tolm::log::warn("[parseCpuClass] AVX2 is not supported. Falling back to SSE4.2");
        }
        return true;
    }
    if (text == "auto") {
        // Tested from the strongest class down, since the first match wins: a processor with AVX
        // and SSE4.2 but no AVX2 gets CC_AVX. If nothing matches, CC_CPU stays and the call still
        // succeeds, so callers that pass "auto" can ignore the return value.
        if (cpu.isX86()) {
            if (cpu.hasAVX2())
                out = CC_AVX2;
            else if (cpu.hasAVX())
                out = CC_AVX;
            else if (cpu.hasSSE42())
                out = CC_SSE4;
        } else if (cpu.isARM()) {
            out = CC_ARM;
        }
        return true;
    }
    return false;
}

// The counter goes up last. If an earlier step threw, the destructor would not run, and a count
// already raised would never come down again.
RuntimeContext::RuntimeContext() : deviceClass_(0), cpuClass_(CC_CPU), logVerbosity_(0) {
    setDefaultInitOptions(initOptions_);
    // The device and CPU classes are defined from the start: CPU, refined by
    // what "auto" finds on this processor.
    parseCpuClass("auto", cpuClass_);
    std::lock_guard<std::mutex> lock(s_mtx);
    ++s_counter;
}

// Written out because a copy must be counted: the destructor counts down for copies too, so an
// uncounted copy would bring the counter to zero while another context is still alive. The fields
// of the source are read before the lock is taken, so the source must not be changing at that
// moment.
RuntimeContext::RuntimeContext(const RuntimeContext& other)
    : initOptions_(other.initOptions_),
      deviceClass_(other.deviceClass_),
      cpuClass_(other.cpuClass_),
      logVerbosity_(other.logVerbosity_) {
    std::lock_guard<std::mutex> lock(s_mtx);
    ++s_counter;
}

RuntimeContext::~RuntimeContext() {
    std::lock_guard<std::mutex> lock(s_mtx);
    // The decrement, the test and term happen under one lock, so exactly one destructor sees zero
    // and no init can slip in between.
    if (--s_counter == 0) nurlo::runtime::term();
}

// A snapshot: other threads may create or destroy contexts as soon as the lock is released.
int32_t RuntimeContext::instanceCount() {
    std::lock_guard<std::mutex> lock(s_mtx);
    return s_counter;
}

bool RuntimeContext::isArmProcessor() { return currentCpu().isARM(); }

// Contexts that already exist keep the CPU class they parsed earlier, but resolveDeviceClass asks
// the processor again for CC_AVX and so sees the new fake.
void RuntimeContext::setCpuInfoForTesting(const orix::ICPUInfo* info) {
    g_cpuInfoOverride.store(info);
}

bool RuntimeContext::init() {
    // Checked and started under the instance mutex, so two first callers do
    // not both start the runtime and neither races the last context's term.
    std::lock_guard<std::mutex> lock(s_mtx);
    // The first context to get here decides the runtime's options. A later context gets true as
    // well, but its own initOptions_ are not applied and no configuration is logged.
    if (nurlo::runtime::initialized()) return true;
    const nurlo::Status status = nurlo::runtime::init(initOptions_);
    if (status != nurlo::Status::Success) {
        tolm::log::error("[SharedRuntime] Failed to initialise global runtime! reason %s",
                         nurlo::getStatusString(status));
        return false;
    }
    tolm::log::debug("[SharedRuntime] Initializing nurlo runtime.");
    tolm::log::debug("[SharedRuntime] Configuration:");
    tolm::log::debug("[SharedRuntime]     deviceClass     : %s", deviceClassText(deviceClass_));
    tolm::log::debug("[SharedRuntime]     cpuClass        : %s", cpuClassName(cpuClass_));
    tolm::log::debug("[SharedRuntime]     numThreads      : %d", initOptions_.numThreads);
    tolm::log::debug("[SharedRuntime]     mklThreads      : %d", initOptions_.mklThreads);
    tolm::log::debug("[SharedRuntime]     programCacheSize: %d", initOptions_.programCacheSize);
    tolm::log::debug("[SharedRuntime]     defaultGpuDevice: %d", initOptions_.defaultGpuDevice);
    tolm::log::debug("[SharedRuntime]     defaultNpuDevice: %d", initOptions_.defaultNpuDevice);
    tolm::log::debug("[SharedRuntime]     useGpuDevices   : [%d|%d|%d|%d]",
                     initOptions_.useGpuDevices[0], initOptions_.useGpuDevices[1],
                     initOptions_.useGpuDevices[2], initOptions_.useGpuDevices[3]);
    return true;
}

// These are not the values loadOptions uses for missing keys: a missing numThreads reads as 12 and
// a missing verboseLogging as 1, while the fallback gives -1 threads and verbosity 0.
void RuntimeContext::setFallback() {
    setDefaultInitOptions(initOptions_);
    deviceClass_ = 0;
    parseCpuClass("auto", cpuClass_);
    logVerbosity_ = 0;
}

// Reads each value first, then checks them all, and finally either keeps the whole set or replaces
// it. The mutex is not taken, and the runtime's own thread, stream and device options take effect
// only through a later init.
void RuntimeContext::loadOptions(const tolm::Ref<tolm::ISettingsProvider>& settings) {
    constexpr const char* kSection = "Runtime";
    auto readString = [&](const char* key, const char* def) -> std::string {
        // A null provider acts like a settings source with no entries: each key yields the default
        // given at its call.
        if (!settings) return def;
        return settings->getValue(kSection, key).asString(def);
    };
    auto readInt = [&](const char* key, int def) -> int {
        if (!settings) return def;
        return settings->getValue(kSection, key).asInt(def);
    };

    const std::string cpuText = readString("cpuClass", "auto");
    const std::string deviceText = readString("deviceClass", "cpu");
    initOptions_.numThreads = readInt("numThreads", 12);
    initOptions_.numComputeStreams = readInt("numComputeStreams", 4);
    initOptions_.programCacheSize = readInt("programCacheSize", 128);
    initOptions_.defaultGpuDevice = readInt("defaultGpuDevice", 0);
    initOptions_.defaultNpuDevice = readInt("defaultNpuDevice", 0);
    logVerbosity_ = readInt("verboseLogging", 1);

    // Checks only clear this flag and do not return early, so one load logs each bad value before
    // the fallback happens.
    bool valid = true;
    if (!parseCpuClass(cpuText, cpuClass_)) {
        tolm::log::error("[SharedRuntime] Failed to parse config cpu class %s!", cpuText.c_str());
        valid = false;
    }
    if (deviceText == "cpu")
        deviceClass_ = 0;
    else if (deviceText == "gpu")
        deviceClass_ = 1;
    else if (deviceText == "npu")
        deviceClass_ = 7;
    else if (deviceText == "gpu_mobile")
        deviceClass_ = 6;
    else {
        tolm::log::error("[SharedRuntime] Failed to parse config device class %s!",
                         deviceText.c_str());
        valid = false;
    }

    const auto& o = initOptions_;
    if (o.numThreads < -1) {
        tolm::log::error(
            "[SharedRuntime] Invalid numThreads value! Should be greater or equal to -1 , but got "
            "%d",
            o.numThreads);
        valid = false;
    }
    // Applies to "gpu" only; "gpu_mobile" (6) with one thread passes. The device text has to be
    // translated before this check, since it reads deviceClass_.
    if (o.numThreads == 1 && deviceClass_ == 1) {
        tolm::log::error(
            "[SharedRuntime] Invalid numThreads value! deviceClass=gpu requires at least "
            "numThreads = 2!");
        valid = false;
    }
    if (o.numComputeStreams < 1) {
        tolm::log::error(
            "[SharedRuntime] Invalid numComputeStreams value! Should be greater than 0, but got %d",
            o.numComputeStreams);
        valid = false;
    }
    // Both ends are inclusive: 1 and 9999 pass, 0 and 10000 are refused.
    if (o.programCacheSize < 1 || o.programCacheSize > 9999) {
        tolm::log::error(
            "[SharedRuntime] Invalid programCacheSize value! Should be greater than 0 and less "
            "than %d, but got %d. Please check the value of programCacheSize in runtime.conf",
            10000, o.programCacheSize);
        valid = false;
    }
    if (logVerbosity_ < 0 || logVerbosity_ > 4) {
        tolm::log::error(
            "[SharedRuntime] Invalid log verbosity level! Should be between 0 and 4, but got %d",
            logVerbosity_);
        valid = false;
    }
    // The two device checks differ: -1 is accepted for the GPU but refused for the NPU, where the
    // lowest value is 0.
    if (o.defaultGpuDevice < -1) {
        tolm::log::error(
            "[SharedRuntime] Invalid defaultGpuDevice value! Should be greater or equal to -1, but "
            "got %d",
            o.defaultGpuDevice);
        valid = false;
    }
    if (o.defaultNpuDevice < 0) {
        tolm::log::error(
            "[SharedRuntime] Invalid defaultNpuDevice value! Should be greater or equal to 0, but "
            "got %d",
            o.defaultNpuDevice);
        valid = false;
    }

    // All or nothing: numThreads 8 together with programCacheSize 0 loses the valid 8 too. This
    // must come before the severity setup below, which then uses the fallback verbosity of 0.
    if (!valid) {
        tolm::log::warn(
            "[SharedRuntime] failed to correctly parse runtime configuration file, falling back to "
            "defaults.");
        setFallback();
    }

    using nurlo::logging::Severity;
    nurlo::logging::enableSeverity(Severity::Fatal, false);
    if (logVerbosity_ >= 1 && logVerbosity_ <= 4) {
        // Verbosity v enables severities 4 - v to 3: 1 enables only 3, 2 enables 2 and 3, and 4
        // enables 0 to 3. Verbosity 0 enables none here.
        for (int s = 4 - logVerbosity_; s <= 3; ++s)
            nurlo::logging::enableSeverity(static_cast<Severity>(s), true);
    }
}

// The numbers returned are nurlo device classes, which placement casts directly: 0 is plain CPU, 2
// is CPU_ARM and 3 is CPU_AVX2. Device classes 1, 6 and 7 ignore the CPU class.
int32_t RuntimeContext::resolveDeviceClass() const {
    switch (deviceClass_) {
        case 1:
        case 6:
        case 7:
            return deviceClass_;
        case 0:
            switch (cpuClass_) {
                case CC_CPU:
                case CC_SSE4:
                    return 0;
                case CC_AVX:
                    // The AVX2 plans need AVX2: a processor with AVX alone
                    // runs the plain CPU plans.
                    return currentCpu().hasAVX2() ? 3 : 0;
                case CC_AVX2:
                    return 3;
                case CC_ARM:
                    return 2;
            }
            // Reached only when cpuClass_ holds a number outside the enum.
            return -1;
        default:
            return -1;
    }
}

void RuntimeContext::placement(const tolm::LaunchOptions* options, nurlo::DeviceClass& deviceClass,
                               nurlo::runtime::LaunchOptions& launchOptions) const {
    // The caller's choice replaces the context's settings completely. The CPU class is not
    // consulted, so a caller asking for class 0 gets 0 even where resolveDeviceClass would give 3.
    if (options) {
        deviceClass = tolmToNurloDeviceClass(options->deviceClass);
        launchOptions = tolmToNurloLaunchOptions(*options);
        return;
    }
    deviceClass = static_cast<nurlo::DeviceClass>(resolveDeviceClass());
    launchOptions = nurlo::runtime::LaunchOptions{};
    // Keep these values in step with tolmToNurloLaunchOptions, which sets the same ones except
    // that it takes concurrency from the caller.
    launchOptions.batchDivisionSize = 0;
    launchOptions.deviceId = -1;
    launchOptions.npuDeviceId = -1;
    launchOptions.reserved = 0;
    launchOptions.concurrentLaunchOnCpu = true;
}

}  // namespace tolm_internal
