/*
 * Builds the estimator and carries its public calls from the caller's spans to the strategy and
 * back. create loads one plan set, wraps it in a strategy and fills the object, whose fields the
 * const methods then only read. The single-image estimate wraps its arguments as spans of one and
 * joins the batch path. There the quality threshold is settled first, commonEstimate checks the
 * span sizes and blocks on commonEstimateAsync, and the finished records are copied out. The
 * optional aggregate is computed last, from those copied records.
 */
#include "Estimator/LivenessOneShotRGBEstimator/LivenessOneShotRGBEstimator.h"

#include <tolm/Log.h>

#include <utility>

#include "Estimator/Frame/EstimatorFrame.h"
#include "Estimator/LivenessOneShotRGBEstimator/OneShotStrategy.h"
#include "SDK/RuntimeHelpers.h"
#include "SDK/Validation.h"

namespace tolm_internal {
namespace {

// Prefix of the log lines written here and the name handed to the validation and plan loading
// helpers.
constexpr const char* kName = "LivenessOneShotRGBEstimator";

// Binds one contract to the error code and message formats that both plan sets share. The spec
// keeps the contract's address, and because the arrays below are constexpr, that contract must
// have static storage duration.
constexpr PlanSpec plan(const tolm_plans::PlanContract& contract) {
    return {&contract, tolm::TOLMError::ModelNotLoaded,
            "[LivenessOneShotRGBEstimator] failed to open plan %s",
            "[LivenessOneShotRGBEstimator] Failed to load plan from %s.",
            "[LivenessOneShotRGBEstimator] model loaded: %s"};
}

// Plan k + 1 of a set is model index k.
constexpr PlanSpec kBackendPlans[] = {
    plan(tolm_plans::kOneShot1Plan), plan(tolm_plans::kOneShot2Plan),
    plan(tolm_plans::kOneShot3Plan), plan(tolm_plans::kOneShot4Plan),
    plan(tolm_plans::kOneShot5Plan), plan(tolm_plans::kOneShot6Plan),
    plan(tolm_plans::kOneShot7Plan)};
// The order matters because the strategy picks a plan by index alone. The eye strip network is
// index 4 in this set but index 5 in the backend set, so the two tables are not interchangeable.
constexpr PlanSpec kMobilePlans[] = {
    plan(tolm_plans::kOneShotMobile1Plan), plan(tolm_plans::kOneShotMobile2Plan),
    plan(tolm_plans::kOneShotMobile3Plan), plan(tolm_plans::kOneShotMobile4Plan),
    plan(tolm_plans::kOneShotMobile5Plan), plan(tolm_plans::kOneShotMobile6Plan)};

// The single format handed to both the one-image and the batch check.
constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

Validation validation() { return Validation(kName, 0, 0); }

// The span refers to kFormats, which has static storage, so the returned value stays usable after
// this function ends.
Validation::Formats formats() {
    return Validation::Formats(tolm::Span<const tolm::Format>(kFormats));
}

}  // namespace

tolm::ResultValue<tolm::TOLMError, tolm::ILivenessOneShotRGBEstimatorPtr>
LivenessOneShotRGBEstimator::create(const char* dataPath, float realThreshold,
                                    float calibrationCoeff, float qualityThreshold,
                                    Strategy strategy, tolm::Ref<tolm::IWarper> warper,
                                    nurlo::DeviceClass deviceClass,
                                    const nurlo::runtime::LaunchOptions& launchOptions) {
    // Every value but 0 loads the mobile set; only 0 and 1 make a strategy.
    const bool backend = strategy == Strategy::Backend;
    const PlanSpec* specs = backend ? kBackendPlans : kMobilePlans;
    // The arrays decay to a pointer in specs, so the length has to travel beside it: 7 for
    // backend, 6 otherwise.
    const size_t count = backend ? std::size(kBackendPlans) : std::size(kMobilePlans);
    // Sized before the call because loadPlans receives only data() and a count and cannot grow the
    // vector.
    std::vector<std::shared_ptr<nurlo::Plan>> plans(count);
    const tolm::TOLMError error = frame::loadPlans(
        kName, "[LivenessOneShotRGBEstimator] GPU_MOBILE is not supported. CPU is used.", dataPath,
        deviceClass, launchOptions, specs, count, plans.data());
    // Loading comes before the strategy check, so a strategy such as 5 with a missing mobile plan
    // reports the load error and not InvalidInput.
    if (error != tolm::TOLMError::Ok) return error;
    std::unique_ptr<OneShotStrategy> made =
        createOneShotStrategy(strategy, std::move(plans), realThreshold, calibrationCoeff,
                              launchOptions, deviceClass, std::move(warper));
    // The factory returns null for a strategy value without a case of its own.
    if (!made) {
        tolm::log::error("[%s] Invalid strategy %i", kName, static_cast<int>(strategy));
        return tolm::TOLMError::InvalidInput;
    }
    // The constructor is private and leaves strategy_ null and the checks off, so each field below
    // has to be set before the pointer is handed out.
    tolm::Ref<LivenessOneShotRGBEstimator> object =
        tolm::acquire(new LivenessOneShotRGBEstimator());
    object->defaultQualityThreshold_ = qualityThreshold;
    object->strategy_ = std::move(made);
    object->launchOptions_ = launchOptions;
    object->deviceClass_ = deviceClass;
    // Turns on both the span size checks in commonEstimate and the validate call in
    // commonEstimateAsync; the default is off.
    object->checkInputs_ = true;
    return {tolm::TOLMError::Ok, tolm::ILivenessOneShotRGBEstimatorPtr(std::move(object))};
}

// Defined here and not in the header because the header only forward declares OneShotStrategy, and
// destroying the unique_ptr needs the complete type.
LivenessOneShotRGBEstimator::~LivenessOneShotRGBEstimator() = default;

// Checks the one image and detection first and returns that code directly. The batch path then
// validates them once more, since create sets checkInputs_.
tolm::Result<tolm::TOLMError> LivenessOneShotRGBEstimator::estimate(
    const tolm::Image& image, const tolm::Detection& detection, const tolm::Landmarks5& landmarks,
    tolm::LivenessOneShotRGBEstimation& estimation, float qualityThreshold) const {
    const tolm::TOLMError invalid = validation().checkInput(image, detection, formats(), 0);
    if (invalid != tolm::TOLMError::Ok) return invalid;
    const tolm::ILivenessOneShotRGBEstimator& estimator = *this;
    // The one-element spans point at the caller's own objects, so the record lands directly in
    // estimation. The null last argument skips the aggregate.
    return estimator.estimate(
        tolm::Span<const tolm::Image>(&image, 1), tolm::Span<const tolm::Detection>(&detection, 1),
        tolm::Span<const tolm::Landmarks5>(&landmarks, 1),
        tolm::Span<tolm::LivenessOneShotRGBEstimation>(&estimation, 1), qualityThreshold, nullptr);
}

tolm::Result<tolm::TOLMError> LivenessOneShotRGBEstimator::estimate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    tolm::Span<const tolm::Landmarks5> landmarks,
    tolm::Span<tolm::LivenessOneShotRGBEstimation> estimations, float qualityThreshold,
    tolm::LivenessOneShotRGBEstimation* aggregation) const {
    // Negative selects the configured threshold; anything else, above 1 too,
    // is used as given.
    const float threshold = qualityThreshold < 0.0f ? defaultQualityThreshold_ : qualityThreshold;
    const tolm::Result<tolm::TOLMError> result =
        commonEstimate(images, detections, landmarks, estimations, threshold);
    // Uses the same settled threshold as the records. The mean divides by the record count, and
    // commonEstimate has already refused an empty batch by this point. On an error the aggregation
    // record is left as it was.
    if (result.isOk() && aggregation) *aggregation = strategy_->aggregate(estimations, threshold);
    return result;
}

