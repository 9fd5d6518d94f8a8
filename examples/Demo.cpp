// The demo: runs the library's main road on a data directory.
//   korvane_demo [DATA_DIR]
// For now it loads the two settings files of the data directory, prints the
// version line and reports a few settings through the library's log.
#include <KorvaneBuildVersion.h>
#include <tolm/ISettingsProvider.h>
#include <tolm/Log.h>
#include <tolm/Result.h>

#include <cstdio>
#include <string>

namespace {

tolm::ISettingsProviderPtr loadSettings(const std::string& path) {
    auto loaded = tolm::createSettingsProvider(path.c_str());
    if (loaded.isError()) {
        tolm::log::error("[Demo] Could not load '%s': %s", path.c_str(),
                         tolm::errorText(loaded.getError()));
        return nullptr;
    }
    tolm::log::info("[Demo] Loaded '%s'", loaded.value->getDefaultPath());
    return loaded.value;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dataDir = argc > 1 ? argv[1] : "data";
    std::printf("Korvane SDK %s (%s)\n", KORVANE_VERSION_STRING, KORVANE_REVISION);

    const auto settings = loadSettings(dataDir + "/korvane.conf");
    const auto runtime = loadSettings(dataDir + "/runtime.conf");
    if (!settings || !runtime) return 1;

    tolm::log::setSeverityFilter(settings->getValue("system", "verboseLogging").asInt(3));
    tolm::log::info("[Demo] system: defaultDetectorType=%s betaMode=%d",
                    settings->getValue("system", "defaultDetectorType").asString("FaceDetV2"),
                    settings->getValue("system", "betaMode").asInt(0));
    tolm::log::info("[Demo] Runtime: deviceClass=%s cpuClass=%s numThreads=%d",
                    runtime->getValue("Runtime", "deviceClass").asString("cpu"),
                    runtime->getValue("Runtime", "cpuClass").asString("auto"),
                    runtime->getValue("Runtime", "numThreads").asInt(12));
    return 0;
}
