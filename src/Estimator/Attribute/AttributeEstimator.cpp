/*
 * Turns the four network outputs for a warped face into age, gender and ethnicity, filling in just
 * the parts requested. Raw values are decoded for each image first, and the thresholds are applied
 * afterwards, which lets a batch also give an aggregate computed from the averaged raw values. The
 * single and batch calls share estimateCommon, which validates, runs the network and then writes
 * results.
 */
#include "Estimator/Attribute/AttributeEstimator.h"

#include <tolm/Log.h>

#include <algorithm>
#include <vector>

namespace tolm_internal {
namespace {

constexpr uint32_t kRequestBits = tolm::IAttributeEstimator::EstimateAge |
                                  tolm::IAttributeEstimator::EstimateGender |
                                  tolm::IAttributeEstimator::EstimateEthnicity;

// False (logged) for a request without any of the three parts.
bool requestValid(uint32_t request) {
    // One known bit is enough; unknown bits beside it are ignored.
    if (request & kRequestBits) return true;
    tolm::log::error("[AttributeEstimator] EstimationRequest is invalid: (%d)",
                     static_cast<int>(request));
    return false;
}

}  // namespace

// Empties all four fields, so a reused result cannot keep a part from an earlier request.
void resetResultFields(tolm::AttributeEstimationResult& result) noexcept {
    result.age.reset();
    result.gender.reset();
    result.genderScore.reset();
    result.ethnicity.reset();
}

// The network's own age is used when class 0 exceeds the threshold, even if another class scores
// higher, or when class 0 is the largest. Otherwise the winning class gives a fixed age: with
// threshold 0.5, classes {0.2, 0.1, 0.6, 0.1} give 10.5 whatever values.age says.
float decodeAge(const AttributeValues& values, float adultThreshold) noexcept {
    if (values.classes[0] > adultThreshold) return values.age;
    // Entry 0 only keeps the indices aligned with the classes; it is never returned.
    static constexpr float kClassAges[] = {0.0f, 16.0f, 10.5f, 6.0f};
    const uint32_t m = frame::argmax(values.classes, 4);
    return m == 0 ? values.age : kClassAges[m];
}

tolm::AttributeEstimationResult decodeAttributes(const AttributeValues& values, uint32_t request,
                                                 float genderThreshold,
                                                 float adultThreshold) noexcept {
    tolm::AttributeEstimationResult result;
    if (request & tolm::IAttributeEstimator::EstimateAge)
        result.age = decodeAge(values, adultThreshold);
    if (request & tolm::IAttributeEstimator::EstimateGender) {
        // The comparison is strict, so a score equal to the threshold gives 0. The raw score is
        // returned beside it for callers who want another cut.
        result.gender = values.genderScore > genderThreshold ? 1.0f : 0.0f;
        result.genderScore = values.genderScore;
    }
    if (request & tolm::IAttributeEstimator::EstimateEthnicity) {
        tolm::EthnicityEstimation ethnicity;
        std::copy(values.ethnicity, values.ethnicity + 4, ethnicity.scores);
        result.ethnicity = ethnicity;
    }
    return result;
}

AttributeValues meanValues(const AttributeValues* values, uint32_t count) noexcept {
    // The sums rely on a default AttributeValues starting with every field at zero.
    AttributeValues sum;
    for (uint32_t i = 0; i < count; ++i) {
        sum.age += values[i].age;
        sum.genderScore += values[i].genderScore;
        for (int k = 0; k < 4; ++k) {
            sum.ethnicity[k] += values[i].ethnicity[k];
            sum.classes[k] += values[i].classes[k];
        }
    }
    // A count of 0 would divide zero by zero and give NaN, so callers must pass at least one item;
    // estimateCommon checks for this.
    const float n = static_cast<float>(count);
    sum.age /= n;
    sum.genderScore /= n;
    for (int k = 0; k < 4; ++k) {
        sum.ethnicity[k] /= n;
        sum.classes[k] /= n;
    }
    return sum;
}

AttributeValues AttributeTraits::decode(const Settings&, const frame::ItemOutputs& values) {
    AttributeValues out;
    // The outputs are taken by position: age, gender score, four ethnicity scores, four age
    // classes. A plan with another output order would be misread without an error.
    out.age = values.outputs[0][0];
    out.genderScore = values.outputs[1][0];
    std::copy(values.outputs[2], values.outputs[2] + 4, out.ethnicity);
    std::copy(values.outputs[3], values.outputs[3] + 4, out.classes);
    return out;
}

tolm::ResultValue<tolm::TOLMError, tolm::IAttributeEstimatorPtr> AttributeEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float genderThreshold,
    float adultThreshold) {
    // The thresholds are passed by position and are both floats, so swapping them would still
    // compile.
    return createFrame<AttributeEstimator>(dataPath, deviceClass, launchOptions,
                                           {genderThreshold, adultThreshold});
}

