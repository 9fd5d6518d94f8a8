#include "Estimator/EstimatorRegistry.h"

#include "Estimator/AGS/AGSEstimator.h"
#include "Estimator/Background/BackgroundEstimator.h"
#include "Estimator/FishEye/FishEyeEstimator.h"
#include "Estimator/Glasses/GlassesEstimator.h"
#include "Estimator/HeadPose/HeadPoseRegistryRow.h"
#include "Estimator/NaturalLight/NaturalLightEstimator.h"
#include "Estimator/PortraitStyle/PortraitStyleEstimator.h"

namespace tolm_internal {
namespace {

const EstimatorEntry kEstimators[] = {
    registryRow<NaturalLightEstimator>(),
    registryRow<AGSEstimator>(),
    registryRow<GlassesEstimator>(),
    headPoseRegistryRow(),
    registryRow<FishEyeEstimator>(),
    registryRow<BackgroundEstimator>(),
    registryRow<PortraitStyleEstimator>(),
};

}  // namespace

tolm::Span<const EstimatorEntry> estimatorRegistry() {
    return tolm::Span<const EstimatorEntry>(kEstimators);
}

}  // namespace tolm_internal
