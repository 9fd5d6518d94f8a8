#pragma once

#include <tolm/IAGSEstimator.h>
#include <tolm/IAsyncContext.h>
#include <tolm/IAttributeEstimator.h>
#include <tolm/IBackgroundEstimator.h>
#include <tolm/IBestShotQualityEstimator.h>
#include <tolm/IBlackWhiteEstimator.h>
#include <tolm/IChildEstimator.h>
#include <tolm/ICredibilityCheckEstimator.h>
#include <tolm/DetectorTypes.h>
#include <tolm/IDenseIndex.h>
#include <tolm/IDescriptor.h>
#include <tolm/IDescriptorBatch.h>
#include <tolm/IDescriptorExtractor.h>
#include <tolm/IDescriptorMatcher.h>
#include <tolm/IDetector.h>
#include <tolm/IDynamicIndex.h>
#include <tolm/IEmotionsEstimator.h>
#include <tolm/IEyeBrowEstimator.h>
#include <tolm/IEyeEstimator.h>
#include <tolm/IFacialHairEstimator.h>
#include <tolm/IFishEyeEstimator.h>
#include <tolm/IGazeEstimator.h>
#include <tolm/IGlassesEstimator.h>
#include <tolm/IHeadAndShouldersLivenessEstimator.h>
#include <tolm/IHeadPoseEstimator.h>
#include <tolm/IHeadWearEstimator.h>
#include <tolm/IHumanAttributeEstimator.h>
#include <tolm/IHumanDetector.h>
#include <tolm/IHumanWarper.h>
#include <tolm/IIndexBuilder.h>
#include <tolm/ILivenessDepthEstimator.h>
#include <tolm/ILivenessFPREstimator.h>
#include <tolm/ILivenessFlowEstimator.h>
#include <tolm/ILivenessFlyingFacesEstimator.h>
#include <tolm/ILivenessIREstimator.h>
#include <tolm/ILivenessOneShotRGBEstimator.h>
#include <tolm/ILivenessRGBMEstimator.h>
#include <tolm/IMedicalMaskEstimator.h>
#include <tolm/IMouthEstimator.h>
#include <tolm/INaturalLightEstimator.h>
#include <tolm/IOrientationEstimator.h>
#include <tolm/IOverlapEstimator.h>
#include <tolm/IPPEEstimator.h>
#include <tolm/IPortraitStyleEstimator.h>
#include <tolm/IQualityEstimator.h>
#include <tolm/IRedEyeEstimator.h>
#include <tolm/ISettingsProvider.h>
#include <tolm/IWarper.h>
#include <tolm/LaunchOptions.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstddef>
#include <cstdint>

namespace tolm {

// What getKorvaneEdition reports.
enum class KorvaneEdition : uint32_t {
    FrontEdition = 0,  // no descriptor support
    CompleteEdition = 1,
};

// The engine: a factory for every component, the descriptor operations and
// the settings providers and data directory they are configured from.
//
// Ownership: factories return new objects owned by the caller's Ref. The
// engine keeps strong references to both settings providers.
// Thread safety: factory and descriptor operations may run concurrently with
// each other; the setters must not run concurrently with anything else on the
// same engine. Every factory result is the component's own result, or the
// factory's failure code with no object.
struct IKorvane : IRefCounted {
    using Options = const LaunchOptions*;

