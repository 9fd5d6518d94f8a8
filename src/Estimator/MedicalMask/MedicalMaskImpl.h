#pragma once

// The per-version components of the medical mask estimator: the
// post-processing strategies (the decisions of MedicalMaskDecisions.h as
// continuations of the score rows) and the factories that make a version's
// strategy and pre-processing holder. All stateless: one object serves every
// call at once.

#include <memory>
#include <vector>

#include "Estimator/MedicalMask/MedicalMaskEstimator.h"
#include "Estimator/MedicalMask/MedicalMaskPreProcess.h"

namespace tolm_internal {

// Turns a call's score rows into one record per row, in row order, with the
// thresholds of the call's context. An exception in the rows passes on to
// the returned future; no rows give Ok and no records.
class IMedicalMaskPostProcessStrategy {
public:
    using Context = MedicalMaskEstimator::Context;
    using ScoreRows = MedicalMaskEstimator::ScoreRows;
    template <typename Record>
    using Records = MedicalMaskEstimator::Records<Record>;

    virtual ~IMedicalMaskPostProcessStrategy() = default;
    virtual orix::future<Records<tolm::MedicalMaskEstimation>> postProcessAsync(
        const std::shared_ptr<Context>& context, orix::future<ScoreRows> rows) const = 0;
    virtual orix::future<Records<tolm::MedicalMaskEstimationExtended>> postProcessExtendedAsync(
        const std::shared_ptr<Context>& context, orix::future<ScoreRows> rows) const = 0;
};

// First generation: the extended decision of the raw r0..r3; the basic
// record converts it (sub-type 0, no normalised scores).
class MedicalMaskV1PostProcessStrategy final : public IMedicalMaskPostProcessStrategy {
public:
    orix::future<Records<tolm::MedicalMaskEstimation>> postProcessAsync(
        const std::shared_ptr<Context>& context, orix::future<ScoreRows> rows) const override;
    orix::future<Records<tolm::MedicalMaskEstimationExtended>> postProcessExtendedAsync(
        const std::shared_ptr<Context>& context, orix::future<ScoreRows> rows) const override;
};

// Second generation: the weighted, normalised six classes.
class MedicalMaskV2PostProcessStrategy final : public IMedicalMaskPostProcessStrategy {
public:
    orix::future<Records<tolm::MedicalMaskEstimation>> postProcessAsync(
        const std::shared_ptr<Context>& context, orix::future<ScoreRows> rows) const override;
    orix::future<Records<tolm::MedicalMaskEstimationExtended>> postProcessExtendedAsync(
        const std::shared_ptr<Context>& context, orix::future<ScoreRows> rows) const override;
};

// Makes the components of one version; each call gives new objects the
// caller owns.
class IMedicalMaskImplFactory {
public:
    virtual ~IMedicalMaskImplFactory() = default;
    virtual std::unique_ptr<IMedicalMaskPostProcessStrategy> createPostProcessStrategy() const = 0;
    virtual std::unique_ptr<IMedicalMaskPreProcessParamsHolder> createPreProcessParamsHolder()
        const = 0;
};

class MedicalMaskV1Factory final : public IMedicalMaskImplFactory {
public:
    std::unique_ptr<IMedicalMaskPostProcessStrategy> createPostProcessStrategy() const override;
    std::unique_ptr<IMedicalMaskPreProcessParamsHolder> createPreProcessParamsHolder()
        const override;
};

class MedicalMaskV2Factory final : public IMedicalMaskImplFactory {
public:
    std::unique_ptr<IMedicalMaskPostProcessStrategy> createPostProcessStrategy() const override;
    std::unique_ptr<IMedicalMaskPreProcessParamsHolder> createPreProcessParamsHolder()
        const override;
};

}  // namespace tolm_internal