// The landmarks take no part in the check; their parameter is unnamed. commonEstimateAsync passes
// an empty errors span and uses only the overall code.
tolm::Result<tolm::TOLMError> LivenessOneShotRGBEstimator::validate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    tolm::Span<const tolm::Landmarks5>, tolm::Span<tolm::Result<tolm::TOLMError>> errors) const {
    return validation().checkInputs(images, detections, formats(), errors);
}

tolm::Result<tolm::TOLMError> LivenessOneShotRGBEstimator::commonEstimate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    tolm::Span<const tolm::Landmarks5> landmarks,
    tolm::Span<tolm::LivenessOneShotRGBEstimation> estimations, float qualityThreshold) const {
    try {
        if (checkInputs_) {
            if (images.empty()) {
                tolm::log::error("[%s] one of the input spans was empty!", kName);
                return tolm::TOLMError::InvalidSpanSize;
            }
            // The strategies index detections and landmarks by image number without a check of
            // their own, so unequal sizes must stop here.
            if (detections.size() != images.size() || landmarks.size() != images.size() ||
                estimations.size() != images.size()) {
                tolm::log::error("[%s] Input spans must be of the same size!", kName);
                return tolm::TOLMError::InvalidSpanSize;
            }
        }
        // Blocks the calling thread until the networks have been joined. An exception leaving this
        // statement ends in the catch below.
        AsyncResult result =
            commonEstimateAsync(images, detections, landmarks, qualityThreshold).get();
        if (result.isError()) return result.getError();
        // Bounded by both sizes so that neither side is overrun. The caller's records are written
        // only after the whole batch succeeded.
        for (uint32_t i = 0; i < estimations.size() && i < result.value.size(); ++i)
            estimations[i] = result.value[i];
        return tolm::TOLMError::Ok;
    } catch (...) {
        return frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
}

orix::future<LivenessOneShotRGBEstimator::AsyncResult>
LivenessOneShotRGBEstimator::commonEstimateAsync(tolm::Span<const tolm::Image> images,
                                                 tolm::Span<const tolm::Detection> detections,
                                                 tolm::Span<const tolm::Landmarks5> landmarks,
                                                 float qualityThreshold) const {
    if (checkInputs_) {
        const tolm::ILivenessOneShotRGBEstimator& estimator = *this;
        const tolm::TOLMError invalid =
            estimator.validate(images, detections, landmarks, {}).getError();
        if (invalid != tolm::TOLMError::Ok) return orix::make_future(AsyncResult(invalid));
    }
    // Shared ownership is needed because the join's continuation reads the quality threshold from
    // this record after this function has returned, and the networks work on a view of its
    // transferred images.
    auto context = std::make_shared<Context>();
    context->deviceClass = deviceClass_;
    context->launchOptions = launchOptions_;
    context->qualityThreshold = qualityThreshold;
    const nurlo::MemoryResidence residence = memoryResidence(deviceClass_);
    context->deviceId = getDeviceId(residence, launchOptions_);
    // Waited for here because the strategy takes its view of context->transfer as soon as it
    // starts; a pending transfer would leave nothing to view.
    context->transfer = transferImagesAsync(residence, images, context->deviceId).get();
    return strategy_->estimateAsync(images, detections, landmarks, std::move(context));
}

}  // namespace tolm_internal
