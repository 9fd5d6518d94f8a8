/*
 * Adapts the head-and-shoulders estimator to the registry's RegisteredEstimator interface. The
 * factory creates the estimator and, on success, moves it into an adapter that holds it until
 * release(). The single form is the one that runs the estimator; the batch, validate and
 * asynchronous forms answer NotImplemented without looking at their arguments.
 */
#include "Estimator/HeadAndShouldersLivenessEstimator/HeadAndShouldersRegistryRow.h"

#include <utility>
#include <vector>

namespace tolm_internal {
namespace {

class RegisteredHeadAndShoulders final : public RegisteredEstimator {
public:
    explicit RegisteredHeadAndShoulders(tolm::IHeadAndShouldersLivenessEstimatorPtr estimator)
        : estimator_(std::move(estimator)) {}

    tolm::TOLMError single(const tolm::Image& image, const tolm::Detection& detection,
                           std::vector<float>& record) const override {
        const auto head = estimator_->estimateHeadLiveness(image, detection);
        // Runs even when the head estimate failed, so the record gets two floats, head first,
        // whatever the two codes are.
        const auto shoulders = estimator_->estimateShouldersLiveness(image, detection);
        record = {head.value, shoulders.value};
        // A head error wins over a shoulders error; when the head succeeded, the shoulders code is
        // returned, Ok included.
        return head.isError() ? head.getError() : shoulders.getError();
    }
    // No batch form, no validate, no asynchronous form.
    tolm::TOLMError batch(tolm::Span<const tolm::Image>, tolm::Span<const tolm::Detection>,
                          uint32_t, Records&) const override {
        return tolm::TOLMError::NotImplemented;
    }
    tolm::TOLMError validate(tolm::Span<const tolm::Image>, tolm::Span<const tolm::Detection>,
                             Errors) const override {
        return tolm::TOLMError::NotImplemented;
    }
    orix::future<tolm::TOLMError> async(tolm::Span<const tolm::Image>,
                                        tolm::Span<const tolm::Detection>,
                                        std::shared_ptr<Records>) const override {
        return orix::make_future(tolm::TOLMError::NotImplemented);
    }
    // Same width and order as the record that single() fills.
    std::vector<float> sentinel() const override { return {0.0f, 0.0f}; }
    // Leaves the pointer empty, so single() must not be called afterwards.
    void release() override { estimator_.reset(); }

private:
    tolm::IHeadAndShouldersLivenessEstimatorPtr estimator_;
};

}  // namespace

RegisteredResult createRegisteredHeadAndShoulders(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    auto made =
        HeadAndShouldersLivenessEstimator::create(dataPath, deviceClass, launchOptions, nullptr);
    if (made.isError()) return made.getError();
    return {tolm::TOLMError::Ok,
            std::make_unique<RegisteredHeadAndShoulders>(std::move(made.value))};
}

}  // namespace tolm_internal
