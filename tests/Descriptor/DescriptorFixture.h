/*
 * Shared support for descriptor tests: small objects that implement the public interfaces by hand,
 * builders for configuration text, and a gtest fixture that ties them to a real factory. The
 * fixture writes its configurations into a temporary directory, points a fake engine at that
 * directory, gives the engine a settings provider, and only then creates the factory. Tests ask
 * the fixture for descriptors and batches, fill them with counting bytes, and compare what comes
 * back with a sequence built the same way. The two Caller classes bypass the factory, so a test
 * can pass in an object the library did not make.
 */
#pragma once

#include <gtest/gtest.h>
#include <tolm/IDescriptor.h>
#include <tolm/IDescriptorBatch.h>
#include <tolm/ISettingsProvider.h>

#include <cstdint>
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
    // The constructor is private, so an instance can only be made here and is held by a Ref from
    // the start.
    static tolm::Ref<FakeEngine> create() { return tolm::acquire(new FakeEngine()); }

    // Hands out a borrowed pointer; the settings field keeps the provider alive, so replacing that
    // field can leave an earlier result dangling.
    tolm::ISettingsProvider* getSettingsProvider() const { return settings.get(); }
    tolm::ISettingsProvider* getRuntimeSettingsProvider() const { return runtimeSettings.get(); }
    // Points into the dataDirectory string, so assigning a new directory invalidates a pointer
    // fetched earlier.
    const char* getDataDirectory() const { return dataDirectory.c_str(); }

    tolm::ISettingsProviderPtr settings;
    // The fixture fills settings and dataDirectory but not this one; a test that needs runtime
    // settings has to assign it.
    tolm::ISettingsProviderPtr runtimeSettings;
    std::string dataDirectory;

private:
    FakeEngine() = default;
};

// A descriptor and a batch that a caller implemented itself (version 46,
// 8 bytes; the batch holds 3 of 3).
class CallerDescriptor final : public tolm_internal::PublicObjectImpl<tolm::IDescriptor> {
public:
    static tolm::IDescriptorPtr create() {
        return tolm::acquire<tolm::IDescriptor>(new CallerDescriptor());
    }
    // The sizer and the archive are left untouched here and in load and save, which report Ok
    // without moving a byte. Success from them therefore says nothing about the archive's
    // contents.
    void getSize(tolm::Sizer&, uint32_t) const override {}
    tolm::Result<Error> load(tolm::IArchive*, uint32_t) override { return Error::Ok; }
    tolm::Result<Error> save(tolm::IArchive*, uint32_t) const override { return Error::Ok; }
    void clear() override {}
    tolm::IRefCounted* getParentObject() const override { return nullptr; }
    // Version, type and length equal those of the fixture's configuration 46, so this object
    // differs from a factory-made descriptor in its class and not in what it reports.
    uint32_t getModelVersion() const override { return 46; }
    tolm::DescriptorType getDescriptorType() const override { return tolm::DescriptorType::Face; }
    uint32_t getDescriptorLength() const override { return 8; }
    // Returns false and writes nothing, so the caller's buffer keeps what it held before.
    bool getDescriptor(uint8_t*) const override { return false; }
    void setDescriptor(const uint8_t*) override {}

private:
    CallerDescriptor() = default;
};

// Keeps no state: adding, removing and clearing change nothing, and the count stays at 3 whatever
// is called.
class CallerBatch final : public tolm_internal::PublicObjectImpl<tolm::IDescriptorBatch> {
public:
    static tolm::IDescriptorBatchPtr create() {
        return tolm::acquire<tolm::IDescriptorBatch>(new CallerBatch());
    }
    using BatchError = tolm::IDescriptorBatch::Error;
    using SerialError = tolm::ISerializableObject::Error;
    void getSize(tolm::Sizer&, uint32_t) const override {}
    // Serialization reports ISerializableObject's error type, while add and remove use the batch's
    // own one; the two aliases above keep them apart.
    tolm::Result<SerialError> load(tolm::IArchive*, uint32_t) override { return SerialError::Ok; }
    tolm::Result<SerialError> save(tolm::IArchive*, uint32_t) const override {
        return SerialError::Ok;
    }
    void clear() override {}
    tolm::IRefCounted* getParentObject() const override { return nullptr; }
    tolm::Result<BatchError> add(tolm::IDescriptor*) override { return BatchError::Ok; }
    tolm::Result<BatchError> add(tolm::IDescriptorBatch*, uint32_t) override {
        return BatchError::Ok;
    }
    tolm::Result<BatchError> add(tolm::IDescriptorBatch*, uint32_t, uint32_t) override {
        return BatchError::Ok;
    }
    tolm::Result<BatchError> removeFast(uint32_t) override { return BatchError::Ok; }
    tolm::Result<BatchError> removeSlow(uint32_t) override { return BatchError::Ok; }
    // The result is nested: the outer error is about reading, the inner value about adding. Only
    // the outer one is given here.
    tolm::ResultValue<SerialError, tolm::Result<BatchError>> loadAndAdd(tolm::IArchive*) override {
        return SerialError::Ok;
    }
    // Equal to getCount, so the batch reports itself as full.
    uint32_t getMaxCount() const override { return 3; }
    uint32_t getCount() const override { return 3; }
    uint32_t getModelVersion() const override { return 46; }
    tolm::DescriptorType getDescriptorType() const override { return tolm::DescriptorType::Face; }
    uint32_t getDescriptorLength() const override { return 8; }
    // Fails for each index, even 0 to 2, which lie within the reported count. Code that reads
    // elements through the interface gets an error here, not a descriptor.
    tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorPtr> getDescriptorSlow(
        uint32_t) const override {
        return tolm::TOLMError::Internal;
    }
    tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorPtr> getDescriptorFast(
        uint32_t) override {
        return tolm::TOLMError::Internal;
    }

private:
    CallerBatch() = default;
};

