/*
 * Builds the engine, attaches its two settings providers and its data directory, and reports the
 * version and build details fixed at compile time. The creation call makes the engine first, then
 * resolves the paths, loads the main settings and after them the runtime settings. It attaches the
 * providers once both are present. Failures come back as error codes, some of them together with
 * an engine that has no providers attached.
 */
#include <tolm/IKorvane.h>
#include <tolm/Log.h>

#include <string>

#include "KorvaneBuildVersion.h"
#include "SDK/Engine/KorvaneSDK.h"
#include "SDK/ExceptionHandler.h"

namespace tolm {

namespace {
constexpr const char* kDefaultDataPath = "/opt/quellant/data";
}  // namespace

ResultValue<TOLMError, IKorvanePtr> createKorvane(const char* dataPath, const char* configPath,
                                                  const char* runtimeConfigPath) {
    IKorvanePtr engine = tolm_internal::KorvaneSDKFull::create();
    if (!engine) return TOLMError::Internal;
    try {
        // Paths are joined as plain text: nothing is added, removed or normalised.
        const std::string dataDir = dataPath ? dataPath : kDefaultDataPath;
        // Only a null argument selects the default: dataPath "/data" with a null configPath gives
        // "/data/korvane.conf".
        const std::string mainPath = configPath ? configPath : dataDir + "/korvane.conf";
        const std::string runtimePath =
            runtimeConfigPath ? runtimeConfigPath : dataDir + "/runtime.conf";

        log::debug("[createKorvane] Creating settings providers.");
        log::debug("[createKorvane] Trying to load '%s'.", mainPath.c_str());
        auto settings = createSettingsProvider(mainPath.c_str());
        if (settings.isError()) {
            log::warn("[createKorvane] Could not load configuration file, will use defaults.");
            // The engine goes back along with the error, before a provider has been set on it.
            return {TOLMError::InvalidConfig, engine};
        }
        if (!settings.value) {
            log::warn(
                "[createKorvane] Could not load configuration file, will use defaults. Provider is "
                "nullptr");
            return TOLMError::InvalidConfig;
        }

        auto runtimeSettings = createSettingsProvider(runtimePath.c_str());
        if (runtimeSettings.isError()) {
            log::warn(
                "[createKorvane] Could not create runtime configuration file, will use defaults.");
            return {TOLMError::InvalidConfig, engine};
        }
        if (!runtimeSettings.value) {
            log::debug("[createKorvane] Trying to load '%s'.", runtimePath.c_str());
            log::warn(
                "[createKorvane] Could not load runtime configuration file, will use defaults. "
                "RuntimeConf is nullptr");
            return {TOLMError::InvalidConfig, engine};
        }
        log::debug("[createKorvane] Trying to load '%s'.", runtimePath.c_str());

        // Both providers have been checked by now, so a settings failure cannot leave the engine
        // with just one of them.
        engine->setSettingsProvider(settings.value.get());
        engine->setRuntimeSettingsProvider(runtimeSettings.value.get());
        engine->setDataDirectory(dataDir.c_str());

        log::info("[createKorvane] Created Korvane Full");
        log::info("[createKorvane] Version: %s %s", getVersionString(), getVersionHash());
        return {TOLMError::Ok, std::move(engine)};
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return {TOLMError::Internal, std::move(engine)};
    }
}

Version getVersion() {
    Version v;
    v.major = KORVANE_VERSION_MAJOR;
    v.minor = KORVANE_VERSION_MINOR;
    v.patch = KORVANE_VERSION_PATCH;
    return v;
}

const char* getVersionString() { return KORVANE_VERSION_STRING; }

const char* getVersionHash() { return KORVANE_REVISION; }

const char* getBuildInfo() {
    // Adjacent literals are joined at compile time, so both macros must expand to string literals.
    // The result has static storage and is not to be freed.
    return "build type: " KORVANE_BUILD_TYPE "; compiler: " KORVANE_COMPILER
           "; inference runtime: nurlo (CPU); c++17";
}

}  // namespace tolm
