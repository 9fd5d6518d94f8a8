// The demo: runs the library's main road on a data directory.
//   korvane_demo [DATA_DIR]
#include <tolm/Log.h>
#include <tolm/Result.h>

#include <cstdio>

int main(int argc, char** argv) {
    const char* dataDir = argc > 1 ? argv[1] : "data";
    tolm::log::info("[Demo] data directory: %s", dataDir);
    std::printf("Korvane SDK demo\n");
    return 0;
}
