#pragma once

#include <nurlo/Runtime.h>
#include <tolm/ISettingsProvider.h>
#include <tolm/LaunchOptions.h>
#include <tolm/Log.h>
#include <tolm/Result.h>

#include <cmath>
#include <utility>

#include "SDK/ExceptionHandler.h"

namespace tolm_internal {

class KorvaneSDKFrontend;

// How a factory treats the engine's settings provider.
enum class ProviderRule {
    Required,              // checked before anything else is read
    NotNeeded,             // never looked at
    RequiredAfterRuntime,  // the runtime is started first, then the provider is checked
};

// What varies between factories before the component's own create: the
// announcement, the provider rule and the message for a missing provider.
// Aggregate: FactorySpec{announcement, rule, message}.
struct FactorySpec {
    const char* announcement = nullptr;
    ProviderRule provider = ProviderRule::Required;
    const char* missingProvider = "[EstimatorFactory] Failed to find settings provider";
};

// One float setting with an optional inclusive range; `message` is logged at
// error level when the value is outside it (a non-finite value always is).
struct FloatSetting {
    const char* key;
    float defaultValue;
    const char* message = nullptr;  // null: passed on unchecked
    float min = 0.0f;
    float max = 1.0f;
};

// The state of one factory call: the engine, the caller's launch options,
// and (after startRuntime) the device class and launch options the
// component is created with.
class FactoryCall {
public:
    FactoryCall(KorvaneSDKFrontend& engine, const tolm::LaunchOptions* options);

    KorvaneSDKFrontend& engine() const { return engine_; }
    tolm::ISettingsProvider* settings() const;
    const char* dataDirectory() const;

    float readFloat(const char* section, const char* key, float defaultValue) const;
    int readInt(const char* section, const char* key, int defaultValue) const;
    const char* readString(const char* section, const char* key, const char* defaultValue) const;
    // A value passes when min <= v <= max; a failed check logs `message`.
    static bool inRange(float value, float min, float max, const char* message);
    // Reads each setting of `section` into `out` in order, checking each
    // right after its read; false at the first failure (logged).
    bool readChecked(const char* section, const FloatSetting* settings, size_t count,
                     float* out) const;

    // Starts the runtime (false: Internal) and resolves the device class and
    // launch options, from the caller's options or from the runtime context.
    // Repeated calls do nothing more.
    bool startRuntime();
    nurlo::DeviceClass deviceClass() const { return deviceClass_; }
    const nurlo::runtime::LaunchOptions& launchOptions() const { return launchOptions_; }

private:
    KorvaneSDKFrontend& engine_;
    const tolm::LaunchOptions* options_;
    bool started_ = false;
    nurlo::DeviceClass deviceClass_ = nurlo::DeviceClass::Invalid;
    nurlo::runtime::LaunchOptions launchOptions_;
};

// Where a factory runs, for the exception report.
struct FactorySite {
    const char* file;
    int line;
    const char* function;
};

// The one macro of the factories: the site of the factory it is written in.
#define KORVANE_FACTORY_SITE \
    ::tolm_internal::FactorySite { __FILE__, __LINE__, __PRETTY_FUNCTION__ }

// The procedure every factory shares: announce, check the provider (by the
// factory's ProviderRule), run `body` (which reads and checks its settings,
// calls startRuntime and the component's create), and turn any exception into
// a logged Internal. `body` returns the factory's result.
template <typename R, typename Body>
R runFactory(const FactorySite& site, KorvaneSDKFrontend& engine, const FactorySpec& spec,
             const tolm::LaunchOptions* options, Body&& body) {
    try {
        if (spec.announcement) tolm::log::debug("%s", spec.announcement);
        FactoryCall call(engine, options);
        if (spec.provider == ProviderRule::RequiredAfterRuntime && !call.startRuntime())
            return R(tolm::TOLMError::Internal);
        if (spec.provider != ProviderRule::NotNeeded && !call.settings()) {
            tolm::log::error("%s", spec.missingProvider);
            return R(tolm::TOLMError::InvalidConfig);
        }
        return body(call);
    } catch (...) {
        handleCaughtException(site.file, site.line, site.function);
        return R(tolm::TOLMError::Internal);
    }
}

// Starts the runtime, then calls the component's create with the result.
template <typename R, typename Create>
R buildComponent(FactoryCall& call, Create&& create) {
    if (!call.startRuntime()) return R(tolm::TOLMError::Internal);
    return create();
}

}  // namespace tolm_internal
