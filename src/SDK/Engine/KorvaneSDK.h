#pragma once

#include <tolm/IKorvane.h>

#include <mutex>
#include <string>

#include "SDK/RefCountedImpl.h"
#include "SDK/RuntimeContext.h"

namespace tolm_internal {

class DescriptorFactory;

// The engine without descriptor support: factories, settings providers and
// data directory. Fields in order: runtime context, data directory, settings
// provider, runtime settings provider.
class KorvaneSDKFrontend : public PublicObjectImpl<tolm::IKorvane> {
public:
    using Options = tolm::IKorvane::Options;
    template <typename I>
    using RV = tolm::ResultValue<tolm::TOLMError, tolm::Ref<I>>;

    // A new engine without descriptor support, or null (logged) when its
    // construction throws.
    static tolm::Ref<KorvaneSDKFrontend> create();

    ~KorvaneSDKFrontend() override;

    RV<tolm::IDetector> createDetector(tolm::ObjectDetectorClassType type, tolm::SensorType sensor,
                                       Options options) override;
#define KORVANE_DECLARE_FACTORY(Interface, name) RV<tolm::Interface> name(Options options) override;
#include "SDK/Engine/EstimatorFactories.inc"
#undef KORVANE_DECLARE_FACTORY
    RV<tolm::IEyeEstimator> createEyeEstimator(tolm::SensorType sensor, Options options) override;
    RV<tolm::IGazeEstimator> createGazeEstimator(tolm::SensorType sensor, Options options) override;

    RV<tolm::IDescriptor> createDescriptor(uint32_t version) override;
    RV<tolm::IDescriptor> createDescriptor(tolm::IArchive* archive, uint32_t flags) override;
    RV<tolm::IDescriptorBatch> createDescriptorBatch(int32_t capacity, uint32_t version) override;
    RV<tolm::IDescriptorExtractor> createExtractor(uint32_t version, Options options) override;
    RV<tolm::IDescriptorMatcher> createMatcher(uint32_t version) override;
    RV<tolm::IIndexBuilder> createIndexBuilder(size_t capacity, uint32_t version) override;
    RV<tolm::IDenseIndex> loadDenseIndex(const char* path) override;
    RV<tolm::IDynamicIndex> loadDynamicIndex(const char* path) override;

    RV<tolm::IWarper> createWarper() override;
    RV<tolm::IHumanWarper> createHumanWarper() override;
    RV<tolm::IAsyncContext> createAsyncContext(int8_t threadCount) override;

    tolm::KorvaneEdition getKorvaneEdition() const override;

    void setDataDirectory(const char* path) override;
    const char* getDataDirectory() const override;
    void setSettingsProvider(tolm::ISettingsProvider* provider) override;
    void setRuntimeSettingsProvider(tolm::ISettingsProvider* provider) override;
    tolm::ISettingsProvider* getSettingsProvider() const override;
    tolm::ISettingsProvider* getRuntimeSettingsProvider() const override;

    RuntimeContext& runtimeContext() { return runtimeContext_; }
    const RuntimeContext& runtimeContext() const { return runtimeContext_; }

protected:
    KorvaneSDKFrontend();

    RuntimeContext runtimeContext_;
    std::string dataDirectory_;
    tolm::Ref<tolm::ISettingsProvider> settings_;
    tolm::Ref<tolm::ISettingsProvider> runtimeSettings_;
};

// The full engine: adds the descriptor factory, made once on first use.
class KorvaneSDKFull final : public KorvaneSDKFrontend {
public:
    // A new engine, or null (logged) when its construction throws.
    static tolm::Ref<KorvaneSDKFull> create();

    ~KorvaneSDKFull() override;

    RV<tolm::IDescriptor> createDescriptor(uint32_t version) override;
    RV<tolm::IDescriptor> createDescriptor(tolm::IArchive* archive, uint32_t flags) override;
    RV<tolm::IDescriptorBatch> createDescriptorBatch(int32_t capacity, uint32_t version) override;
    RV<tolm::IDescriptorExtractor> createExtractor(uint32_t version, Options options) override;
    RV<tolm::IDescriptorMatcher> createMatcher(uint32_t version) override;
    RV<tolm::IIndexBuilder> createIndexBuilder(size_t capacity, uint32_t version) override;
    RV<tolm::IDenseIndex> loadDenseIndex(const char* path) override;
    RV<tolm::IDynamicIndex> loadDynamicIndex(const char* path) override;

    tolm::KorvaneEdition getKorvaneEdition() const override;

    // The descriptor factory, made under the once-flag by the first caller;
    // null for good when that creation failed.
    DescriptorFactory* getDescriptorFactory();

private:
    KorvaneSDKFull();

    tolm::Ref<DescriptorFactory> descriptorFactory_;
    std::once_flag descriptorFactoryOnce_;
};

}  // namespace tolm_internal
