/*
 * Lets the estimator registry drive flow liveness through the common RegisteredEstimator
 * interface. The factory function builds the estimator and hands its reference to an adapter,
 * whose single form does the real work; batch, validate and async answer NotImplemented. A fixed
 * marker seeds the score before an estimate and also forms the sentinel, so a record equal to the
 * sentinel shows that no score was written.
 */
#include "Estimator/LivenessFlowEstimator/FlowLivenessRegistryRow.h"

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace tolm_internal {
namespace {

class RegisteredFlowLiveness final : public RegisteredEstimator {
public:
    explicit RegisteredFlowLiveness(tolm::ILivenessFlowEstimatorPtr estimator)
        : estimator_(std::move(estimator)) {}

    tolm::TOLMError single(const tolm::Image& image, const tolm::Detection&,
                           std::vector<float>& record) const override {
        double score = kUntouched;
        // The image has to meet the demands on both the reference and a frame: 96x96 and R8G8B8.
        const tolm::TOLMError error =
            estimator_->estimate(image, tolm::Span<const tolm::Image>(&image, 1), score).getError();
        // Filled on failure too: an estimate that returned before writing its score leaves -12345
        // in the record.
        record = {static_cast<float>(score)};
        return error;
    }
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
    std::vector<float> sentinel() const override { return {static_cast<float>(kUntouched)}; }
    // single dereferences the pointer without a test, so it must not be called after this.
    void release() override { estimator_.reset(); }

private:
    // A whole number of this size is exact in float, so the narrowing in single and in sentinel
    // gives equal values.
    static constexpr double kUntouched = -12345.0;

    tolm::ILivenessFlowEstimatorPtr estimator_;
};

}  // namespace

RegisteredResult createRegisteredFlowLiveness(const char* dataPath, nurlo::DeviceClass deviceClass,
                                              const nurlo::runtime::LaunchOptions& launchOptions) {
    auto made = LivenessFlowEstimator::create(dataPath, deviceClass, launchOptions);
    if (made.isError()) return made.getError();
    return {tolm::TOLMError::Ok, std::make_unique<RegisteredFlowLiveness>(std::move(made.value))};
}

}  // namespace tolm_internal
