#pragma once

#include <tolm/IDenseIndex.h>
#include <tolm/IDescriptor.h>
#include <tolm/IDescriptorBatch.h>
#include <tolm/IDescriptorExtractor.h>
#include <tolm/IDescriptorMatcher.h>
#include <tolm/IDynamicIndex.h>
#include <tolm/IIndexBuilder.h>
#include <tolm/ISettingsProvider.h>
#include <tolm/LaunchOptions.h>
#include <tolm/Result.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "Descriptor/Buffer.h"
#include "SDK/ExceptionHandler.h"
#include "SDK/RefCountedImpl.h"
#include "SDK/RuntimeContext.h"
#include "Settings/Config.h"

namespace tolm_internal {

// Creates the descriptor objects of one engine by model version: it resolves
// version 0 from "DescriptorFactory::Settings"/"model", reads and caches the
// per-version configuration files (the data directory + "/cnndescriptor_" +
// version + ".conf"), and takes descriptors and batches back when their last
// reference goes (recycle).
//
// The factory holds its engine weakly (one unit of the engine's weak count)
// and locks it for every settings or data-directory access; once the engine
// is gone those operations answer ModuleNotInitialized. It also keeps a copy
// of the engine's runtime context, so the inference runtime stays up while
// the factory lives.
//
// Thread safety: every operation may be called from several threads. The
// configuration cache is guarded by a reader/writer lock; the remembered
// default version and mobile-network choice by a mutex.
class DescriptorFactory final : public PublicObjectImpl<tolm::IRefCounted> {
public:
    // What the factory reads from its engine: the engine's reference-counted
    // object and its plain getters, called only while the engine is locked.
    // The adapter holds the factory's weak unit on the engine for its whole
    // life, so the unit goes back last, after the runtime context copy.
    class Engine {
    public:
        virtual ~Engine() = default;
        virtual tolm::IRefCounted* object() const noexcept = 0;
        virtual tolm::ISettingsProvider* getSettingsProvider() const = 0;
        virtual tolm::ISettingsProvider* getRuntimeSettingsProvider() const = 0;
        virtual const char* getDataDirectory() const = 0;
    };

    // At most this many versions whose configuration failed to load are
    // remembered; later failures are not cached (versions come from
    // untrusted archives).
    static constexpr size_t kMaxFailedConfigs = 64;

    // A new factory for `engine`, holding a copy of `runtimeContext` (one more
    // user of the inference runtime); null (logged) on failure. `EngineT` is
    // the engine class: an IRefCounted with getSettingsProvider,
    // getRuntimeSettingsProvider and getDataDirectory.
    template <typename EngineT>
    static tolm::Ref<DescriptorFactory> create(const RuntimeContext& runtimeContext,
                                               EngineT* engine) {
        try {
            return tolm::acquire(new DescriptorFactory(
                runtimeContext, std::make_unique<EngineOf<EngineT>>(engine)));
        } catch (...) {
            TOLM_HANDLE_CAUGHT_EXCEPTION();
            return nullptr;
        }
    }

    ~DescriptorFactory() override;

    // The configuration of `version`, or null when its file cannot be loaded
    // (logged once per version) or the engine is gone.
    tolm::Ref<Config> getDescriptorConfig(uint32_t version);
    // "descriptor"/"length" of `version`'s configuration; 0 when there is no
    // usable configuration.
    uint32_t getDescriptorLength(uint32_t version);

    // A descriptor of `version` (0: the configured default). With `buffer`
    // its bytes are the buffer's (a slot of a batch). InvalidConfig without a
    // settings provider, Internal when the version cannot make descriptors.
    tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorPtr> createDescriptor(uint32_t version,
                                                                              const Buffer* buffer);
    // A descriptor read from one record of `archive` (`flags` as for load);
    // the version comes from the record.
    tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorPtr> createDescriptor(
        tolm::IArchive* archive, uint32_t flags);
    // An empty batch of `size` slots of `version` (0: the configured default,
    // which needs the settings provider). InvalidInput for a size below 1.
    tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorBatchPtr> createDescriptorBatch(
        int32_t size, uint32_t version);

    // An extractor of `version` (0: the configured default) after the
    // settings checks and choices (settings provider, version,
    // "useMobileNet") and the start of the inference runtime (Internal when
    // it refuses). It runs where `options` say, or without them on the
    // runtime's device class, a GPU asking for the 8-bit plans; the code of
    // CNNDescriptorExtractor::create otherwise.
    tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorExtractorPtr> createExtractor(
        uint32_t version, const tolm::LaunchOptions* options);
    // A matcher of `version` (0: the configured default) built from both
    // settings providers ("distance", "calcSimilarity", "calcDistanceSqrt";
    // "Runtime"/"cpuClass") and the version's configuration file. InvalidConfig
    // without either provider; Internal for an unknown distance or CPU class;
    // otherwise the code of CNNDescriptorMatcher::create.
    tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorMatcherPtr> createMatcher(uint32_t version);
    // Index building and loading are not part of this library: InvalidConfig
    // without a settings provider, otherwise Internal; never an object.
    tolm::ResultValue<tolm::TOLMError, tolm::IIndexBuilderPtr> createIndexBuilder(size_t capacity,
                                                                                  uint32_t version);
    // Always Internal and no object.
    tolm::ResultValue<tolm::TOLMError, tolm::IDenseIndexPtr> loadDenseIndex(const char* path);
    tolm::ResultValue<tolm::TOLMError, tolm::IDynamicIndexPtr> loadDynamicIndex(const char* path);

    // Destroy an object whose last reference went and free its block.
    void recycle(tolm::IDescriptor* descriptor) noexcept;
    void recycle(tolm::IDescriptorBatch* batch) noexcept;

private:
    template <typename EngineT>
    class EngineOf final : public Engine {
    public:
        explicit EngineOf(EngineT* engine) noexcept : engine_(engine) {
            if (engine_) engine_->retainWeak();
        }
        ~EngineOf() override {
            if (engine_) engine_->releaseWeak();
        }
        EngineOf(const EngineOf&) = delete;
        EngineOf& operator=(const EngineOf&) = delete;
        tolm::IRefCounted* object() const noexcept override { return engine_; }
        tolm::ISettingsProvider* getSettingsProvider() const override {
            return engine_->getSettingsProvider();
        }
        tolm::ISettingsProvider* getRuntimeSettingsProvider() const override {
            return engine_->getRuntimeSettingsProvider();
        }
        const char* getDataDirectory() const override { return engine_->getDataDirectory(); }

    private:
        EngineT* engine_;
    };

    class EngineLock;

    DescriptorFactory(const RuntimeContext& runtimeContext, std::unique_ptr<Engine> engine);

    // `version`, or for 0 the default version, read once from the settings.
    uint32_t resolveVersion(uint32_t version, const tolm::ISettingsProvider& settings);
    // Whether extractors of `version` use the mobile network. Above 101
    // never, and that is remembered for later versions too; otherwise the
    // remembered choice, or "useMobileNet" read once.
    bool resolveUseMobileNet(uint32_t version, const tolm::ISettingsProvider& settings);

    std::unique_ptr<Engine> engine_;
    // The engine's runtime context as it was when the factory was made.
    RuntimeContext runtimeContext_;
    std::shared_timed_mutex configLock_;
    std::mutex choiceMutex_;
    std::atomic<uint32_t> defaultVersion_{0};
    std::optional<bool> useMobileNet_;
    std::map<int32_t, tolm::Ref<Config>> configs_;
    size_t failedConfigs_ = 0;
};

}  // namespace tolm_internal
