#pragma once

#include "Estimator/EstimatorRegistry.h"
#include "Estimator/MedicalMask/MedicalMaskEstimator.h"

namespace tolm_internal {

// The first-generation medical mask estimator ("mask_clf_v1", the plan of
// every device class), driven through its public interface: on warps with
// its basic records, and on whole images with a detection each with its
// extended records.
RegisteredResult createRegisteredMedicalMaskOnWarps(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions);
RegisteredResult createRegisteredMedicalMaskOnDetections(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions);

// What the registry reads of a form: its plan, its inputs and its checks.
template <bool kDetections>
struct MedicalMaskRowTraits {
    using Item = std::conditional_t<kDetections, tolm::Detection, NoItem>;
    static constexpr const char* kName = MedicalMaskEstimator::kName;
    static constexpr const char* kMobileWarning = MedicalMaskEstimator::kMobileWarning;
    static constexpr PlanSpec kPlans[] = {MedicalMaskEstimator::kV1Plan};
    static constexpr FramePath kPath = FramePath::Async;
    static constexpr tolm::TOLMError kSpanError = tolm::TOLMError::InvalidSpanSize;
    static constexpr unsigned kWidth = kDetections ? 0 : 250;
    static constexpr unsigned kHeight = kDetections ? 0 : 250;
};

constexpr EstimatorEntry medicalMaskWarpRow() {
    return traitsRow<MedicalMaskRowTraits<false>>(&createRegisteredMedicalMaskOnWarps);
}

constexpr EstimatorEntry medicalMaskDetectionRow() {
    EstimatorEntry row =
        traitsRow<MedicalMaskRowTraits<true>>(&createRegisteredMedicalMaskOnDetections);
    row.name = "MedicalMaskEstimatorOnDetections";
    return row;
}

}  // namespace tolm_internal
