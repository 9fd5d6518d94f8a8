/*
 * Checks a batch of images and detections, has a strategy compute one record per image, and copies
 * the requested members to the caller. The single estimate becomes a batch of one, and the batch
 * estimate waits on the asynchronous one, so both share its validation and strategy. Failures
 * travel as exceptions inside the asynchronous path and become error codes in the synchronous
 * calls. The strategy is set once in create, before the object is handed out.
 */
#include "Estimator/BestShot/BestShotQualityEstimator.h"

#include <tolm/Log.h>

#include <utility>

#include "Estimator/BestShot/BestShotStrategies.h"
#include "Estimator/Frame/EstimatorFrame.h"
#include "SDK/ExceptionHandler.h"
#include "SDK/Validation.h"

namespace tolm_internal {
namespace {

constexpr const char* kName = "BestShotQualityEstimator";

Validation validation() { return Validation(kName, 0, 0); }

constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

Validation::Formats formats() {
    return Validation::Formats(tolm::Span<const tolm::Format>(kFormats));
}

}  // namespace

// The value is matched as a whole, not bit by bit, so 0 and 5 are both refused. The bit tests in
// estimateCommon rely on this having run.
bool validateRequest(EstimationRequest request) {
    switch (static_cast<uint32_t>(request)) {
        case 1:
        case 2:
        case 3:
        case 0xFFFF:
            return true;
        default:
            tolm::log::error("[BestShotQualityEstimator] invalid estimation request!");
            return false;
    }
}

std::unique_ptr<BestShotQualityEstimator::Strategy> BestShotQualityEstimator::makeStrategy(
    tolm::IKorvane* engine, const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& options) {
    // Only this branch receives the engine, so a null engine does not matter for the other device
    // classes.
    if (deviceClass == nurlo::DeviceClass::NPU_ASCEND)
        return SeveralNetsStrategy::create(engine, dataPath, deviceClass, options);
    return OneNetStrategy::create(dataPath, deviceClass, options);
}

tolm::ResultValue<tolm::TOLMError, tolm::IBestShotQualityEstimatorPtr>
BestShotQualityEstimator::create(tolm::IKorvane* engine, const char* dataPath,
                                 nurlo::DeviceClass deviceClass,
                                 const nurlo::runtime::LaunchOptions& options) {
    // The device and options are checked first, so no plan is loaded for a combination that is
    // refused.
    const tolm::TOLMError device = validation().checkInputs(deviceClass, options);
    if (device != tolm::TOLMError::Ok) return device;
    tolm::Ref<BestShotQualityEstimator> object = tolm::acquire(new BestShotQualityEstimator());
    object->validation_ = true;
    object->strategy_ = makeStrategy(engine, dataPath, deviceClass, options);
    // An object without a strategy must not leave create, because estimateAsync dereferences
    // strategy_ without a test.
    if (!object->strategy_) {
        tolm::log::error("[BestShotQualityEstimator] Failed to initialize strategy!");
        return tolm::TOLMError::InvalidConfig;
    }
    return {tolm::TOLMError::Ok, tolm::IBestShotQualityEstimatorPtr(std::move(object))};
}

tolm::Result<tolm::TOLMError> BestShotQualityEstimator::estimate(
    const tolm::Image& image, const tolm::Detection& detection, EstimationRequest request,
    EstimationResult& result) const {
    try {
        // A failure here or in the request check returns before `result` is touched, while a
        // failure inside the batch call leaves it empty.
        const tolm::TOLMError invalid = validation().checkInput(image, detection, formats(), 0);
        if (invalid != tolm::TOLMError::Ok) return invalid;
        if (!validateRequest(request)) return tolm::TOLMError::InvalidInput;
        const tolm::IBestShotQualityEstimator& estimator = *this;
        // The spans refer to the caller's own objects, so the batch form writes straight into
        // `result`. The inputs are validated again on that path.
        return estimator.estimate(tolm::Span<const tolm::Image>(&image, 1),
                                  tolm::Span<const tolm::Detection>(&detection, 1), request,
                                  tolm::Span<EstimationResult>(&result, 1));
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return tolm::TOLMError::Internal;
    }
}

tolm::Result<tolm::TOLMError> BestShotQualityEstimator::estimate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    EstimationRequest request, tolm::Span<EstimationResult> results) const {
    return estimateCommon(images, detections, request, results);
}

tolm::TOLMError BestShotQualityEstimator::estimateCommon(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    EstimationRequest request, tolm::Span<EstimationResult> results) const {
    // A size mismatch returns before the reset below, so the caller's results then keep their old
    // contents.
    const tolm::TOLMError spans = frame::checkSpans(kName, images.size(), results.size(),
                                                    tolm::TOLMError::InvalidSpanSize);
    if (spans != tolm::TOLMError::Ok) return spans;
    // Clearing first means that a member that was not requested, or a slot without a record, ends
    // up empty rather than stale.
    for (EstimationResult& result : results) result = EstimationResult();
    try {
        const tolm::IBestShotQualityEstimator& estimator = *this;
        // get() blocks until the batch is done. A validation error thrown by estimateAsync itself
        // and a failure carried by the future both end in the handlers below.
        std::vector<EstimationResult> records =
            estimator.estimateAsync(images, detections, request).get();
        const bool ags = (static_cast<uint32_t>(request) & estimateAGS) != 0;
        const bool headPose = (static_cast<uint32_t>(request) & estimateHeadPose) != 0;
        // The loop is bounded by both sizes, so a short list of records is not read past its end.
        for (uint32_t i = 0; i < results.size() && i < records.size(); ++i) {
            if (ags) results[i].ags = records[i].ags;
            if (headPose) results[i].headPose = records[i].headPose;
        }
        return tolm::TOLMError::Ok;
    } catch (const tolm::Exception& e) {
        // Clears again because an exception during the copying could leave some slots filled; a
        // failed batch thus gives no partial results.
        for (EstimationResult& result : results) result = EstimationResult();
        return e.getError();
    } catch (...) {
        for (EstimationResult& result : results) result = EstimationResult();
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return tolm::TOLMError::Internal;
    }
}

orix::future<std::vector<EstimationResult>> BestShotQualityEstimator::estimateAsync(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    EstimationRequest request) const {
    // Invalid input throws from this call, before a future exists, so a caller must be ready for
    // an exception here as well as for one from the future.
    if (validation_) {
        const tolm::IBestShotQualityEstimator& estimator = *this;
        // The empty span asks for no error per item; only the overall code is used.
        const tolm::TOLMError invalid =
            estimator.validate(images, detections, request, tolm::Span<tolm::Result<tolm::TOLMError>>())
                .getError();
        if (invalid != tolm::TOLMError::Ok) throw tolm::Exception(invalid);
    }
    return strategy_->estimateAsync(images, detections, request);
}

// Images and detections are checked before the request, so when both are wrong the caller gets the
// input error. A bad request changes only the returned code, not `errors`.
tolm::Result<tolm::TOLMError> BestShotQualityEstimator::validate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    EstimationRequest request, tolm::Span<tolm::Result<tolm::TOLMError>> errors) const {
    const tolm::TOLMError invalid = validation().checkInputs(images, detections, formats(), errors);
    if (invalid != tolm::TOLMError::Ok) return invalid;
    if (!validateRequest(request)) return tolm::TOLMError::InvalidInput;
    return tolm::TOLMError::Ok;
}

}  // namespace tolm_internal
