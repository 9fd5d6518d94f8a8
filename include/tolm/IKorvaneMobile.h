#pragma once

#include <tolm/IKorvane.h>

namespace tolm {

// Reduced engine for mobile callers: a fixed set of factories without launch
// options or sensor choice, the descriptor operations, the warper, and the
// settings and data-directory operations. Every call is forwarded to the
// wrapped full engine, whose results come back unchanged.
//
// createHeadPoseEstimator and createMedicalMaskEstimator first write a value
// into the engine's shared settings provider ("useEstimationByLandmarks" 0,
// "planName" "mask_clf_v3"); the value stays there. Thread safety: as the
// full engine's.
struct IKorvaneMobile : IRefCounted {
    virtual ResultValue<TOLMError, IDetectorPtr> createDetector() = 0;
    virtual ResultValue<TOLMError, IHeadPoseEstimatorPtr> createHeadPoseEstimator() = 0;
    virtual ResultValue<TOLMError, IAGSEstimatorPtr> createAGSEstimator() = 0;
    virtual ResultValue<TOLMError, IEyeEstimatorPtr> createEyeEstimator() = 0;
    virtual ResultValue<TOLMError, IMedicalMaskEstimatorPtr> createMedicalMaskEstimator() = 0;
    virtual ResultValue<TOLMError, IGlassesEstimatorPtr> createGlassesEstimator() = 0;
    virtual ResultValue<TOLMError, IQualityEstimatorPtr> createQualityEstimator() = 0;
    virtual ResultValue<TOLMError, IBestShotQualityEstimatorPtr>
    createBestShotQualityEstimator() = 0;
    virtual ResultValue<TOLMError, ILivenessOneShotRGBEstimatorPtr>
    createLivenessOneShotRGBEstimator() = 0;
    virtual ResultValue<TOLMError, IDescriptorPtr> createDescriptor(uint32_t version = 0) = 0;
    virtual ResultValue<TOLMError, IDescriptorPtr> createDescriptor(IArchive* archive,
                                                                    uint32_t flags) = 0;
    virtual ResultValue<TOLMError, IDescriptorBatchPtr> createDescriptorBatch(
        int32_t capacity, uint32_t version = 0) = 0;
    virtual ResultValue<TOLMError, IDescriptorExtractorPtr> createExtractor(
        uint32_t version = 0) = 0;
    virtual ResultValue<TOLMError, IDescriptorMatcherPtr> createMatcher(uint32_t version = 0) = 0;
    virtual ResultValue<TOLMError, IWarperPtr> createWarper() = 0;
    virtual KorvaneEdition getKorvaneEdition() const = 0;
    virtual void setDataDirectory(const char* path) = 0;
    virtual const char* getDataDirectory() const = 0;
    virtual void setSettingsProvider(ISettingsProvider* provider) = 0;
    virtual void setRuntimeSettingsProvider(ISettingsProvider* provider) = 0;
    virtual ISettingsProvider* getSettingsProvider() const = 0;
    virtual ISettingsProvider* getRuntimeSettingsProvider() const = 0;

    virtual ~IKorvaneMobile() = default;
};

using IKorvaneMobilePtr = Ref<IKorvaneMobile>;

// Calls createKorvane with the same paths; any code other than Ok comes back
// alone, with no engine (an unconfigured engine is not handed out).
TOLM_API ResultValue<TOLMError, IKorvaneMobilePtr> createKorvaneMobile(
    const char* dataPath = nullptr, const char* configPath = nullptr,
    const char* runtimeConfigPath = nullptr);

}  // namespace tolm
