/*
 * Adapts the best-shot estimator to the registry's common interface by flattening each result into
 * six floats. Output slots start from preset values, so a record shows whether a call left its
 * slot alone, cleared it or filled it. The synchronous calls return the error code directly, and
 * the asynchronous one delivers it as the value of its future.
 */
#include "Estimator/BestShot/BestShotRegistryRow.h"

#include <utility>
#include <vector>

namespace tolm_internal {
namespace {

constexpr EstimationRequest kBoth = tolm::IBestShotQualityEstimator::estimateAll;

// Presence, then the values (0 for an empty member): pose present, pitch,
// yaw, roll, AGS present, AGS.
std::vector<float> values(const EstimationResult& r) {
    const tolm::HeadPoseEstimation pose = r.headPose.value_or(tolm::HeadPoseEstimation{0, 0, 0});
    // The flags tell a real zero from a missing value: an AGS of 0 ends the record with 1, 0 and
    // an empty one with 0, 0.
    return {r.headPose ? 1.0f : 0.0f, pose.pitch,          pose.yaw, pose.roll,
            r.ags ? 1.0f : 0.0f,      r.ags.value_or(0.0f)};
}

// Both members present with values no estimate gives.
EstimationResult preset() {
    // The four numbers differ, so mixed-up members would show in the record. With both members
    // present, an untouched slot also differs from a cleared one in its flags.
    EstimationResult r;
    r.headPose = tolm::HeadPoseEstimation{-901.5f, -902.5f, -903.5f};
    r.ags = -904.5f;
    return r;
}

class RegisteredBestShot final : public RegisteredEstimator {
public:
    explicit RegisteredBestShot(tolm::IBestShotQualityEstimatorPtr estimator)
        : estimator_(std::move(estimator)) {}

    tolm::TOLMError single(const tolm::Image& image, const tolm::Detection& detection,
                           std::vector<float>& record) const override {
        EstimationResult out = preset();
        const tolm::TOLMError error = estimator_->estimate(image, detection, kBoth, out).getError();
        // Filled on failure too: an input refused by the first checks leaves the preset values,
        // and a later failure leaves an empty result.
        record = values(out);
        return error;
    }
    tolm::TOLMError batch(tolm::Span<const tolm::Image> images,
                          tolm::Span<const tolm::Detection> detections, uint32_t outputs,
                          Records& records) const override {
        // The number of slots comes from `outputs`, not from the images, so a size mismatch can
        // reach the estimator; the slots then keep their preset values.
        std::vector<EstimationResult> out(outputs, preset());
        const tolm::TOLMError error =
            estimator_->estimate(images, detections, kBoth, tolm::Span<EstimationResult>(out))
                .getError();
        records.clear();
        for (const EstimationResult& o : out) records.push_back(values(o));
        return error;
    }
    tolm::TOLMError validate(tolm::Span<const tolm::Image> images,
                             tolm::Span<const tolm::Detection> detections,
                             Errors errors) const override {
        return estimator_->validate(images, detections, kBoth, errors).getError();
    }
    // The throwing estimateAsync, its code handed on as the future's value.
    orix::future<tolm::TOLMError> async(tolm::Span<const tolm::Image> images,
                                        tolm::Span<const tolm::Detection> detections,
                                        std::shared_ptr<Records> records) const override {
        // Validation errors are thrown before there is a future, so the outer handler turns them
        // into a ready one. Exceptions of other types pass through to the caller.
        try {
            // The continuation holds its own shared pointer, which keeps the records alive after
            // this call has returned.
            return estimator_->estimateAsync(images, detections, kBoth)
                .then([records](orix::Try<std::vector<EstimationResult>>&& done) {
                    try {
                        // Appends without clearing, unlike batch, so `records` should arrive
                        // empty. A failure held in `done` is raised by value() and becomes a code
                        // below.
                        for (const EstimationResult& o : done.value())
                            records->push_back(values(o));
                        return tolm::TOLMError::Ok;
                    } catch (const tolm::Exception& e) {
                        return e.getError();
                    } catch (...) {
                        return tolm::TOLMError::Internal;
                    }
                });
        } catch (const tolm::Exception& e) {
            return orix::make_future(e.getError());
        }
    }
    std::vector<float> sentinel() const override { return values(preset()); }
    std::vector<float> failedRecord() const override { return values(EstimationResult()); }
    // Drops this object's reference; the other calls dereference estimator_ and must not follow.
    void release() override { estimator_.reset(); }

private:
    tolm::IBestShotQualityEstimatorPtr estimator_;
};

}  // namespace

RegisteredResult createRegisteredBestShot(const char* dataPath, nurlo::DeviceClass deviceClass,
                                          const nurlo::runtime::LaunchOptions& launchOptions) {
    auto made = BestShotQualityEstimator::create(nullptr, dataPath, deviceClass, launchOptions);
    // The error is tested first because the value is moved into the adapter only after a
    // successful creation.
    if (made.isError()) return made.getError();
    return {tolm::TOLMError::Ok, std::make_unique<RegisteredBestShot>(std::move(made.value))};
}

}  // namespace tolm_internal
