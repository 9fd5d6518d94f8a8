// The XML settings file: a file that loads saves to a text that loads back
// and saves to the same bytes (save . load is a fixed point after one round).

#include <tolm/ISettingsProvider.h>

#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const korvane_fuzz::ScratchFile input("input.conf"), first("first.conf"),
        second("second.conf");
    auto loaded = tolm::createSettingsProvider(input.write(data, size));
    if (!loaded.isOk()) {
        FUZZ_CHECK(!loaded.value);
        return 0;
    }
    FUZZ_CHECK(loaded.value);
    FUZZ_CHECK(loaded.value->save(first.path()));
    auto reloaded = tolm::createSettingsProvider(first.path());
    FUZZ_CHECK(reloaded.isOk());
    FUZZ_CHECK(reloaded.value->isEmpty() == loaded.value->isEmpty());
    FUZZ_CHECK(reloaded.value->save(second.path()));
    FUZZ_CHECK(first.read() == second.read());
    return 0;
}
