/*
 * Lets the registry drive the head pose estimator through its common interface, turning poses into
 * plain float records. The factory makes the estimator with the image mode alone and wraps it in
 * an adapter. Synchronous calls go through the public interface, while the asynchronous form needs
 * the concrete class. Output slots start from a preset record, the same one that sentinel()
 * reports, so a slot the estimator never wrote can be recognised.
 */
#include "Estimator/HeadPose/HeadPoseRegistryRow.h"

#include <utility>
#include <vector>

#include "Estimator/HeadPose/HeadPoseEstimator.h"

namespace tolm_internal {
namespace {

using tolm::HeadPoseEstimation;

class RegisteredHeadPose final : public RegisteredEstimator {
public:
    explicit RegisteredHeadPose(tolm::Ref<HeadPoseEstimator> estimator)
        : estimator_(std::move(estimator)) {}

    tolm::TOLMError single(const tolm::Image& image, const tolm::Detection& detection,
                           std::vector<float>& record) const override {
        HeadPoseEstimation out = registry::presetRecord<HeadPoseEstimation>();
        const tolm::TOLMError error = interface().estimate(image, detection, out).getError();
        // Filled on failure as well; the record then shows whether the estimator touched its
        // output.
        record = HeadPoseImageTraits::values(out);
        return error;
    }
    tolm::TOLMError batch(tolm::Span<const tolm::Image> images,
                          tolm::Span<const tolm::Detection> detections, uint32_t outputs,
                          Records& records) const override {
        // Sized by `outputs` and not by the number of images, so a mismatch between the two
        // reaches the estimator's own span check.
        std::vector<HeadPoseEstimation> out(outputs,
                                            registry::presetRecord<HeadPoseEstimation>());
        const tolm::TOLMError error =
            interface().estimate(images, detections, tolm::Span<HeadPoseEstimation>(out)).getError();
        // Old contents are dropped, and `outputs` records are then written whatever the code is.
        records.clear();
        for (const HeadPoseEstimation& o : out) records.push_back(HeadPoseImageTraits::values(o));
        return error;
    }
    tolm::TOLMError validate(tolm::Span<const tolm::Image> images,
                             tolm::Span<const tolm::Detection> detections,
                             Errors errors) const override {
        return interface().validate(images, detections, errors).getError();
    }
    orix::future<tolm::TOLMError> async(tolm::Span<const tolm::Image> images,
                                        tolm::Span<const tolm::Detection> detections,
                                        std::shared_ptr<Records> records) const override {
        // The continuation holds its own share of `records`, so the vector outlives a caller that
        // drops its pointer early. Results are appended without clearing, unlike in batch(), and
        // an error adds nothing.
        return estimator_->estimateAsync(images, detections)
            .then([records](HeadPoseEstimator::AsyncResult&& result) {
                if (result.isOk())
                    for (const HeadPoseEstimation& o : result.value)
                        records->push_back(HeadPoseImageTraits::values(o));
                return result.getError();
            });
    }
    std::vector<float> sentinel() const override {
        return HeadPoseImageTraits::values(registry::presetRecord<HeadPoseEstimation>());
    }
    // Later calls would dereference an empty reference, so this must be the last use of the
    // estimator.
    void release() override { estimator_.reset(); }

private:
    const tolm::IHeadPoseEstimator& interface() const { return *estimator_; }

    tolm::Ref<HeadPoseEstimator> estimator_;
};

}  // namespace

RegisteredResult createRegisteredHeadPose(const char* dataPath, nurlo::DeviceClass deviceClass,
                                          const nurlo::runtime::LaunchOptions& launchOptions) {
    // The flags are landmarks off, image on.
    auto made = HeadPoseEstimator::create(dataPath, deviceClass, launchOptions, false, true);
    if (made.isError()) return made.getError();
    // The downcast holds because HeadPoseEstimator::create makes exactly this type. It is needed
    // since estimateAsync is not part of the interface. The new reference is taken while
    // made.value still holds the object.
    tolm::Ref<HeadPoseEstimator> estimator(static_cast<HeadPoseEstimator*>(made.value.get()));
    return {tolm::TOLMError::Ok, std::make_unique<RegisteredHeadPose>(std::move(estimator))};
}

}  // namespace tolm_internal
