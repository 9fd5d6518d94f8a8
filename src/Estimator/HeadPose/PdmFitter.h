#pragma once

#include <array>
#include <opencv2/core.hpp>

#include "Estimator/HeadPose/PDM.h"

namespace tolm_internal {

// Derivatives of euler2RotationMatrix with respect to its angles a (phi),
// b (gamma) and c (theta), 3 x 3 each.
cv::Matx33f euler2d_R_d_phi(const cv::Vec3f& angles);
cv::Matx33f euler2d_R_d_gamma(const cv::Vec3f& angles);
cv::Matx33f euler2d_R_d_theta(const cv::Vec3f& angles);

// Fits the head pose model to 68 landmarks: the global parameters (scale,
// three angles, 2-D translation) of a scaled orthographic projection and the
// local mode coefficients.
//
// The target is the 136 x 1 landmark column (x of landmarks 0-67, then their
// y); with R0, R1 the first two rows of the rotation, point P_i of a 204-row
// shape (rows i, i+68, i+136) projects to (s R0.P_i + tx, s R1.P_i + ty).
// Global parameter columns are 6 x 1: (scale, a, b, c, tx, ty).
//
// Use: construct; set_reg_coeff; initialize; then per pass
// set_local_params, set_global_params, recompute, fit_global, fit_local.
// Every linear system is solved by Cholesky factorisation; an operation that
// solves one returns false when the factorisation fails, and then leaves the
// parameters it would have set as they were. Iterations are undamped and
// fixed in number: there is no convergence test.
//
// One thread per fitter; the model and the target are only read and must
// outlive the fitter.
class PdmFitter {
public:
    static constexpr int kLandmarks = linePDM::kLandmarks;

    enum class TargetCheck { Ok, NotFinite, NoSpread };
    // Whether a fit of `target` can succeed: every coordinate finite, and
    // the landmarks of rigid weight 1 (those that set scale and translation)
    // not all at one point, which would make the fitted scale 0.
    static TargetCheck checkTarget(const cv::Mat_<float>& target);

    PdmFitter(const cv::Mat_<float>& target, const linePDM& model, unsigned iterations);

    // The model's fixed 68-point correspondence into shape68 and basis68.
    void initialize();
    void set_local_params(const cv::Mat_<float>& local);
    // scale := row 0, rotation := rows 1-3, translation := rows 4-5.
    void set_global_params(const cv::Mat_<float>& global);
    void set_reg_coeff(double value);
    // Re-chooses the jaw points for the current parameters.
    void recompute();

    // current_shape := shape68 + basis68 * local_params; rotation := rows
    // 1-3 of `in` (scale and translation keep what they hold); then
    // `iterations` times compute_s_t and compute_angles. `out` (made 6 x 1)
    // receives the parameters, also after a failed solve; `in` and `out` may
    // be one matrix.
    bool fit_global(const cv::Mat_<float>& in, cv::Mat_<float>& out);
    // Weighted least squares for scale and translation at the current
    // rotation, over the landmarks of rigid weight 1.
    bool compute_s_t();
    // One Gauss-Newton step on the angles over all 68 landmarks.
    bool compute_angles();
    // Regularised, pt_weights-weighted least squares for the mode
    // coefficients at the current global parameters; writes the whole
    // coefficient vector into `local`. False, with `local` untouched, also
    // when the scale is 0 or not finite (the residual is divided by it).
    bool fit_local(cv::Mat_<float>& local);

    int getLandmarksNum() const { return shape68.rows / 3; }

    float getScale() const { return scale; }
    const cv::Vec3f& getRotation() const { return rotation; }
    const cv::Vec2f& getTranslation() const { return translation; }
    const cv::Mat_<float>& getShape68() const { return shape68; }
    const cv::Mat_<float>& getBasis68() const { return basis68; }
    const cv::Mat_<float>& getCurrentShape() const { return current_shape; }

    // Steps of fit_local, open so that their assembly can be checked.
    // The 136 x M Jacobian of the weighted projection (no scale factor):
    // the 51 fixed landmarks from the model's mats, the jaw rows multiplied
    // out from basis68.
    cv::Mat_<float> localJacobian() const;
    // J'J from the jaw rows of `jacobian` and the model's Gram matrices.
    cv::Mat_<float> localNormalMatrix(const cv::Mat_<float>& jacobian) const;

private:
    const linePDM& model;
    const cv::Mat_<float>& target;
    cv::Mat_<float> shape68;
    cv::Mat_<float> basis68;
    cv::Mat_<float> local_params;
    cv::Vec3f rotation;
    float scale = 0.f;
    cv::Vec2f translation;
    cv::Mat_<float> current_shape;
    std::array<float, kLandmarks> rigid_weights;
    double reg_coeff = 0.0;
    unsigned iterations;
};

}  // namespace tolm_internal