tolm::Result<tolm::TOLMError> AttributeEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                           Request request, Errors errors) const {
    // The images are checked first so that errors is handed to checkBatch even when the request is
    // bad; the request's InvalidInput then takes precedence over the images' code.
    const tolm::TOLMError images = checkBatch(warps, {}, errors);
    if (!requestValid(request)) return tolm::TOLMError::InvalidInput;
    return images;
}

tolm::TOLMError AttributeEstimator::estimateCommon(tolm::Span<const tolm::Image> warps,
                                                   Request request, tolm::Span<Result> results,
                                                   Result* aggregate) const {
    return guarded(__PRETTY_FUNCTION__, [&] {
        const tolm::TOLMError invalid = validate(warps, request, Errors()).getError();
        if (invalid != tolm::TOLMError::Ok) return invalid;
        // Sized by the shorter span, so the loop below cannot write past results. The calls in
        // this class pass equal lengths.
        std::vector<AttributeValues> values(std::min(warps.size(), results.size()));
        const tolm::TOLMError run = commonEstimate(
            warps, {},
            tolm::Span<AttributeValues>(values.data(), static_cast<uint32_t>(values.size())));
        // Returning here leaves results and the aggregate untouched when the run fails.
        if (run != tolm::TOLMError::Ok) return run;
        const Settings& s = settings();
        for (size_t i = 0; i < values.size(); ++i)
            results[static_cast<uint32_t>(i)] =
                decodeAttributes(values[i], request, s.genderThreshold, s.adultThreshold);
        // Averaging comes before the thresholds, so the aggregate is no majority vote: gender
        // scores 0.6, 0.6 and 0.1 with threshold 0.5 average 0.433 and give 0, though two of the
        // three images give 1. An empty batch leaves the aggregate as it was.
        if (aggregate && !values.empty())
            *aggregate =
                decodeAttributes(meanValues(values.data(), static_cast<uint32_t>(values.size())),
                                 request, s.genderThreshold, s.adultThreshold);
        return tolm::TOLMError::Ok;
    });
}

tolm::Result<tolm::TOLMError> AttributeEstimator::estimate(const tolm::Image& warp, Request request,
                                                           Result& result) const {
    return guarded(__PRETTY_FUNCTION__, [&] {
        // The image is checked before the request, so when both are bad the image's code is
        // returned, unlike in validate.
        const tolm::TOLMError invalid = checkItem(warp, {});
        if (invalid != tolm::TOLMError::Ok) return invalid;
        if (!requestValid(request)) return tolm::TOLMError::InvalidInput;
        return estimateCommon(tolm::Span<const tolm::Image>(&warp, 1), request,
                              tolm::Span<Result>(&result, 1), nullptr);
    });
}

tolm::ResultValue<tolm::TOLMError, AttributeEstimator::Result> AttributeEstimator::estimate(
    tolm::Span<const tolm::Image> warps, Request request, tolm::Span<Result> results) const {
    Result aggregate;
    const tolm::TOLMError error = guarded(__PRETTY_FUNCTION__, [&] {
        // The lengths are compared here because estimateCommon takes the shorter one and does not
        // compare them itself.
        const tolm::TOLMError spans = frame::checkSpans(
            AttributeTraits::kName, warps.size(), results.size(), AttributeTraits::kSpanError);
        if (spans != tolm::TOLMError::Ok) {
            tolm::log::error(
                "[AttributeEstimator] Differens sizes of results and warps spans: %u %u",
                warps.size(), results.size());
            return spans;
        }
        return estimateCommon(warps, request, results, &aggregate);
    });
    // The aggregate is handed out only on success; a failure carries just the code.
    if (error != tolm::TOLMError::Ok) return error;
    return {error, aggregate};
}

}  // namespace tolm_internal