// The text of a descriptor configuration file.
inline std::string descriptorConfig(const std::string& params) {
    // The parameters are pasted in as they are, so they must be complete elements that each end in
    // a newline, as intParam and textParam produce.
    return "<?xml version=\"1.0\"?>\n<settings>\n\t<section name=\"descriptor\">\n" + params +
           "\t</section>\n</settings>\n";
}
inline std::string intParam(const char* name, int value) {
    return std::string("\t\t<param name=\"") + name + "\" type=\"Value::Int1\" x=\"" +
           std::to_string(value) + "\" />\n";
}
// The value is not escaped; a quote, an ampersand or a less-than sign in it would make the file
// malformed XML.
inline std::string textParam(const char* name, const char* value) {
    return std::string("\t\t<param name=\"") + name + "\" type=\"Value::String\" text=\"" + value +
           "\" />\n";
}

// A data directory with configurations of versions 46 and 56 (face, 8
// bytes), 44 (face, 4 bytes) and 60 (human, 8 bytes), an engine over it with
// a settings provider, and its descriptor factory.
class DescriptorFactoryTest : public ::testing::Test {
protected:
    // Equals the length configured for versions 46, 56 and 60, but not for 44, which has 4.
    static constexpr uint32_t kLength = 8;

    DescriptorFactoryTest() {
        // Only this configuration carries payloadLength, 6 against a length of 8; the other three
        // leave it out.
        writeConfig(
            46, intParam("length", 8) + intParam("payloadLength", 6) + textParam("type", "face"));
        writeConfig(56, intParam("length", 8) + textParam("type", "face"));
        writeConfig(44, intParam("length", 4) + textParam("type", "face"));
        writeConfig(60, intParam("length", 8) + textParam("type", "human"));
        engine = FakeEngine::create();
        engine->dataDirectory = dir.path();
        engine->settings = tolm_internal::Config::create();
        // Comes last, so files, directory and settings are in place whether the factory reads them
        // now or on a later call.
        factory =
            tolm_internal::DescriptorFactory::create(tolm_internal::RuntimeContext{}, engine.get());
    }

    void writeConfig(uint32_t version, const std::string& params) {
        dir.write("cnndescriptor_" + std::to_string(version) + ".conf", descriptorConfig(params));
    }
    void setSetting(const char* parameter, tolm::ISettingsProvider::Value&& value) {
        engine->settings->setValue("DescriptorFactory::Settings", parameter, std::move(value));
    }

    // A failed creation is recorded by EXPECT but does not stop the test, since ASSERT cannot be
    // used in a function that returns a value. The caller then gets whatever value the failed
    // result carries.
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
        // setDescriptor takes no length, so this array must be at least as long as the descriptor;
        // 8 bytes cover each version configured above.
        uint8_t bytes[kLength];
        // The cast wraps at 256: a first byte of 250 gives 250 to 255, then 0 and 1.
        for (uint32_t i = 0; i < kLength; ++i) bytes[i] = static_cast<uint8_t>(first + i);
        d->setDescriptor(bytes);
        return d;
    }
    // The result of getDescriptor is ignored. The vector starts zeroed, so a CallerDescriptor,
    // which writes nothing, gives eight zeros.
    static std::vector<uint8_t> bytesOf(const tolm::IDescriptor& d) {
        std::vector<uint8_t> out(d.getDescriptorLength());
        d.getDescriptor(out.data());
        return out;
    }
    // Builds the bytes that filled stores for the same first value, with the same wrap; pass n = 4
    // for version 44.
    static std::vector<uint8_t> run(uint8_t first, uint32_t n = kLength) {
        std::vector<uint8_t> out(n);
        for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
        return out;
    }

    // Members are destroyed in reverse order, so the factory goes before this engine reference and
    // both go before the directory.
    TempDir dir;
    tolm::Ref<FakeEngine> engine;
    tolm::Ref<tolm_internal::DescriptorFactory> factory;
};

}  // namespace korvane_test