    virtual ResultValue<TOLMError, IDetectorPtr> createDetector(ObjectDetectorClassType type,
                                                                SensorType sensor,
                                                                Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IOrientationEstimatorPtr> createOrientationEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IHumanDetectorPtr> createHumanDetector(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IHeadPoseEstimatorPtr> createHeadPoseEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IOverlapEstimatorPtr> createOverlapEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IChildEstimatorPtr> createChildEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IAGSEstimatorPtr> createAGSEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IHeadAndShouldersLivenessEstimatorPtr>
    createHeadAndShouldersLivenessEstimator(Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IAttributeEstimatorPtr> createAttributeEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IHumanAttributeEstimatorPtr> createHumanAttributeEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IQualityEstimatorPtr> createQualityEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IBlackWhiteEstimatorPtr> createBlackWhiteEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, ILivenessDepthEstimatorPtr> createDepthEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, ILivenessIREstimatorPtr> createIREstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, ILivenessOneShotRGBEstimatorPtr>
    createLivenessOneShotRGBEstimator(Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IMouthEstimatorPtr> createMouthEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IMedicalMaskEstimatorPtr> createMedicalMaskEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, ILivenessFlyingFacesEstimatorPtr>
    createLivenessFlyingFacesEstimator(Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, ILivenessFPREstimatorPtr> createLivenessFPREstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, ILivenessFlowEstimatorPtr> createFaceFlowEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, ILivenessRGBMEstimatorPtr> createLivenessRGBMEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IEyeEstimatorPtr> createEyeEstimator(
        SensorType sensor, Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IEmotionsEstimatorPtr> createEmotionsEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IGazeEstimatorPtr> createGazeEstimator(
        SensorType sensor, Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IGlassesEstimatorPtr> createGlassesEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IBestShotQualityEstimatorPtr> createBestShotQualityEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, ICredibilityCheckEstimatorPtr> createCredibilityCheckEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IHeadWearEstimatorPtr> createHeadWearEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IFacialHairEstimatorPtr> createFacialHairEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IFishEyeEstimatorPtr> createFishEyeEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, INaturalLightEstimatorPtr> createNaturalLightEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IPPEEstimatorPtr> createPPEEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IPortraitStyleEstimatorPtr> createPortraitStyleEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IBackgroundEstimatorPtr> createBackgroundEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IRedEyeEstimatorPtr> createRedEyeEstimator(
        Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IEyeBrowEstimatorPtr> createEyeBrowEstimator(
        Options options = nullptr) = 0;

    // Descriptor operations (full engine only; the front edition answers
    // Unsupported, or Internal for the index loaders). `flags` are the
    // serialisation flags of the archived record.
    virtual ResultValue<TOLMError, IDescriptorPtr> createDescriptor(uint32_t version = 0) = 0;
    virtual ResultValue<TOLMError, IDescriptorPtr> createDescriptor(IArchive* archive,
                                                                    uint32_t flags) = 0;
    virtual ResultValue<TOLMError, IDescriptorBatchPtr> createDescriptorBatch(
        int32_t capacity, uint32_t version = 0) = 0;
    virtual ResultValue<TOLMError, IDescriptorExtractorPtr> createExtractor(
        uint32_t version = 0, Options options = nullptr) = 0;
    virtual ResultValue<TOLMError, IDescriptorMatcherPtr> createMatcher(uint32_t version = 0) = 0;
    virtual ResultValue<TOLMError, IIndexBuilderPtr> createIndexBuilder(size_t capacity,
                                                                        uint32_t version = 0) = 0;
    virtual ResultValue<TOLMError, IDenseIndexPtr> loadDenseIndex(const char* path) = 0;
    virtual ResultValue<TOLMError, IDynamicIndexPtr> loadDynamicIndex(const char* path) = 0;

    virtual ResultValue<TOLMError, IWarperPtr> createWarper() = 0;
    virtual ResultValue<TOLMError, IHumanWarperPtr> createHumanWarper() = 0;
    // A caller-owned thread pool; the library never submits work to it.
    virtual ResultValue<TOLMError, IAsyncContextPtr> createAsyncContext(int8_t threadCount) = 0;

    virtual KorvaneEdition getKorvaneEdition() const = 0;

    // The data directory is copied; a null text gives an empty directory.
    virtual void setDataDirectory(const char* path) = 0;
    // Valid until the next setDataDirectory or the engine's destruction.
    virtual const char* getDataDirectory() const = 0;
    // Stores the provider (a strong reference) and sets the log filter from
    // "system"/"verboseLogging"; a null provider clears the stored one.
    virtual void setSettingsProvider(ISettingsProvider* provider) = 0;
    // Stores the provider and loads the "Runtime" section from it; a null
    // provider clears the stored one.
    virtual void setRuntimeSettingsProvider(ISettingsProvider* provider) = 0;
    // The stored providers, possibly null, without an added reference.
    virtual ISettingsProvider* getSettingsProvider() const = 0;
    virtual ISettingsProvider* getRuntimeSettingsProvider() const = 0;

    virtual ~IKorvane() = default;
};

using IKorvanePtr = Ref<IKorvane>;

// Version record: major in byte 0, minor in byte 1, patch above them.
struct Version {
    uint8_t major;
    uint8_t minor;
    uint16_t patch;
};

// Builds the full engine and configures it from the two settings files. A
// null data path means "/opt/quellant/data"; a null configuration path the
// data path + "/korvane.conf"; a null runtime path the data path +
// "/runtime.conf". A settings file that cannot be loaded gives InvalidConfig
// together with an unconfigured engine.
TOLM_API ResultValue<TOLMError, IKorvanePtr> createKorvane(const char* dataPath = nullptr,
                                                           const char* configPath = nullptr,
                                                           const char* runtimeConfigPath = nullptr);

TOLM_API Version getVersion();
// "major.minor.patch".
TOLM_API const char* getVersionString();
// The source revision: 40 lowercase hexadecimal digits.
TOLM_API const char* getVersionHash();
TOLM_API const char* getBuildInfo();

}  // namespace tolm
