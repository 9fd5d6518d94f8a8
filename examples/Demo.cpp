// The demo: runs the library's main road on a data directory.
//   korvane_demo [DATA_DIR]
// It creates the engine from the data directory's two settings files and
// prints the version, the edition and the runtime configuration it resolved.
#include <tolm/IKorvane.h>
#include <tolm/Log.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::string dataDir = argc > 1 ? argv[1] : "data";
    std::printf("Korvane SDK %s (%s)\n", tolm::getVersionString(), tolm::getVersionHash());

    auto created = tolm::createKorvane(dataDir.c_str(), nullptr, nullptr);
    if (created.isError()) {
        std::fprintf(stderr, "createKorvane failed: %s\n", tolm::errorText(created.getError()));
        return 1;
    }
    const tolm::IKorvanePtr& engine = created.value;
    std::printf("edition: %s\n",
                engine->getKorvaneEdition() == tolm::KorvaneEdition::CompleteEdition
                    ? "complete (descriptors included)"
                    : "front (no descriptors)");
    std::printf("data directory: %s\n", engine->getDataDirectory());

    const tolm::ISettingsProvider* runtime = engine->getRuntimeSettingsProvider();
    std::printf(
        "runtime: deviceClass=%s cpuClass=%s numThreads=%d numComputeStreams=%d "
        "programCacheSize=%d verboseLogging=%d\n",
        runtime->getValue("Runtime", "deviceClass").asString("cpu"),
        runtime->getValue("Runtime", "cpuClass").asString("auto"),
        runtime->getValue("Runtime", "numThreads").asInt(12),
        runtime->getValue("Runtime", "numComputeStreams").asInt(4),
        runtime->getValue("Runtime", "programCacheSize").asInt(128),
        runtime->getValue("Runtime", "verboseLogging").asInt(1));
    std::printf("build: %s\n", tolm::getBuildInfo());
    return 0;
}
