/*
 * Creates descriptors, batches, extractors and matchers for a model version, for an engine that
 * may be gone by the time of a call. Where settings are needed, a method locks the engine, turns
 * version 0 into the default version, reads its options and hands over to the create function of
 * the class concerned. The default version is settled on first use and shared by later calls,
 * guarded by a mutex together with the mobile net choice. Model configurations are cached per
 * version under a separate reader-writer lock.
 */
#include "Descriptor/DescriptorFactory.h"

#include <tolm/Log.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "Descriptor/CNNDescriptor.h"
#include "Descriptor/CNNDescriptorBatch.h"
#include "Descriptor/CNNDescriptorExtractor.h"
#include "Descriptor/CNNDescriptorMatcher.h"
#include "Descriptor/CNNDescriptorTraits.h"
#include "Descriptor/WeakLock.h"

namespace tolm_internal {

using tolm::TOLMError;

namespace {
// Must stay above 43: it replaces versions up to 43 in resolveVersion and is not checked again
// there.
constexpr uint32_t kDefaultVersion = 44;
constexpr const char* kSection = "DescriptorFactory::Settings";
}  // namespace

// The engine, locked for one scope; empty (logged) when it is gone.
class DescriptorFactory::EngineLock {
public:
    explicit EngineLock(const Engine& engine) : engine_(engine), lock_(engine.object()) {
        if (!lock_) tolm::log::error("[DescriptorFactory] KorvaneSDK instance doesnt exist now");
    }
    explicit operator bool() const noexcept { return static_cast<bool>(lock_); }
    // Does not test the lock, so each user has to check the object as a bool first. What the
    // engine returns, such as its settings, is used while the lock is still in scope.
    const Engine* operator->() const noexcept { return &engine_; }

private:
    const Engine& engine_;
    WeakLock<tolm::IRefCounted> lock_;
};

DescriptorFactory::DescriptorFactory(const RuntimeContext& runtimeContext,
                                     std::unique_ptr<Engine> engine)
    : engine_(std::move(engine)), runtimeContext_(runtimeContext) {}

// Members go in reverse order: the cached configurations, the lock, the
// runtime context copy (possibly terminating the runtime), and last the weak
// unit on the engine.
DescriptorFactory::~DescriptorFactory() = default;

tolm::Ref<Config> DescriptorFactory::getDescriptorConfig(uint32_t version) {
    const auto key = static_cast<int32_t>(version);
    {
        // A hit needs only the shared lock, so threads asking for cached versions do not wait for
        // one another.
        std::shared_lock<std::shared_timed_mutex> shared(configLock_);
        auto it = configs_.find(key);
        if (it != configs_.end()) return it->second;
    }
    std::unique_lock<std::shared_timed_mutex> exclusive(configLock_);
    // The shared lock cannot be upgraded and was released first, so another thread may have loaded
    // this version in between. Without the second look the file would be read twice.
    auto it = configs_.find(key);
    if (it != configs_.end()) return it->second;

    // The exclusive lock stays held while the file is read. Callers for other versions wait too,
    // but each version is loaded by one thread at a time.
    EngineLock engine(*engine_);
    // Not remembered: the file may well exist; only the engine is missing.
    if (!engine) return nullptr;
    const std::string path =
        CNNDescriptorTraits::getConfigPath(engine->getDataDirectory(), key, false);
    tolm::Ref<Config> config = Config::create(path.c_str());
    if (!config) {
        tolm::log::error(
            "[DescriptorFactory::getDescriptorConfig] Failed to get descriptor config from %s.",
            path.c_str());
        // A failed load is stored as a null entry, so later calls get null from the cache without
        // trying the file again, even if it has appeared since. The counter limits how many such
        // entries unusual version numbers can create; beyond the limit each call tries the file
        // anew.
        if (failedConfigs_ >= kMaxFailedConfigs) return nullptr;
        ++failedConfigs_;
    }
    configs_.emplace(key, config);
    return config;
}

uint32_t DescriptorFactory::getDescriptorLength(uint32_t version) {
    tolm::Ref<Config> config = getDescriptorConfig(version);
    // 0 stands for both failures, a configuration that could not be had and one with an unusable
    // length, so callers must treat it as an error.
    if (!config) return 0;
    return CNNDescriptorTraits::readLength(*config, version);
}

uint32_t DescriptorFactory::resolveVersion(uint32_t version,
                                           const tolm::ISettingsProvider& settings) {
    // An explicit version is passed on unchecked, even an outdated one; the classes that use it
    // have to refuse it.
    if (version != 0) return version;
    // Once a choice is made this path takes no lock. The acquire pairs with the release store
    // below.
    uint32_t resolved = defaultVersion_.load(std::memory_order_acquire);
    if (resolved != 0) return resolved;
    std::lock_guard<std::mutex> lock(choiceMutex_);
    // Another thread may have chosen while this one waited. Relaxed order is enough, because the
    // mutex already orders the two.
    resolved = defaultVersion_.load(std::memory_order_relaxed);
    if (resolved != 0) return resolved;
    const int model = settings.getValue(kSection, "model").asInt(static_cast<int>(kDefaultVersion));
    resolved = static_cast<uint32_t>(model);
    // The test is unsigned: a model of 40 falls back to 44, while -1 becomes 4294967295 and is
    // kept.
    if (resolved <= 43) {
        tolm::log::warn(
            "[DescriptorFactory] Unknown, outdated or unsupported version %d of CNN model is "
            "specified; falling back to default (%d).",
            model, static_cast<int>(kDefaultVersion));
        resolved = kDefaultVersion;
    }
    // From here on the choice is fixed for this factory, and a later change of the setting has no
    // effect on it.
    defaultVersion_.store(resolved, std::memory_order_release);
    return resolved;
}

tolm::ResultValue<TOLMError, tolm::IDescriptorPtr> DescriptorFactory::createDescriptor(
    uint32_t version, const Buffer* buffer) {
    {
        // The lock covers only the reading of the settings and ends before the descriptor is
        // created. The engine and its settings are required here even for an explicit version,
        // unlike in createDescriptorBatch.
        EngineLock engine(*engine_);
        if (!engine) return TOLMError::ModuleNotInitialized;
        const tolm::ISettingsProvider* settings = engine->getSettingsProvider();
        if (!settings) {
            tolm::log::error("[DescriptorConfig] Failed to load SettingsProvider config.");
            return TOLMError::InvalidConfig;
        }
        version = resolveVersion(version, *settings);
    }
    tolm::log::debug("[DescriptorFactory] Creating CNN descriptor");
    tolm::IDescriptorPtr descriptor = CNNDescriptor::create(this, version, buffer);
    // A null descriptor tells nothing about the cause, so it is reported as Internal.
    if (!descriptor) return TOLMError::Internal;
    return {TOLMError::Ok, std::move(descriptor)};
}

tolm::ResultValue<TOLMError, tolm::IDescriptorPtr> DescriptorFactory::createDescriptor(
    tolm::IArchive* archive, uint32_t flags) {
    tolm::log::debug("[DescriptorFactory] Creating CNN descriptor");
    // No version is resolved and no engine is locked here; the result, with its own error code, is
    // passed on as it is.
    return CNNDescriptor::create(this, archive, flags, nullptr);
}

tolm::ResultValue<TOLMError, tolm::IDescriptorBatchPtr> DescriptorFactory::createDescriptorBatch(
    int32_t size, uint32_t version) {
    // Must come before the cast below, where a size of -1 would turn into 4294967295 slots.
    if (size < 1) {
        tolm::log::error("[DescriptorFactory] Creating a batch of size %d", size);
        return TOLMError::InvalidInput;
    }
    if (version == 0) {
        EngineLock engine(*engine_);
        if (!engine) return TOLMError::ModuleNotInitialized;
        const tolm::ISettingsProvider* settings = engine->getSettingsProvider();
        if (!settings) {
            tolm::log::error(
                "[DescriptorFactory::createDescriptorBatch] Failed to load SettingsProvider "
                "config.");
            return TOLMError::InvalidConfig;
        }
        version = resolveVersion(version, *settings);
    }
    tolm::log::debug("[DescriptorFactory] Creating descriptor batch of size=%i version=%i", size,
                     static_cast<int>(version));
    tolm::IDescriptorBatchPtr batch = CNNDescriptorBatch::create(
        this, static_cast<uint32_t>(size), static_cast<int32_t>(version));
    if (!batch) return TOLMError::Internal;
    return {TOLMError::Ok, std::move(batch)};
}

bool DescriptorFactory::resolveUseMobileNet(uint32_t version,
                                            const tolm::ISettingsProvider& settings) {
    // The same mutex guards the version choice and is not recursive, so resolveVersion has to
    // return before this is called, as it does in createExtractor.
    std::lock_guard<std::mutex> lock(choiceMutex_);
    // Versions above 101 do without mobile net whatever the setting says. For the others the
    // setting is read only while no choice is stored. Either way useMobileNet_ holds a value when
    // it is dereferenced at the end.
    if (version > 101) {
        useMobileNet_ = false;
    } else if (!useMobileNet_) {
        int value = settings.getValue(kSection, "useMobileNet").asInt(1);
        // One unsigned comparison catches both ends: 2 is too large, and -1 becomes 4294967295.
        // Only 0 and 1 pass; other values count as 1.
        if (static_cast<uint32_t>(value) > 1) {
            tolm::log::warn(
                "[DescriptorFactory] Unknown, outdated or unsupported value %d passed as option "
                "whether to use mobile net version or not; falling back to default (%d).",
                value, 1);
            value = 1;
        }
        useMobileNet_ = value != 0;
    }
    return *useMobileNet_;
}

tolm::ResultValue<TOLMError, tolm::IDescriptorExtractorPtr> DescriptorFactory::createExtractor(
    uint32_t version, const tolm::LaunchOptions* options) {
    EngineLock engine(*engine_);
    if (!engine) return TOLMError::ModuleNotInitialized;
    const tolm::ISettingsProvider* settings = engine->getSettingsProvider();
    if (!settings) {
        tolm::log::error(
            "[DescriptorFactory::createExtractor] Failed to load SettingsProvider config.");
        return TOLMError::InvalidConfig;
    }
    version = resolveVersion(version, *settings);
    const bool useMobileNet = resolveUseMobileNet(version, *settings);
    tolm::log::debug("[DescriptorFactory] Creating extractor");
    // Runs after the settings checks, so a call that fails on those does not start the runtime,
    // and before placement, which fills the device class and launch options.
    if (!runtimeContext_.init()) return TOLMError::Internal;
    nurlo::DeviceClass deviceClass = nurlo::DeviceClass::Invalid;
    nurlo::runtime::LaunchOptions launchOptions;
    runtimeContext_.placement(options, deviceClass, launchOptions);
    // Without options a GPU runtime asks for the 8-bit plans; the extractor
    // keeps them only where its configuration allows them.
    if (!options && deviceClass == nurlo::DeviceClass::GPU)
        deviceClass = nurlo::DeviceClass::GPU_INT8;
    // The data directory comes from the engine, which is why the lock is held until this call
    // returns.
    return CNNDescriptorExtractor::create(engine->getDataDirectory(), version, useMobileNet,
                                          deviceClass, launchOptions);
}

tolm::ResultValue<TOLMError, tolm::IDescriptorMatcherPtr> DescriptorFactory::createMatcher(
    uint32_t version) {
    EngineLock engine(*engine_);
    if (!engine) return TOLMError::ModuleNotInitialized;
    const tolm::ISettingsProvider* settings = engine->getSettingsProvider();
    if (!settings) {
        tolm::log::error(
            "[DescriptorFactory::createMatcher] Failed to load SettingsProvider config.");
        return TOLMError::InvalidConfig;
    }
    if (!engine->getRuntimeSettingsProvider()) {
        tolm::log::error("[DescriptorFactory::createMatcher] Failed to load Runtime config.");
        return TOLMError::InvalidConfig;
    }
    version = resolveVersion(version, *settings);
    const char* distance = settings->getValue(kSection, "distance").asString("L2");
    // The comparison is exact, so "l2" is refused. An empty text is let through and, not being
    // "L1", ends up as L2 below.
    if (std::strcmp(distance, "L1") != 0 && std::strcmp(distance, "L2") != 0 && *distance) {
        tolm::log::error("[DescriptorFactory] Failed to parse distance type: %s", distance);
        return TOLMError::Internal;
    }
    const char* cpuClassText =
        engine->getRuntimeSettingsProvider()->getValue("Runtime", "cpuClass").asString("cpu");
    CpuClass cpuClass = CC_CPU;
    // A missing setting reads as "cpu", but a text that cannot be parsed fails the call instead of
    // falling back to it.
    if (!parseCpuClass(cpuClassText, cpuClass)) {
        tolm::log::error("[DescriptorFactory] Failed to parse cpuClass type: %s", cpuClassText);
        return TOLMError::Internal;
    }
    // The matching library's similarity and distance square-root flags.
    const bool calcSimilarity = settings->getValue(kSection, "calcSimilarity").asBool(true);
    const bool calcDistanceSqrt = settings->getValue(kSection, "calcDistanceSqrt").asBool(true);
    tolm::log::debug("[DescriptorFactory] Creating matcher");
    const matcher::DistanceType distanceType =
        std::strcmp(distance, "L1") == 0 ? matcher::DistanceType::L1 : matcher::DistanceType::L2;
    // By now the version is no longer 0 and the distance is L1 or L2. An explicit version of 43 or
    // below is still possible and is refused in there as InvalidInput.
    return CNNDescriptorMatcher::create(engine->getDataDirectory(), version, distanceType, cpuClass,
                                        calcSimilarity, calcDistanceSqrt);
}

tolm::ResultValue<TOLMError, tolm::IIndexBuilderPtr> DescriptorFactory::createIndexBuilder(
    size_t, uint32_t) {
    EngineLock engine(*engine_);
    if (!engine) return TOLMError::ModuleNotInitialized;
    if (!engine->getSettingsProvider()) {
        tolm::log::error(
            "[DescriptorFactory::createIndexBuilder] Failed to load SettingsProvider config.");
        return TOLMError::InvalidConfig;
    }
    return TOLMError::Internal;
}

tolm::ResultValue<TOLMError, tolm::IDenseIndexPtr> DescriptorFactory::loadDenseIndex(const char*) {
    return TOLMError::Internal;
}

tolm::ResultValue<TOLMError, tolm::IDynamicIndexPtr> DescriptorFactory::loadDynamicIndex(
    const char*) {
    return TOLMError::Internal;
}

void DescriptorFactory::recycle(tolm::IDescriptor* descriptor) noexcept {
    // The cast is not checked at run time, so only a CNNDescriptor may be passed in; any other
    // implementation of the interface would be undefined behaviour. Null does nothing.
    delete static_cast<CNNDescriptor*>(descriptor);
}

void DescriptorFactory::recycle(tolm::IDescriptorBatch* batch) noexcept {
    // The same rule holds for batches: the object must be a CNNDescriptorBatch, and it must not be
    // used afterwards.
    delete static_cast<CNNDescriptorBatch*>(batch);
}

}  // namespace tolm_internal
