#pragma once

// The creation messages of the liveness components, the human attribute
// estimator and the human detectors, as data: each component prints them in
// full, and they differ from one to the next in capitals, periods, "from",
// blanks and, for the infrared estimator, in the tag itself. Rows and
// components that compose the frame take their PlanSpecs from here.

#include <tolm/Types.h>

#include "Estimator/Frame/PlanContracts.h"

namespace tolm_internal {

// One component's creation lines ("%s" is the plan path).
struct CreationMessages {
    const char* deviceTag;      // of the device check; null: no check of its own
    const char* mobileWarning;  // null: GPU_MOBILE is kept (its "gpu-mobile" plans are loaded)
    const char* openFailure;
    const char* loadFailure;
    const char* loaded;  // debug level, after each plan; null: none per plan
};

namespace creation {

// clang-format off
inline constexpr CreationMessages kCredibilityCheck{
    "CredibilityCheckEstimator",
    "[CredibilityCheckEstimator] GPU_MOBILE is not supported. CPU is used.",
    "[CredibilityCheckEstimator] failed to open plan %s",
    "[CredibilityCheckEstimator] Failed to load plan from %s.",
    "[CredibilityCheckEstimator] model loaded: %s"};
inline constexpr CreationMessages kDepth{
    "DepthEstimator",
    "[DepthEstimator] GPU_MOBILE is not supported. CPU is used.",
    "[DepthEstimator] failed to open plan %s",
    "[DepthEstimator] Failed to load plan from %s.",
    "[DepthEstimator] model loaded: %s"};
inline constexpr CreationMessages kRGBM{
    "LivenessRGBMEstimator",
    "[LivenessRGBMEstimator] GPU_MOBILE is not supported. CPU is used.",
    "[LivenessRGBMEstimator] failed to open plan %s",
    "[LivenessRGBMEstimator] Failed to load plan from %s.",
    "[LivenessRGBMEstimator] model loaded: %s"};
inline constexpr CreationMessages kHeadAndShoulders{
    "HeadAndShouldersLivenessEstimator",
    "[HeadAndShouldersLivenessEstimator] GPU_MOBILE is not supported. CPU is used.",
    "[HeadAndShouldersLivenessEstimator] failed to open plan %s",
    "[HeadAndShouldersLivenessEstimator] Failed to load plan from %s.",
    "[HeadAndShouldersLivenessEstimator] model loaded: %s"};
// The device check and the warning speak as "LivenessIREstimator", the plan
// lines (and the launch-options dump) as "IREstimator".
inline constexpr CreationMessages kInfrared{
    "LivenessIREstimator",
    "[LivenessIREstimator] GPU_MOBILE is not supported. CPU is used.",
    "[IREstimator] failed to open plan %s",
    "[IREstimator] Failed to load plan from %s.",
    "[IREstimator] model loaded: %s"};
inline constexpr CreationMessages kFlow{
    "FaceFlowEstimator",
    nullptr,
    "[FaceFlowEstimator] failed to open plan %s",
    "[FaceFlowEstimator] Failed to load plan from %s.",
    "[FaceFlowEstimator] model loaded: %s"};
inline constexpr CreationMessages kFlyingFaces{
    "LivenessFlyingFacesEstimator",
    "[LivenessFlyingFacesEstimator] GPU_MOBILE is not supported. CPU is used.",
    "[LivenessFlyingFacesEstimator] Failed to open plan %s.",
    "[LivenessFlyingFacesEstimator] Failed to load plan from %s.",
    "[LivenessFlyingFacesEstimator] Model loaded: %s."};
inline constexpr CreationMessages kOneShotRGB{
    "LivenessOneShotRGBEstimator",
    "[LivenessOneShotRGBEstimator] GPU_MOBILE is not supported. CPU is used.",
    "[LivenessOneShotRGBEstimator] failed to open plan %s",
    "[LivenessOneShotRGBEstimator] Failed to load plan from %s.",
    "[LivenessOneShotRGBEstimator] model loaded: %s"};
inline constexpr CreationMessages kHumanAttributes{
    "HumanAttributeEstimator",
    "[HumanAttributeEstimator] GPU_MOBILE is not supported. CPU is used.",
    "[HumanAttributeEstimator] failed to open plan %s",
    "[HumanAttributeEstimator] Failed to load plan from %s.",
    "[HumanAttributeEstimator] model loaded: %s"};
// No line per plan: kFPRLoaded once after all of them.
inline constexpr CreationMessages kFPR{
    "LivenessFPREstimator",
    "[LivenessFPREstimator] GPU_MOBILE is not supported. CPU is used.",
    "[LivenessFPREstimator] failed to open plan %s",
    "[LivenessFPREstimator] Failed to load plan from %s.",
    nullptr};
inline constexpr const char* kFPRLoaded = "[LivenessFPREstimator] models are loaded";
inline constexpr CreationMessages kHumanDetector{
    "HumanDetector",
    "[HumanDetector] GPU_MOBILE is not supported. CPU is used.",
    "[HumanDetector] Failed to open plan from %s",
    "[HumanDetector] Failed to load plan from %s",
    "[HumanDetector] model loaded: %s"};
// Two blanks after the bracket; the same line for a failed open and load.
inline constexpr CreationMessages kHumanKeypoints{
    nullptr,
    nullptr,
    "[HumanLandmarksDetector]  Failed to open plan from %s",
    "[HumanLandmarksDetector]  Failed to open plan from %s",
    "[HumanLandmarksDetector] model loaded: %s"};
// clang-format on

}  // namespace creation
}  // namespace tolm_internal
