#pragma once

#include <nurlo/Runtime.h>
#include <orix/Future.h>
#include <tolm/IBestShotQualityEstimator.h>
#include <tolm/IKorvane.h>

#include <memory>
#include <vector>

#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

using EstimationRequest = tolm::IBestShotQualityEstimator::EstimationRequest;
using EstimationResult = tolm::IBestShotQualityEstimator::EstimationResult;

// True for the requests 1, 2, 3 and 0xFFFF; any other value is logged
// ("[BestShotQualityEstimator] invalid estimation request!") and false.
bool validateRequest(EstimationRequest request);

// The facade: validates, then hands the batch to the strategy chosen by
// device class at creation (NPU_ASCEND: the several-nets strategy; every
// other class, GPU_MOBILE included, the one-net strategy). Immutable.
class BestShotQualityEstimator final : public PublicObjectImpl<tolm::IBestShotQualityEstimator> {
public:
    // Produces one record per image, in input order, from validated inputs.
    class Strategy {
    public:
        virtual ~Strategy() = default;
        virtual orix::future<std::vector<EstimationResult>> estimateAsync(
            tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
            EstimationRequest request) const = 0;
    };

    static tolm::ResultValue<tolm::TOLMError, tolm::IBestShotQualityEstimatorPtr> create(
        tolm::IKorvane* engine, const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& options);

    // The strategy of `deviceClass`; empty (its reason logged) on failure.
    static std::unique_ptr<Strategy> makeStrategy(tolm::IKorvane* engine, const char* dataPath,
                                                  nurlo::DeviceClass deviceClass,
                                                  const nurlo::runtime::LaunchOptions& options);

    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& image,
                                           const tolm::Detection& detection,
                                           EstimationRequest request,
                                           EstimationResult& result) const override;
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           EstimationRequest request,
                                           tolm::Span<EstimationResult> results) const override;
    orix::future<std::vector<EstimationResult>> estimateAsync(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
        EstimationRequest request) const override;
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> images,
                                           tolm::Span<const tolm::Detection> detections,
                                           EstimationRequest request,
                                           tolm::Span<tolm::Result<tolm::TOLMError>> errors)
        const override;

private:
    BestShotQualityEstimator() = default;

    // The batch estimate's work: span checks, reset, the strategy's records
    // filtered by the request bits.
    tolm::TOLMError estimateCommon(tolm::Span<const tolm::Image> images,
                                   tolm::Span<const tolm::Detection> detections,
                                   EstimationRequest request,
                                   tolm::Span<EstimationResult> results) const;

    std::unique_ptr<Strategy> strategy_;
    bool validation_ = true;
};

}  // namespace tolm_internal
