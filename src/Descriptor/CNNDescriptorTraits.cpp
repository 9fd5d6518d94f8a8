#include "Descriptor/CNNDescriptorTraits.h"

#include <tolm/ISettingsProvider.h>
#include <tolm/Log.h>

#include <cstring>

namespace tolm_internal {

std::string CNNDescriptorTraits::getConfigPath(const char* dataDir, int32_t version, bool) {
    // Compared as unsigned, so negative versions are not outdated ones; printed
    // as the signed key of the configuration cache.
    if (static_cast<uint32_t>(version) <= 43) return std::string();
    return std::string(dataDir ? dataDir : "") + "/cnndescriptor_" + std::to_string(version) +
           ".conf";
}

bool CNNDescriptorTraits::parseType(const char* text, tolm::DescriptorType& type,
                                    const char* component) {
    if (std::strcmp(text, "face") == 0) {
        type = tolm::DescriptorType::Face;
        return true;
    }
    if (std::strcmp(text, "human") == 0) {
        type = tolm::DescriptorType::Human;
        return true;
    }
    tolm::log::error("[%s] Unsupported type of descriptor: %s", component, text);
    return false;
}

const char* CNNDescriptorTraits::typeName(tolm::DescriptorType type) noexcept {
    return type == tolm::DescriptorType::Human ? "human" : "face";
}

uint32_t CNNDescriptorTraits::readLength(const tolm::ISettingsProvider& config, uint32_t version) {
    const int length = config.getValue("descriptor", "length").asInt(0);
    if (length <= 0) {
        // A zero length would make descriptors that hold nothing and match
        // anything; no model has one.
        tolm::log::error("[DescriptorFactory] Invalid descriptor length %d for version %u", length,
                         version);
        return 0;
    }
    return static_cast<uint32_t>(length);
}

}  // namespace tolm_internal
