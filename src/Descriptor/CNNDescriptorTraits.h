#pragma once

#include <tolm/DescriptorType.h>

#include <cstdint>
#include <string>

namespace tolm {
struct ISettingsProvider;
}

namespace tolm_internal {

// The per-version model configuration file and the keys of its "descriptor"
// section that descriptors and batches read.
struct CNNDescriptorTraits {
    // The data directory + "/cnndescriptor_" + the version in (signed)
    // decimal + ".conf" for a version above 43 compared as unsigned; the
    // empty text for the outdated versions 0 to 43. The last argument is not
    // used.
    static std::string getConfigPath(const char* dataDir, int32_t version, bool useMobileNet);

    // "face" or "human", exactly; false for any other text (logged as an
    // unsupported type under `component`).
    static bool parseType(const char* text, tolm::DescriptorType& type,
                          const char* component = "DescriptorFactory");
    static const char* typeName(tolm::DescriptorType type) noexcept;

    // "descriptor"/"length": the descriptor length in bytes. A missing,
    // zero or negative length is logged and gives 0: no descriptor can be
    // made of that version.
    static uint32_t readLength(const tolm::ISettingsProvider& config, uint32_t version);
};

}  // namespace tolm_internal
