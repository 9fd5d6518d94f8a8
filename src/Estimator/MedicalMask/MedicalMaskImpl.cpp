/*
 * Builds the continuations that turn a call's score rows into mask records, and the factories that
 * hand out each generation's parts. Three of the four strategy methods pass a decision function
 * and its thresholds to one shared helper; the first generation's basic form instead runs its own
 * extended form and converts the outcome. The context is read while the chain is being built, not
 * when the rows arrive.
 */
#include "Estimator/MedicalMask/MedicalMaskImpl.h"

#include <utility>

namespace tolm_internal {
namespace {

using tolm::MedicalMaskEstimation;
using tolm::MedicalMaskEstimationExtended;
using ScoreRows = MedicalMaskEstimator::ScoreRows;
template <typename Record>
using Records = MedicalMaskEstimator::Records<Record>;

// The continuation that applies `decide(row, thresholds)` to every row. It
// holds a copy of the thresholds, not the strategy, so the estimator may go
// while a call is running.
template <typename Record, typename Thresholds, typename Decide>
orix::future<Records<Record>> decideEach(orix::future<ScoreRows> rows, const Thresholds& thresholds,
                                         Decide decide) {
    return rows.then([thresholds, decide](ScoreRows&& values) {
        std::vector<Record> records;
        // Each row gives exactly one record, so this reservation is enough and record i belongs to
        // row i.
        records.reserve(values.size());
        for (const medical_mask::ScoreRow& row : values) records.push_back(decide(row, thresholds));
        // `decide` returns a record and no error, so the status is Ok whatever the scores are.
        return Records<Record>(tolm::TOLMError::Ok, std::move(records));
    });
}

}  // namespace

orix::future<Records<MedicalMaskEstimation>> MedicalMaskV1PostProcessStrategy::postProcessAsync(
    const std::shared_ptr<Context>& context, orix::future<ScoreRows> rows) const {
    // Because the extended form does the deciding, the basic records of this generation depend on
    // `extendedThresholds`; `basicThresholds` is not read on this path.
    return postProcessExtendedAsync(context, std::move(rows))
        .then([](Records<MedicalMaskEstimationExtended>&& extended) {
            // The error is passed on by itself, before `value` is touched.
            if (extended.isError()) return Records<MedicalMaskEstimation>(extended.getError());
            std::vector<MedicalMaskEstimation> records;
            records.reserve(extended.value.size());
            for (const MedicalMaskEstimationExtended& e : extended.value)
                records.push_back(medical_mask::toBasic(e));
            return Records<MedicalMaskEstimation>(tolm::TOLMError::Ok, std::move(records));
        });
}

orix::future<Records<MedicalMaskEstimationExtended>>
MedicalMaskV1PostProcessStrategy::postProcessExtendedAsync(const std::shared_ptr<Context>& context,
                                                           orix::future<ScoreRows> rows) const {
    // The record type must be spelled out: it occurs in the helper's return type but in none of
    // its parameters, so it cannot be deduced.
    return decideEach<MedicalMaskEstimationExtended>(std::move(rows), context->extendedThresholds,
                                                     &medical_mask::decideV1Extended);
}

orix::future<Records<MedicalMaskEstimation>> MedicalMaskV2PostProcessStrategy::postProcessAsync(
    const std::shared_ptr<Context>& context, orix::future<ScoreRows> rows) const {
    // Unlike the first generation, the basic record is decided directly with its own thresholds,
    // so changing the extended ones leaves it as it is.
    return decideEach<MedicalMaskEstimation>(std::move(rows), context->basicThresholds,
                                             &medical_mask::decideV2Basic);
}

orix::future<Records<MedicalMaskEstimationExtended>>
MedicalMaskV2PostProcessStrategy::postProcessExtendedAsync(const std::shared_ptr<Context>& context,
                                                           orix::future<ScoreRows> rows) const {
    return decideEach<MedicalMaskEstimationExtended>(std::move(rows), context->extendedThresholds,
                                                     &medical_mask::decideV2Extended);
}

std::unique_ptr<IMedicalMaskPostProcessStrategy> MedicalMaskV1Factory::createPostProcessStrategy()
    const {
    return std::make_unique<MedicalMaskV1PostProcessStrategy>();
}

std::unique_ptr<IMedicalMaskPreProcessParamsHolder>
MedicalMaskV1Factory::createPreProcessParamsHolder() const {
    // Use this holder with the strategy of the same factory: the crop feeds the network whose
    // scores that strategy interprets.
    return std::make_unique<MedicalMaskV1PreProcessParamsHolder>();
}

std::unique_ptr<IMedicalMaskPostProcessStrategy> MedicalMaskV2Factory::createPostProcessStrategy()
    const {
    return std::make_unique<MedicalMaskV2PostProcessStrategy>();
}

std::unique_ptr<IMedicalMaskPreProcessParamsHolder>
MedicalMaskV2Factory::createPreProcessParamsHolder() const {
    return std::make_unique<MedicalMaskV2PreProcessParamsHolder>();
}

}  // namespace tolm_internal
