#include "Estimator/Gaze/GazeRegistryRow.h"

#include <utility>
#include <vector>

namespace tolm_internal {
namespace {

using tolm::GazeEstimation;

// Five points at the centre of `image`.
tolm::Landmarks5 centred(const tolm::Image& image) {
    tolm::Landmarks5 l;
    for (auto& p : l.landmarks)
        p = {static_cast<float>(image.getWidth()) / 2, static_cast<float>(image.getHeight()) / 2};
    return l;
}

std::vector<tolm::Landmarks5> centred(tolm::Span<const tolm::Image> images) {
    std::vector<tolm::Landmarks5> all;
    for (const tolm::Image& image : images) all.push_back(centred(image));
    return all;
}

class RegisteredGaze final : public RegisteredEstimator {
public:
    explicit RegisteredGaze(tolm::IGazeEstimatorPtr estimator)
        : estimator_(std::move(estimator)) {}

    tolm::TOLMError single(const tolm::Image& image, const tolm::Detection&,
                           std::vector<float>& record) const override {
        GazeEstimation out = registry::presetRecord<GazeEstimation>();
        const tolm::TOLMError error = estimator_->estimate(image, centred(image), out).getError();
        record = GazeTraits::values(out);
        return error;
    }
    tolm::TOLMError batch(tolm::Span<const tolm::Image> images,
                          tolm::Span<const tolm::Detection>, uint32_t outputs,
                          Records& records) const override {
        std::vector<GazeEstimation> out(outputs, registry::presetRecord<GazeEstimation>());
        const std::vector<tolm::Landmarks5> landmarks = centred(images);
        const tolm::TOLMError error =
            estimator_->estimate(images, landmarks, tolm::Span<GazeEstimation>(out)).getError();
        records.clear();
        for (const GazeEstimation& o : out) records.push_back(GazeTraits::values(o));
        return error;
    }
    tolm::TOLMError validate(tolm::Span<const tolm::Image> images,
                             tolm::Span<const tolm::Detection>, Errors errors) const override {
        const std::vector<tolm::Landmarks5> landmarks = centred(images);
        return estimator_->validate(images, landmarks, errors).getError();
    }
    orix::future<tolm::TOLMError> async(tolm::Span<const tolm::Image>,
                                        tolm::Span<const tolm::Detection>,
                                        std::shared_ptr<Records>) const override {
        return orix::make_future(tolm::TOLMError::NotImplemented);
    }
    std::vector<float> sentinel() const override {
        return GazeTraits::values(registry::presetRecord<GazeEstimation>());
    }
    void release() override { estimator_.reset(); }

private:
    tolm::IGazeEstimatorPtr estimator_;
};

}  // namespace

RegisteredResult createRegisteredGaze(const char* dataPath, nurlo::DeviceClass deviceClass,
                                      const nurlo::runtime::LaunchOptions& launchOptions) {
    auto made = GazeEstimator::create(dataPath, deviceClass, launchOptions,
                                      tolm::SensorType::Visible);
    if (made.isError()) return made.getError();
    return {tolm::TOLMError::Ok, std::make_unique<RegisteredGaze>(std::move(made.value))};
}

}  // namespace tolm_internal
