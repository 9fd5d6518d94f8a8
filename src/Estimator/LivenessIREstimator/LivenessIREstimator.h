#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <tolm/ILivenessIREstimator.h>

#include <memory>

#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// Infrared liveness on the caller's thread: every warp in one 8-bit channel,
// its central 160x160 resized to 112x112, standardised by its own mean and
// deviation, all warps of a call as one (n, 1, 112, 112) run; the score is
// the second value of the face's output row.
class LivenessIREstimator final : public PublicObjectImpl<tolm::ILivenessIREstimator> {
public:
    // `name` is the model variant ("universal" or "ambarella", checked by the
    // factory): the plan "ir_liveness_<name>_<suffix>.plan". The threshold is
    // taken as given.
    static tolm::ResultValue<tolm::TOLMError, tolm::ILivenessIREstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, const char* name, float threshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           tolm::IREstimation& out) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<tolm::IREstimation> out) const override;
    tolm::Result<tolm::TOLMError> validate(
        tolm::Span<const tolm::Image> images,
        tolm::Span<tolm::Result<tolm::TOLMError>> errors) const override;

    // The body of both estimate forms: the span checks, validation, one run.
    tolm::Result<tolm::TOLMError> commonEstimate(tolm::Span<const tolm::Image> images,
                                                 tolm::Span<tolm::IREstimation> out) const;

private:
    std::shared_ptr<nurlo::Plan> plan_;
    nurlo::runtime::LaunchOptions launchOptions_;
    float threshold_ = 0.0f;
    bool validateInputs_ = true;  // commonEstimate validates its images
};

}  // namespace tolm_internal
