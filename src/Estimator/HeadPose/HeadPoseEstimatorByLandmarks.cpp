/*
 * Estimates head pose by fitting a deformable 3D point model to 68 image landmarks and reading off
 * the fitted rotation. The model is loaded once and only read afterwards; each estimate keeps its
 * target, pose and shape coefficients in local variables. Landmarks are screened first, then pose
 * and shape are solved in turn, and the angles are converted to degrees.
 */
#include "Estimator/HeadPose/HeadPoseEstimatorByLandmarks.h"

#include <tolm/Log.h>

#include <cmath>
#include <string>
#include <utility>

#include "Estimator/HeadPose/PdmFitter.h"
#include "SDK/ExceptionHandler.h"

namespace tolm_internal {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The product is formed in float and the division done in double; pi/2 radians gives 90.
float degrees(float radians) {
    return static_cast<float>(static_cast<double>(radians * 180.f) / kPi);
}

}  // namespace

HeadPoseEstimatorByLandmarks::HeadPoseEstimatorByLandmarks(linePDM&& model)
    : pdm_(std::move(model)) {}

tolm::ResultValue<tolm::TOLMError, std::unique_ptr<HeadPoseEstimatorByLandmarks>>
HeadPoseEstimatorByLandmarks::create(const char* dataPath) {
    const std::string path = dataPath ? dataPath : "";
    linePDM model;
    if (!model.loadLinePdm(path)) {
        tolm::log::error("[HeadPoseEstimator] Failed to load pdm data from %s", path.c_str());
        return tolm::TOLMError::ModelNotLoaded;
    }
    return {tolm::TOLMError::Ok, std::make_unique<HeadPoseEstimatorByLandmarks>(std::move(model))};
}

tolm::Result<tolm::TOLMError> HeadPoseEstimatorByLandmarks::estimate(
    const tolm::Landmarks68& landmarks, tolm::HeadPoseEstimation& out) const {
    try {
        constexpr int n = linePDM::kLandmarks;
        // One column with the x values in rows 0 to 67 and the y values in rows 68 to 135:
        // landmark 3 fills rows 3 and 71. The shape model's projection uses the same layout.
        cv::Mat_<float> target(2 * n, 1);
        for (int i = 0; i < n; ++i) {
            target(i) = landmarks.landmarks[i].x;
            target(i + n) = landmarks.landmarks[i].y;
        }
        switch (PdmFitter::checkTarget(target)) {
            case PdmFitter::TargetCheck::NotFinite:
                tolm::log::error("[HeadPoseEstimator] landmarks are not finite.");
                return tolm::TOLMError::InvalidLandmarks68;
            case PdmFitter::TargetCheck::NoSpread:
                tolm::log::error("[HeadPoseEstimator] landmarks have no spread.");
                return tolm::TOLMError::InvalidLandmarks68;
            case PdmFitter::TargetCheck::Ok:
                break;
        }

        PdmFitter fitter(target, pdm_, kGlobalIterations);
        fitter.set_reg_coeff(kRegularisation);
        // Order: scale, angles a, b, c in radians, then the x and y translation, as
        // computeShape2DAll reads them.
        cv::Mat_<float> global = (cv::Mat_<float>(6, 1) << 1.f, 0.f, 0.f, 0.f, 0.f, 0.f);
        cv::Mat_<float> local = cv::Mat_<float>::zeros(pdm_.basis.cols, 1);
        fitter.initialize();
        bool fitted = true;
        // The second pass starts from the pose and shape found by the first. A failed solve ends
        // the loop, and the && skips the shape solve when the pose solve failed.
        for (int pass = 0; pass < 2 && fitted; ++pass) {
            fitter.set_local_params(local);
            fitter.set_global_params(global);
            fitter.recompute();
            fitted = fitter.fit_global(global, global) && fitter.fit_local(local);
        }
        const tolm::HeadPoseEstimation pose{degrees(global(1)), degrees(global(2)),
                                            degrees(global(3))};
        // The angles are tested for NaN and infinity even after a successful fit, before `out` is
        // touched.
        if (!fitted || !std::isfinite(pose.pitch) || !std::isfinite(pose.yaw) ||
            !std::isfinite(pose.roll)) {
            tolm::log::error("[HeadPoseEstimator] shape model fit failed.");
            return tolm::TOLMError::Internal;
        }
        out = pose;
        return tolm::TOLMError::Ok;
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return tolm::TOLMError::Internal;
    }
}

}  // namespace tolm_internal
