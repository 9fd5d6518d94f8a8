/*
 * Gathers the estimators built on the shared frame into one constant table that callers can walk
 * without knowing the concrete classes. Rows made by registryRow take their name, image size,
 * plans and supported forms from the estimator's traits, so a change there reaches the table by
 * itself. Those rows carry a pointer to a creating function, so listing an estimator loads no
 * plan; that happens when the pointer is called.
 */
#include "Estimator/EstimatorRegistry.h"

#include "Estimator/AGS/AGSEstimator.h"
#include "Estimator/Attribute/AttributeEstimator.h"
#include "Estimator/Background/BackgroundEstimator.h"
#include "Estimator/BestShot/BestShotRegistryRow.h"
#include "Estimator/BlackWhite/BlackWhiteEstimator.h"
#include "Estimator/Child/ChildEstimator.h"
#include "Estimator/Credibility/CredibilityCheckEstimator.h"
#include "Estimator/Emotions/EmotionsEstimator.h"
#include "Estimator/Eye/EyeRegistryRow.h"
#include "Estimator/EyeBrow/EyeBrowEstimator.h"
#include "Estimator/FacialHair/FacialHairEstimator.h"
#include "Estimator/FishEye/FishEyeEstimator.h"
#include "Estimator/FlyingFaces/LivenessFlyingFacesEstimator.h"
#include "Estimator/Gaze/GazeRegistryRow.h"
#include "Estimator/Glasses/GlassesEstimator.h"
#include "Estimator/HeadAndShouldersLivenessEstimator/HeadAndShouldersRegistryRow.h"
#include "Estimator/HeadPose/HeadPoseRegistryRow.h"
#include "Estimator/HeadWear/HeadWearEstimator.h"
#include "Estimator/MedicalMask/MedicalMaskRegistryRow.h"
#include "Estimator/LivenessFlowEstimator/FlowLivenessRegistryRow.h"
#include "Estimator/HumanAttribute/HumanAttributeEstimator.h"
#include "Estimator/Mouth/MouthEstimator.h"
#include "Estimator/NaturalLight/NaturalLightEstimator.h"
#include "Estimator/Orientation/OrientationEstimator.h"
#include "Estimator/Overlap/OverlapEstimator.h"
#include "Estimator/PPE/PPEEstimator.h"
#include "Estimator/PortraitStyle/PortraitStyleEstimator.h"
#include "Estimator/Quality/QualityEstimator.h"
#include "Estimator/RedEye/RedEyeRegistryRow.h"

namespace tolm_internal {
namespace {

// Estimators that need something other than the generic row bring their own row function, such as
// the medical mask, which has separate rows for warps and for detections. A class passed to
// registryRow must have one or two plans, or the build stops at a static_assert.
const EstimatorEntry kEstimators[] = {
    registryRow<NaturalLightEstimator>(),
    registryRow<AGSEstimator>(),
    registryRow<GlassesEstimator>(),
    headPoseRegistryRow(),
    registryRow<ChildEstimator>(),
    registryRow<EmotionsEstimator>(),
    registryRow<QualityEstimator>(),
    registryRow<MouthEstimator>(),
    registryRow<HeadWearEstimator>(),
    registryRow<FacialHairEstimator>(),
    registryRow<EyeBrowEstimator>(),
    registryRow<PPEEstimator>(),
    registryRow<CredibilityCheckEstimator>(),
    registryRow<LivenessFlyingFacesEstimator>(),
    gazeRegistryRow(),
    registryRow<FishEyeEstimator>(),
    registryRow<BackgroundEstimator>(),
    registryRow<PortraitStyleEstimator>(),
    medicalMaskWarpRow(),
    medicalMaskDetectionRow(),
    registryRow<OrientationEstimator>(),
    registryRow<OverlapEstimator>(),
    registryRow<BlackWhiteEstimator>(),
    registryRow<AttributeEstimator>(),
    bestShotRegistryRow(),
    headAndShouldersRegistryRow(),
    flowLivenessRegistryRow(),
    registryRow<HumanAttributeEstimator>(),
    eyeRegistryRow(),
    redEyeRegistryRow(),
};

}  // namespace

tolm::Span<const EstimatorEntry> estimatorRegistry() {
    // The span takes its length from the array, so a new row needs no count updated. It refers to
    // static storage and does not own the rows.
    return tolm::Span<const EstimatorEntry>(kEstimators);
}

}  // namespace tolm_internal
