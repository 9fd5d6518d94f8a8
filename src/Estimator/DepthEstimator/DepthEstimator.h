#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <tolm/ILivenessDepthEstimator.h>

#include <memory>

#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// Depth liveness on the caller's thread: the depth band of +-100 units
// around the mean depth of the face centre (and within the depth limits)
// mapped onto 0.5 ... 1, a hole test, the central 160x160 resized to 112x112
// and mapped to -1 ... 1, one run, one score.
class DepthEstimator final : public PublicObjectImpl<tolm::ILivenessDepthEstimator> {
public:
    // The thresholds are taken as given (the factory checks them).
    static tolm::ResultValue<tolm::TOLMError, tolm::ILivenessDepthEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, float maxDepthThreshold,
        float minDepthThreshold, float zeroDepthThreshold, float confidenceThreshold);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           tolm::DepthEstimation& out) const override;

private:
    tolm::TOLMError estimateChecked(const tolm::Image& image, tolm::DepthEstimation& out) const;

    std::shared_ptr<nurlo::Plan> plan_;
    nurlo::runtime::LaunchOptions launchOptions_;
    float maxDepthThreshold_ = 3000.0f;
    float minDepthThreshold_ = 100.0f;
    float zeroDepthThreshold_ = 0.66f;
    float confidenceThreshold_ = 0.89f;
};

}  // namespace tolm_internal
