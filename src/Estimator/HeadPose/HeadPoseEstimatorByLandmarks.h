#pragma once

#include <tolm/IHeadPoseEstimator.h>
#include <tolm/Landmarks.h>
#include <tolm/Result.h>

#include <memory>

#include "Estimator/HeadPose/PDM.h"

namespace tolm_internal {

// The landmarks mode of the head pose estimator: fits the shape model to 68
// landmarks and reports the fitted rotation. Holds its model by value;
// immutable after creation, so estimates may run concurrently.
class HeadPoseEstimatorByLandmarks {
public:
    // Global alternations of each fit pass, and the weight of the shape prior.
    static constexpr unsigned kGlobalIterations = 20;
    static constexpr double kRegularisation = 10.0;

    explicit HeadPoseEstimatorByLandmarks(linePDM&& model);

    // Loads dataPath + "/pdmcfg.bin". A missing or refused file logs
    // "[HeadPoseEstimator] Failed to load pdm data from <dataPath>" (after the
    // loader's own line for a file that cannot be opened) and gives
    // ModelNotLoaded with no object.
    static tolm::ResultValue<tolm::TOLMError, std::unique_ptr<HeadPoseEstimatorByLandmarks>> create(
        const char* dataPath);

    // Two fit passes from scale 1, zero angles, zero translation and zero
    // mode coefficients; pitch, yaw and roll are the fitted angles a, b, c
    // in degrees. InvalidLandmarks68 (logged) for landmarks that are not
    // finite or whose rigid points all coincide; Internal (logged) when a
    // solve fails or the angles come out not finite, or on an exception.
    // `out` is written only on Ok.
    tolm::Result<tolm::TOLMError> estimate(const tolm::Landmarks68& landmarks,
                                           tolm::HeadPoseEstimation& out) const;

    const linePDM& model() const { return pdm_; }

private:
    linePDM pdm_;
};

}  // namespace tolm_internal
