#pragma once

// A descriptor factory over the build's sample data directory (its
// cnndescriptor_<version>.conf files), for the record harnesses.

#include <tolm/ISettingsProvider.h>

#include <cstdlib>
#include <string>

#include "Descriptor/DescriptorFactory.h"
#include "SDK/RefCountedImpl.h"

namespace korvane_fuzz {

// Stands in for the engine: the three getters the descriptor factory reads.
class DataDirectoryEngine final : public tolm_internal::PublicObjectImpl<tolm::IRefCounted> {
public:
    static tolm::Ref<DataDirectoryEngine> create() {
        return tolm::acquire(new DataDirectoryEngine());
    }

    tolm::ISettingsProvider* getSettingsProvider() const { return settings.get(); }
    tolm::ISettingsProvider* getRuntimeSettingsProvider() const { return nullptr; }
    const char* getDataDirectory() const { return KORVANE_SAMPLE_DATA_DIR; }

    tolm::ISettingsProviderPtr settings =
        tolm::createSettingsProvider(KORVANE_SAMPLE_DATA_DIR "/korvane.conf").value;

private:
    DataDirectoryEngine() = default;
};

inline tolm_internal::DescriptorFactory& descriptorFactory() {
    static const tolm::Ref<DataDirectoryEngine> engine = DataDirectoryEngine::create();
    static const tolm::Ref<tolm_internal::DescriptorFactory> factory =
        tolm_internal::DescriptorFactory::create(tolm_internal::RuntimeContext{}, engine.get());
    if (!factory) std::abort();
    return *factory;
}

// The version of the descriptors and batches that records are loaded into.
constexpr uint32_t kVersion = 46;

// The first input byte: bit 0 is the record flags (NoSignature); the
// harnesses read the record from the bytes after it.
inline uint32_t recordFlags(const uint8_t* data, size_t size) {
    return size > 0 ? (data[0] & tolm::ISerializableObject::NoSignature) : 0;
}

}  // namespace korvane_fuzz
