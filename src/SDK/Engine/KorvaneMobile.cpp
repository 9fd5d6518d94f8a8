/*
 * Offers a reduced engine interface by wrapping a full engine and forwarding each call to it.
 * Creation builds the engine first and wraps it only on success; after that the facade keeps no
 * state but its engine reference. Arguments that the reduced interface leaves out, such as the
 * sensor type, are fixed here. Two factories, for head pose and medical mask, also write a setting
 * into the engine's provider before they forward, so they need a provider to be present.
 */
#include <tolm/IKorvaneMobile.h>
#include <tolm/Log.h>

#include <type_traits>

#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

using tolm::TOLMError;

// Facade over a full engine; holds one strong reference to it.
class KorvaneMobile final : public PublicObjectImpl<tolm::IKorvaneMobile> {
public:
    template <typename I>
    using RV = tolm::ResultValue<TOLMError, tolm::Ref<I>>;

    static tolm::ResultValue<TOLMError, tolm::IKorvaneMobilePtr> create(
        const char* dataPath, const char* configPath, const char* runtimeConfigPath) {
        auto engine = tolm::createKorvane(dataPath, configPath, runtimeConfigPath);
        // The engine's error goes to the caller unchanged, and no facade is allocated. The methods
        // use engine_ without a check, so this return must stay ahead of the construction.
        if (engine.isError()) return engine.getError();
        return {TOLMError::Ok,
                tolm::acquire<tolm::IKorvaneMobile>(new KorvaneMobile(engine.value))};
    }

    RV<tolm::IDetector> createDetector() override {
        // The detector class and the visible-light sensor are fixed, since the reduced interface
        // has no parameters for them.
        return engine_->createDetector(tolm::ObjectDetectorClassType::FACE_DET_DEFAULT,
                                       tolm::SensorType::Visible, nullptr);
    }
    RV<tolm::IHeadPoseEstimator> createHeadPoseEstimator() override {
        tolm::ISettingsProvider* settings = getSettingsProvider();
        if (!settings) return missingProvider();
        // Written before the engine's factory is called, so that the new value is in place if the
        // factory reads it. The write goes to the provider the engine hands out and is not undone
        // afterwards: 0 replaces whatever the caller had set under this key, and other users of
        // that provider see it too.
        settings->setValue("HeadPoseEstimator::Settings", "useEstimationByLandmarks",
                           tolm::ISettingsProvider::Value(0));
        return engine_->createHeadPoseEstimator(nullptr);
    }
    RV<tolm::IAGSEstimator> createAGSEstimator() override {
        return engine_->createAGSEstimator(nullptr);
    }
    RV<tolm::IEyeEstimator> createEyeEstimator() override {
        return engine_->createEyeEstimator(tolm::SensorType::Visible, nullptr);
    }
    RV<tolm::IMedicalMaskEstimator> createMedicalMaskEstimator() override {
        tolm::ISettingsProvider* settings = getSettingsProvider();
        if (!settings) return missingProvider();
        // Same order and same lasting effect as in createHeadPoseEstimator: a plan name the caller
        // set earlier is overwritten on each call.
        settings->setValue("MedicalMaskEstimator::Settings", "planName",
                           tolm::ISettingsProvider::Value("mask_clf_v3"));
        return engine_->createMedicalMaskEstimator(nullptr);
    }
    RV<tolm::IGlassesEstimator> createGlassesEstimator() override {
        return engine_->createGlassesEstimator(nullptr);
    }
    RV<tolm::IQualityEstimator> createQualityEstimator() override {
        return engine_->createQualityEstimator(nullptr);
    }
    RV<tolm::IBestShotQualityEstimator> createBestShotQualityEstimator() override {
        return engine_->createBestShotQualityEstimator(nullptr);
    }
    RV<tolm::ILivenessOneShotRGBEstimator> createLivenessOneShotRGBEstimator() override {
        return engine_->createLivenessOneShotRGBEstimator(nullptr);
    }
    RV<tolm::IDescriptor> createDescriptor(uint32_t version) override {
        return engine_->createDescriptor(version);
    }
    RV<tolm::IDescriptor> createDescriptor(tolm::IArchive* archive, uint32_t flags) override {
        return engine_->createDescriptor(archive, flags);
    }
    RV<tolm::IDescriptorBatch> createDescriptorBatch(int32_t capacity, uint32_t version) override {
        return engine_->createDescriptorBatch(capacity, version);
    }
    RV<tolm::IDescriptorExtractor> createExtractor(uint32_t version) override {
        return engine_->createExtractor(version, nullptr);
    }
    RV<tolm::IDescriptorMatcher> createMatcher(uint32_t version) override {
        return engine_->createMatcher(version);
    }
    RV<tolm::IWarper> createWarper() override { return engine_->createWarper(); }
    tolm::KorvaneEdition getKorvaneEdition() const override { return engine_->getKorvaneEdition(); }
    void setDataDirectory(const char* path) override { engine_->setDataDirectory(path); }
    const char* getDataDirectory() const override { return engine_->getDataDirectory(); }
    // Nothing is cached in the facade, so a provider change in the engine takes effect at the next
    // getSettingsProvider call, including those made by the two factories that write settings.
    void setSettingsProvider(tolm::ISettingsProvider* provider) override {
        engine_->setSettingsProvider(provider);
    }
    void setRuntimeSettingsProvider(tolm::ISettingsProvider* provider) override {
        engine_->setRuntimeSettingsProvider(provider);
    }
    tolm::ISettingsProvider* getSettingsProvider() const override {
        return engine_->getSettingsProvider();
    }
    tolm::ISettingsProvider* getRuntimeSettingsProvider() const override {
        return engine_->getRuntimeSettingsProvider();
    }

private:
    // The parameter is already a counted reference of its own, copied from the result in create;
    // moving it into the member avoids counting it up once more.
    explicit KorvaneMobile(tolm::IKorvanePtr engine) : engine_(std::move(engine)) {}

    // Returns the bare error code, which converts to the result type of whichever factory calls
    // it, so one helper serves them all.
    static TOLMError missingProvider() {
        tolm::log::error("[KorvaneMobile] Failed to find settings provider");
        return TOLMError::InvalidConfig;
    }

    tolm::IKorvanePtr engine_;
};

// The trait tests construction from outside the class, where the private constructor cannot be
// reached. Making that constructor public could therefore stop the build here, while create, being
// a member, may still call it.
static_assert(!std::is_constructible_v<KorvaneMobile, tolm::IKorvanePtr>,
              "reference-counted: made only by create, never on the stack");

}  // namespace tolm_internal

namespace tolm {

ResultValue<TOLMError, IKorvaneMobilePtr> createKorvaneMobile(const char* dataPath,
                                                              const char* configPath,
                                                              const char* runtimeConfigPath) {
    // Logged before the attempt, so the line appears even when creation fails.
    log::debug("[createKorvaneMobile] KorvaneMobile creation.");
    return tolm_internal::KorvaneMobile::create(dataPath, configPath, runtimeConfigPath);
}

}  // namespace tolm
