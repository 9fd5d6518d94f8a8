/*
 * Checks the factory that makes descriptors, batches, extractors and matchers for a model version.
 * Version 0 stands for the model setting; a version's configuration file is loaded on first use
 * and the outcome is kept for later calls. Settings and the data directory come from the engine,
 * which the factory holds weakly, so some tests drop the engine and the factory and check what
 * still works. Several choices are made once per factory, which makes the order of calls within a
 * test matter, and the captured log shows whether a step ran again.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>

#include <thread>
#include <vector>

#include "Descriptor/CNNDescriptorTraits.h"
#include "DescriptorFixture.h"
#include "support/MemoryArchive.h"

namespace korvane_test {
namespace {

using tolm::TOLMError;
using Value = tolm::ISettingsProvider::Value;
using tolm_internal::CNNDescriptorTraits;
using tolm_internal::DescriptorFactory;

// The lowest supported version is 44, and the versions below it give an empty path instead of a
// file name. As an unsigned number -1 is 4294967295, which passes that check.
TEST(CNNDescriptorTraits, ConfigPathForSupportedVersionsOnly) {
    EXPECT_EQ(CNNDescriptorTraits::getConfigPath("/data", 46, false),
              "/data/cnndescriptor_46.conf");
    EXPECT_EQ(CNNDescriptorTraits::getConfigPath("/data", 44, true), "/data/cnndescriptor_44.conf");
    EXPECT_EQ(CNNDescriptorTraits::getConfigPath("/data", 43, false), "");
    EXPECT_EQ(CNNDescriptorTraits::getConfigPath("/data", 0, false), "");
    EXPECT_EQ(CNNDescriptorTraits::getConfigPath("/data", -1, false), "/data/cnndescriptor_-1.conf")
        << "compared as unsigned, printed as the signed version";
}

TEST_F(DescriptorFactoryTest, VersionZeroReadsTheModelSettingOnce) {
    setSetting("model", Value(40));
    LogCapture log;
    EXPECT_EQ(descriptor(0)->getModelVersion(), 44u);
    setSetting("model", Value(56));
    EXPECT_EQ(descriptor(0)->getModelVersion(), 44u) << "resolved once per factory";
    // Descriptor and batch creation share the resolved default, so the later setting of 56 reaches
    // neither, and the fallback is logged once for three calls.
    EXPECT_EQ(batch(1, 0)->getModelVersion(), 44u);
    EXPECT_EQ(log.count("[DescriptorFactory] Unknown, outdated or unsupported version 40 of CNN "
                        "model is specified; falling back to default (44)."),
              1u);
    EXPECT_EQ(descriptor(56)->getModelVersion(), 56u) << "a given version is used unchanged";
}

TEST_F(DescriptorFactoryTest, DefaultVersionFromSettings) {
    struct Case {
        const char* what;
        bool set;
        int model;
        uint32_t expected;
    };
    // A missing setting and 0 both end at 44. -1 becomes 0xFFFFFFFF, which passes the lower bound
    // like other large numbers; the log prints it as -1, hence the cast to int in the check.
    const Case cases[] = {
        {"missing", false, 0, 44},
        {"supported", true, 56, 56},
        {"0 is outdated", true, 0, 44},
        {"negative, huge as unsigned", true, -1, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        // Each case needs its own factory because the default is fixed at first use. engine2 must
        // stay in scope while f is used, since the factory does not keep it alive.
        auto engine2 = FakeEngine::create();
        engine2->dataDirectory = dir.path();
        engine2->settings = tolm_internal::Config::create();
        if (c.set)
            engine2->settings->setValue("DescriptorFactory::Settings", "model", Value(c.model));
        auto f = DescriptorFactory::create(tolm_internal::RuntimeContext{}, engine2.get());
        // Batch creation reports the resolved version in its debug line.
        LogCapture log;
        (void)f->createDescriptorBatch(1, 0);
        EXPECT_TRUE(log.contains("version=" + std::to_string(static_cast<int>(c.expected))))
            << c.what;
    }
}

TEST_F(DescriptorFactoryTest, SettingsProviderRequirements) {
    engine->settings = nullptr;
    LogCapture log;
    // Descriptor creation asks for the settings even with a given version, whereas batch creation
    // needs them to resolve version 0.
    EXPECT_EQ(factory->createDescriptor(46, nullptr).getError(), TOLMError::InvalidConfig);
    EXPECT_TRUE(log.contains("[DescriptorConfig] Failed to load SettingsProvider config."));
    EXPECT_EQ(factory->createDescriptorBatch(5, 0).getError(), TOLMError::InvalidConfig);
    EXPECT_TRUE(log.contains(
        "[DescriptorFactory::createDescriptorBatch] Failed to load SettingsProvider config."));
    EXPECT_EQ(factory->createDescriptorBatch(5, 46).getError(), TOLMError::Ok)
        << "a given version needs no settings";

    // A record built by hand: signature, version 46 and 8 bytes of 7, as long as that version's
    // descriptor.
    MemoryArchive archive(concat(words({0x7064, 46}), std::vector<uint8_t>(kLength, 7)));
    EXPECT_EQ(factory->createDescriptor(&archive, 0).getError(), TOLMError::Ok)
        << "the version comes from the record";
}

TEST_F(DescriptorFactoryTest, BatchSizeBelowOneIsRefused) {
    LogCapture log;
    // INT32_MIN is the edge of the range, where negating the size would overflow; the message must
    // still print it as given.
    for (int32_t size : {0, -1, INT32_MIN}) {
        EXPECT_EQ(factory->createDescriptorBatch(size, 46).getError(), TOLMError::InvalidInput);
        EXPECT_TRUE(
            log.contains("[DescriptorFactory] Creating a batch of size " + std::to_string(size)));
    }
}

// The first attempt logs two messages, one with the path and one from the creator. Later attempts
// for that version skip the file, so just the second message comes back, even after a valid file
// has been written.
TEST_F(DescriptorFactoryTest, MissingConfigurationIsLoggedOncePerVersion) {
    LogCapture log;
    EXPECT_EQ(factory->createDescriptor(99, nullptr).getError(), TOLMError::Internal);
    const std::string path = dir.file("cnndescriptor_99.conf");
    EXPECT_EQ(log.count("[DescriptorFactory::getDescriptorConfig] Failed to get descriptor config "
                        "from " +
                        path + "."),
              1u);
    EXPECT_EQ(log.count("[Descriptor] Cant load config for cnn version 99"), 1u);
    log.take();
    writeConfig(99, intParam("length", 8) + textParam("type", "face"));
    EXPECT_EQ(factory->createDescriptor(99, nullptr).getError(), TOLMError::Internal)
        << "a failed version stays failed for the factory";
    EXPECT_FALSE(log.contains("getDescriptorConfig"));
    EXPECT_TRUE(log.contains("[Descriptor] Cant load config for cnn version 99"));

    log.take();
    // The path for version 40 is empty, so the full stop follows directly after the word from in
    // the message.
    EXPECT_EQ(factory->createDescriptor(40, nullptr).getError(), TOLMError::Internal);
    EXPECT_TRUE(log.contains(
        "[DescriptorFactory::getDescriptorConfig] Failed to get descriptor config from ."))
        << "outdated versions have no file name";
}

TEST_F(DescriptorFactoryTest, FailedConfigurationsAreRememberedUpToABound) {
    const uint32_t first = 1000;
    // Ten more versions than the factory remembers as failed. The first pass tries them all; in
    // the second the remembered ones fail without this message and the other ten are tried, and
    // logged, again. The bound keeps a caller that asks for ever new versions from growing the
    // memory without end.
    const uint32_t total = DescriptorFactory::kMaxFailedConfigs + 10;
    LogCapture log;
    for (uint32_t v = first; v < first + total; ++v) EXPECT_FALSE(factory->getDescriptorConfig(v));
    log.take();
    for (uint32_t v = first; v < first + total; ++v) EXPECT_FALSE(factory->getDescriptorConfig(v));
    EXPECT_EQ(log.count("Failed to get descriptor config"), 10u)
        << "only failures beyond the bound are tried again";
    EXPECT_TRUE(factory->getDescriptorConfig(46)) << "good versions are still cached";
}

// Eight threads race through the default version, a good configuration and a missing one, and each
// of the three must be settled a single time.
TEST_F(DescriptorFactoryTest, ConcurrentFirstUseLoadsOneConfiguration) {
    constexpr int kThreads = 8;
    setSetting("model", Value(30));
    LogCapture log;
    // Each thread writes its own element and the main thread reads them after join, so no lock is
    // needed. The vector gets its full size first, since growing it would move the elements under
    // the threads.
    std::vector<tolm::ISettingsProvider*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto d = factory->createDescriptor(0, nullptr);
            EXPECT_EQ(d.getError(), TOLMError::Ok);
            // The raw pointer outlives the reference it came from. The factory's cache keeps the
            // configuration alive, and comparing addresses shows that the threads got the same
            // object.
            seen[i] = factory->getDescriptorConfig(44).get();
            EXPECT_EQ(factory->createDescriptor(99, nullptr).getError(), TOLMError::Internal);
        });
    for (auto& t : threads) t.join();
    for (auto* config : seen) EXPECT_EQ(config, seen[0]);
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(log.count("Failed to get descriptor config"), 1u) << "the missing file is tried once";
    EXPECT_EQ(log.count("falling back to default (44)"), 1u) << "the default is resolved once";
}

TEST_F(DescriptorFactoryTest, HoldsTheEngineWeaklyAndTheRuntimeContextStrongly) {
    // Taken while the factory still holds its copy, so that the count after the last release can
    // be checked to be one lower.
    const int32_t contexts = tolm_internal::RuntimeContext::instanceCount();
    // The weak count of a live object starts at 1, so 2 means one outside holder. The strong count
    // of 1 means that the factory does not keep the engine alive.
    EXPECT_EQ(engine->getWeakRefCount(), 2) << "one weak unit for the factory";
    EXPECT_EQ(engine->getRefCount(), 1);

    // A caller keeps the factory alive through a descriptor's parent.
    auto d = descriptor(46);
    // getParentObject hands out a strong reference that the caller must release, as done below.
    // The descriptor's own link to the factory is weak, so once factory is cleared this reference
    // alone keeps it alive.
    tolm::IRefCounted* parent = d->getParentObject();
    ASSERT_EQ(parent, static_cast<tolm::IRefCounted*>(factory.get()));
    factory = nullptr;
    engine = nullptr;

    auto* f = static_cast<DescriptorFactory*>(parent);
    LogCapture log;
    // Version 46 is cached by now, yet descriptor creation still asks the engine for its settings
    // and fails. A batch fails with version 0, which needs the model setting, but succeeds with 46
    // further down. Version 56 has not been used in this test, so it is not cached.
    EXPECT_EQ(f->createDescriptor(46, nullptr).getError(), TOLMError::ModuleNotInitialized);
    EXPECT_EQ(f->createDescriptorBatch(1, 0).getError(), TOLMError::ModuleNotInitialized);
    EXPECT_TRUE(log.contains("[DescriptorFactory] KorvaneSDK instance doesnt exist now"));
    EXPECT_TRUE(f->getDescriptorConfig(46)) << "cached configurations stay usable";
    EXPECT_EQ(f->createDescriptorBatch(1, 46).getError(), TOLMError::Ok);
    EXPECT_FALSE(f->getDescriptorConfig(56)) << "new ones need the data directory";
    EXPECT_EQ(tolm_internal::RuntimeContext::instanceCount(), contexts);
    // Gives up the last strong reference, which destroys the factory; after that the descriptor's
    // weak link yields null.
    parent->release();
    EXPECT_EQ(tolm_internal::RuntimeContext::instanceCount(), contexts - 1)
        << "the copy goes with the factory";
    EXPECT_EQ(d->getParentObject(), nullptr);
}

TEST_F(DescriptorFactoryTest, ObjectsOutliveTheirFactoryAndEngine) {
    auto b = batch(3);
    ASSERT_EQ(b->add(filled(0x10).get()), tolm::IDescriptorBatch::Error::Ok);
    auto d = filled(0x20);
    auto fast = b->getDescriptorFast(0).value;
    ASSERT_TRUE(fast);
    // One weak unit per descriptor, two per batch.
    EXPECT_EQ(factory->getWeakRefCount(), 1 + 1 + 2 + 1);
    d = nullptr;
    EXPECT_EQ(factory->getWeakRefCount(), 1 + 2 + 1) << "recycled through the live factory";
    d = filled(0x20);

    // Has to be saved before the factory is dropped, because filled creates its descriptor through
    // it.
    MemoryArchive record56;
    ASSERT_TRUE(filled(0x30, 56)->save(&record56, 0).isOk());
    factory = nullptr;
    engine = nullptr;

    LogCapture log;
    EXPECT_EQ(b->getParentObject(), nullptr);
    EXPECT_EQ(d->getParentObject(), nullptr);
    // Getting a descriptor out of a batch needs the factory, whereas fast, taken earlier, stays
    // readable below.
    EXPECT_EQ(b->getDescriptorSlow(0).getError(), TOLMError::ModuleNotInitialized);
    EXPECT_EQ(b->getDescriptorFast(0).getError(), TOLMError::ModuleNotInitialized);
    EXPECT_TRUE(log.contains(
        "[CNNDescriptorBatch] getDescriptorSlow: KorvaneSDK instance doesnt exist now"));
    EXPECT_TRUE(log.contains(
        "[CNNDescriptorBatch] getDescriptorFast: KorvaneSDK instance doesnt exist now"));

    // Everything that needs no configuration keeps working.
    EXPECT_EQ(bytesOf(*fast), run(0x10));
    EXPECT_EQ(b->add(d.get()), tolm::IDescriptorBatch::Error::Ok);
    MemoryArchive archive;
    EXPECT_TRUE(b->save(&archive, 0).isOk());
    // The factory would supply the length for version 56. Without it load refuses the record,
    // though both versions have 8 bytes here, and d keeps its version.
    EXPECT_EQ(d->load(&record56, 0), tolm::ISerializableObject::Error::Size)
        << "another version's length can no longer be confirmed";
    EXPECT_EQ(d->getModelVersion(), 46u);
}

TEST_F(DescriptorFactoryTest, SampleDataDirectoryConfigurations) {
    // KORVANE_SOURCE_DIR must be a string literal, since it is joined to the next one at compile
    // time. The directory has to change before the first configuration is loaded: a cached version
    // 46 would still have the fixture's length of 8, not 512.
    engine->dataDirectory = KORVANE_SOURCE_DIR "/data";
    struct Case {
        uint32_t version;
        uint32_t length;
    };
    for (const Case& c : {Case{44, 256}, Case{45, 256}, Case{46, 512}, Case{54, 512}, Case{56, 512},
                          Case{102, 512}}) {
        auto d = factory->createDescriptor(c.version, nullptr);
        ASSERT_EQ(d.getError(), TOLMError::Ok) << c.version;
        EXPECT_EQ(d.value->getDescriptorLength(), c.length) << c.version;
        EXPECT_EQ(d.value->getDescriptorType(), tolm::DescriptorType::Face) << c.version;
    }
}

// The order of the two calls matters: version 102 comes first and settles the choice, so the value
// 5 is not looked at when 46 follows. Both calls fail, yet the choice is kept, because it is made
// before the extractor loads its files. With 46 first the warning would appear, as the next test
// shows.
TEST_F(DescriptorFactoryTest, MobileNetworkChoiceAboveVersion101Persists) {
    // An out-of-range "useMobileNet" is only read, and warned about, while no
    // choice is remembered: after a version-102 extractor the choice is
    // "no mobile network" for every later version.
    setSetting("useMobileNet", Value(5));
    LogCapture log;
    // The fixture has no version-102 file, and its version-46 file no plan
    // name: the extractor's own codes once the factory's steps are done.
    EXPECT_EQ(factory->createExtractor(102, nullptr).getError(), TOLMError::ModelNotLoaded);
    EXPECT_EQ(factory->createExtractor(46, nullptr).getError(), TOLMError::InvalidConfig);
    EXPECT_FALSE(log.contains("passed as option whether to use mobile net"))
        << "the setting is not read after a version above 101";
    EXPECT_EQ(log.count("[DescriptorFactory] Creating extractor"), 2u);
}

TEST_F(DescriptorFactoryTest, ExtractorMatcherAndIndexChecks) {
    LogCapture log;
    // With settings present, these index calls answer Internal and give no object.
    EXPECT_EQ(factory->createIndexBuilder(10, 46).getError(), TOLMError::Internal);
    EXPECT_EQ(factory->loadDenseIndex("/x").getError(), TOLMError::Internal);
    EXPECT_EQ(factory->loadDynamicIndex(nullptr).getError(), TOLMError::Internal);
    EXPECT_FALSE(factory->createIndexBuilder(10, 46).value);

    // The fixture's version-46 file names no plan: the extractor refuses it.
    setSetting("useMobileNet", Value(5));
    EXPECT_EQ(factory->createExtractor(46, nullptr).getError(), TOLMError::InvalidConfig);
    // The choice survives the failed first call: 5 is replaced by 1, with one warning for two
    // calls.
    EXPECT_EQ(factory->createExtractor(46, nullptr).getError(), TOLMError::InvalidConfig);
    EXPECT_EQ(log.count("[DescriptorFactory] Unknown, outdated or unsupported value 5 passed as "
                        "option whether to use mobile net version or not; falling back to "
                        "default (1)."),
              1u)
        << "the choice is read once";
    EXPECT_TRUE(nurlo::runtime::initialized()) << "extractor creation starts the runtime";

    EXPECT_EQ(factory->createMatcher(46).getError(), TOLMError::InvalidConfig);
    EXPECT_TRUE(log.contains("[DescriptorFactory::createMatcher] Failed to load Runtime config."));
    // Empty runtime settings are enough, since the matchers below are created without a cpuClass.
    engine->runtimeSettings = tolm_internal::Config::create();
    struct Case {
        const char* distance;
        TOLMError expected;
    };
    // An empty distance is accepted, and names are case-sensitive: L2 passes, l2 does not. Three
    // of the four cases succeed, which is the number of creation messages expected below; the
    // refused one stops before that message.
    for (const Case& c :
         {Case{"L2", TOLMError::Ok}, Case{"", TOLMError::Ok}, Case{"L1", TOLMError::Ok},
          Case{"l2", TOLMError::Internal}}) {
        setSetting("distance", Value(c.distance));
        EXPECT_EQ(factory->createMatcher(46).getError(), c.expected) << c.distance;
    }
    EXPECT_TRUE(log.contains("[DescriptorFactory] Failed to parse distance type: l2"));
    EXPECT_EQ(log.count("[DescriptorFactory] Creating matcher"), 3u)
        << "logged once every setting has been read";
    // Goes back to a valid distance, so that the next failure comes from cpuClass.
    setSetting("distance", Value("L2"));
    engine->runtimeSettings->setValue("Runtime", "cpuClass", Value("quantum"));
    EXPECT_EQ(factory->createMatcher(46).getError(), TOLMError::Internal);
    EXPECT_TRUE(log.contains("[DescriptorFactory] Failed to parse cpuClass type: quantum"));

    // Comes last because the calls above need the settings. createIndexBuilder now gives
    // InvalidConfig instead of Internal, so it looks at the settings first.
    engine->settings = nullptr;
    log.take();
    EXPECT_EQ(factory->createIndexBuilder(10, 46).getError(), TOLMError::InvalidConfig);
    EXPECT_EQ(factory->createExtractor(46, nullptr).getError(), TOLMError::InvalidConfig);
    EXPECT_EQ(factory->createMatcher(46).getError(), TOLMError::InvalidConfig);
    for (const char* message :
         {"[DescriptorFactory::createIndexBuilder] Failed to load SettingsProvider config.",
          "[DescriptorFactory::createExtractor] Failed to load SettingsProvider config.",
          "[DescriptorFactory::createMatcher] Failed to load SettingsProvider config."})
        EXPECT_TRUE(log.contains(message)) << message;
}

}  // namespace
}  // namespace korvane_test
