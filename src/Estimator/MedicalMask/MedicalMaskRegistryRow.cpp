/*
 * Adapts the medical mask estimator to the registry, which handles records as plain float vectors.
 * One class template covers both forms: the record type decides the vector layout and the flag
 * decides whether detections are passed on. Creation fixes the plan name in fresh settings, makes
 * the estimator and wraps it. The synchronous calls go through the public interface, while the
 * asynchronous one uses the concrete class. Once the wrapper is released, it can no longer run or
 * validate anything.
 */
#include "Estimator/MedicalMask/MedicalMaskRegistryRow.h"

#include <utility>
#include <vector>

#include "Settings/Config.h"

namespace tolm_internal {
namespace {

using tolm::MedicalMaskEstimation;
using tolm::MedicalMaskEstimationExtended;

// The position in the vector is the only label a value has, so the order here must stay the same
// for results and for the sentinel, which both come from this function.
std::vector<float> values(const MedicalMaskEstimation& o) {
    std::vector<float> v{static_cast<float>(o.result), static_cast<float>(o.subType), o.mask,
                         o.noMask, o.occludedFace};
    // The scores go last, so the five leading positions do not depend on the array's length.
    v.insert(v.end(), std::begin(o.normalizedScores), std::end(o.normalizedScores));
    return v;
}

// The layout differs from the basic one: position 1 is `mask` here but the sub-type there, so
// vectors of the two forms cannot be compared.
std::vector<float> values(const MedicalMaskEstimationExtended& o) {
    return {static_cast<float>(o.result), o.mask, o.noMask, o.maskNotInPlace, o.occludedFace};
}

// The warp form with `Record`s, or the detection form.
template <typename Record, bool kDetections>
class RegisteredMedicalMask final : public RegisteredEstimator {
public:
    explicit RegisteredMedicalMask(tolm::Ref<MedicalMaskEstimator> estimator)
        : estimator_(std::move(estimator)) {}

    tolm::TOLMError single(const tolm::Image& image, const tolm::Detection& detection,
                           std::vector<float>& record) const override {
        // Starting from the preset lets a caller see what the estimator wrote: a field left alone
        // still has the value that sentinel() reports. The record is flattened after an error too.
        Record out = registry::presetRecord<Record>();
        tolm::TOLMError error;
        if constexpr (kDetections)
            error = interface().estimate(image, detection, out).getError();
        else
            error = interface().estimate(image, out).getError();
        record = values(out);
        return error;
    }
    tolm::TOLMError batch(tolm::Span<const tolm::Image> images,
                          tolm::Span<const tolm::Detection> detections, uint32_t outputs,
                          Records& records) const override {
        // The length comes from `outputs`, not from the number of images, so a caller can present
        // spans of unequal size, such as 2 images with 3 outputs.
        std::vector<Record> out(outputs, registry::presetRecord<Record>());
        tolm::TOLMError error;
        if constexpr (kDetections)
            error = interface().estimate(images, detections, tolm::Span<Record>(out)).getError();
        else
            error = interface().estimate(images, tolm::Span<Record>(out)).getError();
        // Whatever the caller had in `records` is replaced, so it ends with exactly `outputs`
        // entries, even on an error.
        records.clear();
        for (const Record& o : out) records.push_back(values(o));
        return error;
    }
    tolm::TOLMError validate(tolm::Span<const tolm::Image> images,
                             tolm::Span<const tolm::Detection> detections,
                             Errors errors) const override {
        if constexpr (kDetections)
            return interface().validate(images, detections, errors).getError();
        else
            return interface().validate(images, errors).getError();
    }
    orix::future<tolm::TOLMError> async(tolm::Span<const tolm::Image> images,
                                        tolm::Span<const tolm::Detection> detections,
                                        std::shared_ptr<Records> records) const override {
        // The copied shared pointer keeps the list alive until the continuation has run. Entries
        // are appended without clearing, so the list should start empty, and it is complete only
        // when the returned future is ready.
        auto collect = [records](MedicalMaskEstimator::Records<Record>&& result) {
            // On an error the list stays as it was and only the code is returned.
            if (result.isOk())
                for (const Record& o : result.value) records->push_back(values(o));
            return result.getError();
        };
        if constexpr (kDetections)
            return estimator_->commonEstimateAsync<Record>(images, detections).then(collect);
        else
            return estimator_->commonEstimateAsync<Record>(images).then(collect);
    }
    std::vector<float> sentinel() const override {
        return values(registry::presetRecord<Record>());
    }
    // This leaves `estimator_` null, and the estimating and validating calls dereference it, so
    // none of them may follow.
    void release() override { estimator_.reset(); }

private:
    const tolm::IMedicalMaskEstimator& interface() const { return *estimator_; }

    tolm::Ref<MedicalMaskEstimator> estimator_;
};

template <typename Record, bool kDetections>
RegisteredResult createRegistered(const char* dataPath, nurlo::DeviceClass deviceClass,
                                  const nurlo::runtime::LaunchOptions& launchOptions) {
    tolm::Ref<Config> settings = Config::create();
    // The plan name has to be set before create() receives the settings, as it selects the first
    // generation.
    settings->setValue("MedicalMaskEstimator::Settings", "planName",
                       tolm::ISettingsProvider::Value("mask_clf_v1"));
    auto made = MedicalMaskEstimator::create(settings.get(), dataPath, deviceClass, launchOptions);
    if (made.isError()) return made.getError();
    // async() needs a method of the concrete class, hence the cast down. It is not checked at run
    // time and relies on create() returning exactly this class.
    tolm::Ref<MedicalMaskEstimator> estimator(static_cast<MedicalMaskEstimator*>(made.value.get()));
    return {tolm::TOLMError::Ok,
            std::make_unique<RegisteredMedicalMask<Record, kDetections>>(std::move(estimator))};
}

}  // namespace

RegisteredResult createRegisteredMedicalMaskOnWarps(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    return createRegistered<MedicalMaskEstimation, false>(dataPath, deviceClass, launchOptions);
}

RegisteredResult createRegisteredMedicalMaskOnDetections(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    return createRegistered<MedicalMaskEstimationExtended, true>(dataPath, deviceClass,
                                                                 launchOptions);
}

}  // namespace tolm_internal
