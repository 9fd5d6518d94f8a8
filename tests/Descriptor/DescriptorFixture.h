#pragma once

#include <gtest/gtest.h>
#include <tolm/IDescriptor.h>
#include <tolm/IDescriptorBatch.h>
#include <tolm/ISettingsProvider.h>

#include <string>

#include "Descriptor/DescriptorFactory.h"
#include "SDK/RefCountedImpl.h"
#include "Settings/Config.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace korvane_test {

// Stands in for the engine: a reference-counted object with the three
// getters the descriptor factory reads.
class FakeEngine final : public tolm_internal::PublicObjectImpl<tolm::IRefCounted> {
public:
    static tolm::Ref<FakeEngine> create() { return tolm::acquire(new FakeEngine()); }

    tolm::ISettingsProvider* getSettingsProvider() const { return settings.get(); }
    tolm::ISettingsProvider* getRuntimeSettingsProvider() const { return runtimeSettings.get(); }
    const char* getDataDirectory() const { return dataDirectory.c_str(); }

    tolm::ISettingsProviderPtr settings;
    tolm::ISettingsProviderPtr runtimeSettings;
    std::string dataDirectory;

private:
    FakeEngine() = default;
};

// The text of a descriptor configuration file.
inline std::string descriptorConfig(const std::string& params) {
    return "<?xml version=\"1.0\"?>\n<settings>\n\t<section name=\"descriptor\">\n" + params +
           "\t</section>\n</settings>\n";
}
inline std::string intParam(const char* name, int value) {
    return std::string("\t\t<param name=\"") + name + "\" type=\"Value::Int1\" x=\"" +
           std::to_string(value) + "\" />\n";
}
inline std::string textParam(const char* name, const char* value) {
    return std::string("\t\t<param name=\"") + name + "\" type=\"Value::String\" text=\"" + value +
           "\" />\n";
}

// A data directory with configurations of versions 46 and 56 (face, 8
// bytes), 44 (face, 4 bytes) and 60 (human, 8 bytes), an engine over it with
// a settings provider, and its descriptor factory.
class DescriptorFactoryTest : public ::testing::Test {
protected:
    static constexpr uint32_t kLength = 8;

    DescriptorFactoryTest() {
        writeConfig(
            46, intParam("length", 8) + intParam("payloadLength", 6) + textParam("type", "face"));
        writeConfig(56, intParam("length", 8) + textParam("type", "face"));
        writeConfig(44, intParam("length", 4) + textParam("type", "face"));
        writeConfig(60, intParam("length", 8) + textParam("type", "human"));
        engine = FakeEngine::create();
        engine->dataDirectory = dir.path();
        engine->settings = tolm_internal::Config::create();
        factory =
            tolm_internal::DescriptorFactory::create(tolm_internal::RuntimeContext{}, engine.get());
    }

    void writeConfig(uint32_t version, const std::string& params) {
        dir.write("cnndescriptor_" + std::to_string(version) + ".conf", descriptorConfig(params));
    }
    void setSetting(const char* parameter, tolm::ISettingsProvider::Value&& value) {
        engine->settings->setValue("DescriptorFactory::Settings", parameter, std::move(value));
    }

    tolm::IDescriptorPtr descriptor(uint32_t version = 46) {
        auto result = factory->createDescriptor(version, nullptr);
        EXPECT_EQ(result.getError(), tolm::TOLMError::Ok);
        return result.value;
    }
    tolm::IDescriptorBatchPtr batch(int32_t size, uint32_t version = 46) {
        auto result = factory->createDescriptorBatch(size, version);
        EXPECT_EQ(result.getError(), tolm::TOLMError::Ok);
        return result.value;
    }
    // A descriptor of version 46 whose byte i is first + i.
    tolm::IDescriptorPtr filled(uint8_t first, uint32_t version = 46) {
        tolm::IDescriptorPtr d = descriptor(version);
        uint8_t bytes[kLength];
        for (uint32_t i = 0; i < kLength; ++i) bytes[i] = static_cast<uint8_t>(first + i);
        d->setDescriptor(bytes);
        return d;
    }
    static std::vector<uint8_t> bytesOf(const tolm::IDescriptor& d) {
        std::vector<uint8_t> out(d.getDescriptorLength());
        d.getDescriptor(out.data());
        return out;
    }
    static std::vector<uint8_t> run(uint8_t first, uint32_t n = kLength) {
        std::vector<uint8_t> out(n);
        for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
        return out;
    }

    TempDir dir;
    tolm::Ref<FakeEngine> engine;
    tolm::Ref<tolm_internal::DescriptorFactory> factory;
};

}  // namespace korvane_test
