/*
 * Gives a factory body its settings and its runtime start. Every read asks the engine for the
 * provider again and falls back to the caller's default when there is none, so reads also work
 * under ProviderRule::NotNeeded. The device class stays Invalid until startRuntime has succeeded,
 * so a body calls that before it uses deviceClass() or launchOptions().
 */
#include "SDK/Engine/FactoryFrame.h"

#include "SDK/Engine/KorvaneSDK.h"
#include "SDK/RuntimeHelpers.h"

namespace tolm_internal {

FactoryCall::FactoryCall(KorvaneSDKFrontend& engine, const tolm::LaunchOptions* options)
    : engine_(engine), options_(options) {}

tolm::ISettingsProvider* FactoryCall::settings() const { return engine_.getSettingsProvider(); }

const char* FactoryCall::dataDirectory() const { return engine_.getDataDirectory(); }

float FactoryCall::readFloat(const char* section, const char* key, float defaultValue) const {
    const tolm::ISettingsProvider* s = settings();
    return s ? s->getValue(section, key).asFloat(defaultValue) : defaultValue;
}

int FactoryCall::readInt(const char* section, const char* key, int defaultValue) const {
    const tolm::ISettingsProvider* s = settings();
    return s ? s->getValue(section, key).asInt(defaultValue) : defaultValue;
}

const char* FactoryCall::readString(const char* section, const char* key,
                                    const char* defaultValue) const {
    const tolm::ISettingsProvider* s = settings();
    return s ? s->getValue(section, key).asString(defaultValue) : defaultValue;
}

bool FactoryCall::inRange(float value, float min, float max, const char* message) {
    // A value that is not a finite number is out of every range.
    if (std::isfinite(value) && value >= min && value <= max) return true;
    // Passed through "%s" so that a percent sign in the message is printed, not read as a format.
    tolm::log::error("%s", message);
    return false;
}

bool FactoryCall::readChecked(const char* section, const FloatSetting* list, size_t count,
                              float* out) const {
    for (size_t i = 0; i < count; ++i) {
        // Stored before the check: if entry 1 of 3 fails, out[0] and the rejected out[1] are
        // written and out[2] is left as it was.
        out[i] = readFloat(section, list[i].key, list[i].defaultValue);
        if (list[i].message && !inRange(out[i], list[i].min, list[i].max, list[i].message))
            return false;
    }
    return true;
}

bool FactoryCall::startRuntime() {
    // Under RequiredAfterRuntime, runFactory has already started the runtime, so the call from
    // buildComponent ends here. A failed init leaves started_ false, and a later call tries again.
    if (started_) return true;
    if (!engine_.runtimeContext().init()) return false;
    engine_.runtimeContext().placement(options_, deviceClass_, launchOptions_);
    started_ = true;
    return true;
}

}  // namespace tolm_internal
