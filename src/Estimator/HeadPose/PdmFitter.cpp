/*
 * Places a 3-D shape over 68 image landmarks by alternating two linear solves for the pose, then
 * solves a third system for the mode coefficients. Scale, rotation and translation stay in the
 * fitter between calls: fit_global updates them through compute_s_t and compute_angles, and
 * fit_local takes them as fixed. The shape and basis rows come from initialize, and recompute
 * fills the jaw part for the current pose, so both belong before a fit. Shape columns are stacked
 * x, then y, then z, 68 rows each.
 */
#include "Estimator/HeadPose/PdmFitter.h"

#include <cmath>

namespace tolm_internal {
namespace {

constexpr int kN = PdmFitter::kLandmarks;

// Rigid weight of landmark i: the jaw's sides, the nose and the eyes fix
// scale and translation; the chin, the brows and the mouth move with
// expression.
float rigidWeight(int i) {
    return (i <= 4 || (i >= 12 && i <= 16) || (i >= 27 && i <= 47)) ? 1.f : 0.f;
}

// Landmark 3, for example, is read from rows 3, 71 and 139.
cv::Vec3f point(const cv::Mat_<float>& shape, int i) {
    return cv::Vec3f(shape(i), shape(i + kN), shape(i + 2 * kN));
}

float dot(const cv::Matx33f& m, int row, const cv::Vec3f& p) {
    return m(row, 0) * p[0] + m(row, 1) * p[1] + m(row, 2) * p[2];
}

// Solves into a temporary so that a failed factorisation leaves x as it was. Cholesky needs a
// symmetric positive definite matrix, which is why the callers pass normal equations.
bool solveCholesky(const cv::Mat_<float>& a, const cv::Mat_<float>& b, cv::Mat_<float>& x) {
    cv::Mat solution;
    if (!cv::solve(a, b, solution, cv::DECOMP_CHOLESKY)) return false;
    x = solution;
    return true;
}

}  // namespace

// Row 0 of the rotation does not contain a, so turning about x moves no projected x. Row 1 here is
// minus row 2 of the rotation and row 2 is its row 1, a quick check on the signs.
cv::Matx33f euler2d_R_d_phi(const cv::Vec3f& angles) {
    const float sa = std::sin(angles[0]), ca = std::cos(angles[0]);
    const float sb = std::sin(angles[1]), cb = std::cos(angles[1]);
    const float sc = std::sin(angles[2]), cc = std::cos(angles[2]);
    return cv::Matx33f(0.f, 0.f, 0.f,                                              //
                       ca * sb * cc - sa * sc, -sa * cc - ca * sb * sc, -ca * cb,  //
                       ca * sc + sa * sb * cc, ca * cc - sa * sb * sc, -sa * cb);
}

// At zero angles only two corners remain, 1 at the top right and -1 at the bottom left: a small b
// shifts a projected x by about b times the point's z.
cv::Matx33f euler2d_R_d_gamma(const cv::Vec3f& angles) {
    const float sa = std::sin(angles[0]), ca = std::cos(angles[0]);
    const float sb = std::sin(angles[1]), cb = std::cos(angles[1]);
    const float sc = std::sin(angles[2]), cc = std::cos(angles[2]);
    return cv::Matx33f(-sb * cc, sb * sc, cb,                 //
                       sa * cb * cc, -sa * cb * sc, sa * sb,  //
                       -ca * cb * cc, ca * cb * sc, -ca * sb);
}

// Column 2 of the rotation does not contain c, hence the zeros. Column 0 here is column 1 of the
// rotation, and column 1 is minus its column 0.
cv::Matx33f euler2d_R_d_theta(const cv::Vec3f& angles) {
    const float sa = std::sin(angles[0]), ca = std::cos(angles[0]);
    const float sb = std::sin(angles[1]), cb = std::cos(angles[1]);
    const float sc = std::sin(angles[2]), cc = std::cos(angles[2]);
    return cv::Matx33f(-cb * sc, -cb * cc, 0.f,                               //
                       ca * cc - sa * sb * sc, -ca * sc - sa * sb * cc, 0.f,  //
                       sa * cc + ca * sb * sc, ca * sb * cc - sa * sc, 0.f);
}

PdmFitter::TargetCheck PdmFitter::checkTarget(const cv::Mat_<float>& target) {
    // Finiteness has to be tested first: a NaN compares unequal to everything, so the spread test
    // below would report it as Ok.
    for (int r = 0; r < 2 * kN; ++r)
        if (!std::isfinite(target(r))) return TargetCheck::NotFinite;
    bool first = true;
    float x0 = 0.f, y0 = 0.f;
    for (int i = 0; i < kN; ++i) {
        if (rigidWeight(i) == 0.f) continue;
        if (first) {
            x0 = target(i);
            y0 = target(i + kN);
            first = false;
        } else if (target(i) != x0 || target(i + kN) != y0) {
            return TargetCheck::Ok;
        }
    }
    return TargetCheck::NoSpread;
}

PdmFitter::PdmFitter(const cv::Mat_<float>& target_, const linePDM& model_, unsigned iterations_)
    : model(model_), target(target_), rotation(0.f, 0.f, 0.f), iterations(iterations_) {
    for (int i = 0; i < kN; ++i) rigid_weights[i] = rigidWeight(i);
}

void PdmFitter::initialize() { model.initialize(shape68, basis68); }

// Assigning a cv::Mat shares its data. The clone keeps later writes to the caller's matrix from
// changing these coefficients.
void PdmFitter::set_local_params(const cv::Mat_<float>& local) { local_params = local.clone(); }

void PdmFitter::set_global_params(const cv::Mat_<float>& global) {
    scale = global(0);
    rotation = cv::Vec3f(global(1), global(2), global(3));
    translation = cv::Vec2f(global(4), global(5));
}

void PdmFitter::set_reg_coeff(double value) { reg_coeff = value; }

void PdmFitter::recompute() {
    const cv::Vec<float, 6> global(scale, rotation[0], rotation[1], rotation[2], translation[0],
                                   translation[1]);
    model.recompute(local_params, global, shape68, basis68);
}

bool PdmFitter::fit_global(const cv::Mat_<float>& in, cv::Mat_<float>& out) {
    // Built once per call: the loop below changes only the pose, while jaw points and coefficients
    // stay fixed.
    current_shape = shape68 + basis68 * local_params;
    // Read before `out` is written: the two may be one matrix.
    rotation = cv::Vec3f(in(1), in(2), in(3));
    bool solved = true;
    // compute_s_t goes first because the angle step uses its scale and translation. If the angle
    // step fails, the new scale and translation remain beside the old rotation and are still
    // written out. With 0 iterations nothing is solved and the result is true.
    for (unsigned i = 0; i < iterations && solved; ++i) solved = compute_s_t() && compute_angles();
    if (out.rows != 6 || out.cols != 1) out.create(6, 1);
    out(0) = scale;
    out(1) = rotation[0];
    out(2) = rotation[1];
    out(3) = rotation[2];
    out(4) = translation[0];
    out(5) = translation[1];
    return solved;
}

// With the rotation fixed the projection is linear in tx, ty and s, so one 3 x 3 system gives the
// minimum without iterating.
bool PdmFitter::compute_s_t() {
    const cv::Matx33f r = euler2RotationMatrix(rotation);
    float s0 = 0.f, sx = 0.f, sy = 0.f, spp = 0.f, bx = 0.f, by = 0.f, bp = 0.f;
    for (int i = 0; i < kN; ++i) {
        const float w = rigid_weights[i];
        const cv::Vec3f p = point(current_shape, i);
        const float px = w * dot(r, 0, p);
        const float py = w * dot(r, 1, p);
        const float x = target(i), y = target(i + kN);
        // These sums rely on weights of 0 or 1: s0 takes w squared while bx and by take it once,
        // which agree only for those values. The 31 rigid landmarks make s0 equal 31.
        s0 += w * w;
        sx += w * px;
        sy += w * py;
        spp += px * px + py * py;
        bx += w * x;
        by += w * y;
        bp += w * (x * px + y * py);
    }
    // The unknowns are ordered tx, ty, s. The zeros appear because tx enters only the x equations
    // and ty only the y equations.
    const cv::Mat_<float> a = (cv::Mat_<float>(3, 3) << s0, 0.f, sx, 0.f, s0, sy, sx, sy, spp);
    const cv::Mat_<float> b = (cv::Mat_<float>(3, 1) << bx, by, bp);
    cv::Mat_<float> solution;
    if (!solveCholesky(a, b, solution)) return false;
    translation = cv::Vec2f(solution(0), solution(1));
    scale = solution(2);
    return true;
}

bool PdmFitter::compute_angles() {
    const cv::Matx33f r = euler2RotationMatrix(rotation);
    const cv::Matx33f d[3] = {euler2d_R_d_phi(rotation), euler2d_R_d_gamma(rotation),
                              euler2d_R_d_theta(rotation)};
    cv::Mat_<float> residual(2 * kN, 1);
    cv::Mat_<float> jacobian(2 * kN, 3);
    for (int i = 0; i < kN; ++i) {
        const cv::Vec3f p = point(current_shape, i);
        // The residual is projection minus target, so the step solves for the negated right-hand
        // side below.
        residual(i) = scale * dot(r, 0, p) + translation[0] - target(i);
        residual(i + kN) = scale * dot(r, 1, p) + translation[1] - target(i + kN);
        for (int k = 0; k < 3; ++k) {
            jacobian(i, k) = scale * dot(d[k], 0, p);
            jacobian(i + kN, k) = scale * dot(d[k], 1, p);
        }
    }
    const cv::Mat_<float> jt = jacobian.t();
    cv::Mat_<float> delta;
    if (!solveCholesky(jt * jacobian, -(jt * residual), delta)) return false;
    // The angles are not wrapped and may leave the range -pi to pi; they are used only through
    // sines and cosines.
    rotation += cv::Vec3f(delta(0), delta(1), delta(2));
    return true;
}

cv::Mat_<float> PdmFitter::localJacobian() const {
    const cv::Matx33f r = euler2RotationMatrix(rotation);
    const std::vector<cv::Mat_<float>>& mats = model.get_mats();
    const std::vector<float>& w = model.get_pt_weights();
    const int m = basis68.cols;
    cv::Mat_<float> j(2 * kN, m);
    // Each of these mats is zero in one half, so one sum serves all 136 rows: row 20 gets its
    // value from the first three terms, row 88 (y of landmark 20) from the last three.
    for (int row = 0; row < 2 * kN; ++row)
        for (int c = 0; c < m; ++c)
            j(row, c) = r(0, 0) * mats[0](row, c) + r(0, 1) * mats[1](row, c) +
                        r(0, 2) * mats[2](row, c) + r(1, 0) * mats[3](row, c) +
                        r(1, 1) * mats[4](row, c) + r(1, 2) * mats[5](row, c);
    // The jaw rows of mats are zero because their model points change with the pose, so they are
    // filled from the basis rows chosen by recompute.
    for (int e = 0; e < linePDM::kLines; ++e)
        for (int c = 0; c < m; ++c) {
            const cv::Vec3f phi(basis68(e, c), basis68(e + kN, c), basis68(e + 2 * kN, c));
            j(e, c) = w[e] * dot(r, 0, phi);
            j(e + kN, c) = w[e] * dot(r, 1, phi);
        }
    return j;
}

// Expands J'J for the fixed landmarks into products that do not depend on the pose, leaving only
// the jaw rows to multiply. Products of an x-half and a y-half matrix vanish because their nonzero
// rows differ, so no such term is listed. The Gram matrices hold nothing for the jaw, so no
// landmark counts twice. The jacobian must have been built at the current rotation.
cv::Mat_<float> PdmFitter::localNormalMatrix(const cv::Mat_<float>& jacobian) const {
    const cv::Matx33f r = euler2RotationMatrix(rotation);
    const std::vector<cv::Mat_<float>>& mats = model.get_mats();
    const cv::Mat_<float> jawX = jacobian.rowRange(0, linePDM::kLines);
    const cv::Mat_<float> jawY = jacobian.rowRange(kN, kN + linePDM::kLines);
    cv::Mat_<float> h = jawX.t() * jawX;
    h += jawY.t() * jawY;
    // Row 0 of R weighs the x half (A1..A3), row 1 the y half (A4..A6).
    const struct {
        float coefficient;
        int mat;
    } terms[] = {
        {r(0, 0) * r(0, 0), 6},  {r(0, 1) * r(0, 1), 7},  {r(0, 2) * r(0, 2), 8},
        {r(1, 0) * r(1, 0), 12}, {r(1, 1) * r(1, 1), 13}, {r(1, 2) * r(1, 2), 14},
        {r(0, 0) * r(0, 1), 9},  {r(0, 1) * r(0, 2), 10}, {r(0, 0) * r(0, 2), 11},
        {r(1, 0) * r(1, 1), 15}, {r(1, 1) * r(1, 2), 16}, {r(1, 0) * r(1, 2), 17},
    };
    // Cross terms need no factor 2: mats[9], for instance, already holds both A1'A2 and A2'A1.
    for (const auto& term : terms) {
        const cv::Mat_<float>& g = mats[term.mat];
        for (int row = 0; row < h.rows; ++row) {
            float* out = h[row];
            const float* in = g[row];
            for (int c = 0; c < h.cols; ++c) out[c] += term.coefficient * in[c];
        }
    }
    return h;
}

bool PdmFitter::fit_local(cv::Mat_<float>& local) {
    if (scale == 0.f || !std::isfinite(scale)) return false;
    const cv::Matx33f r = euler2RotationMatrix(rotation);
    const std::vector<float>& w = model.get_pt_weights();
    const cv::Mat_<float> j = localJacobian();
    cv::Mat_<float> h = localNormalMatrix(j);
    // Modes of small variance are held closer to 0: with reg_coeff 2, an eigenvalue of 4 adds 0.5
    // and one of 0.5 adds 4. The division relies on positive eigenvalues.
    for (int m = 0; m < h.rows; ++m)
        h(m, m) =
            static_cast<float>(h(m, m) + reg_coeff / static_cast<double>(model.eigen_values(m)));

    cv::Mat_<float> residual(2 * kN, 1);
    for (int row = 0; row < 2 * kN; ++row)
        residual(row) =
            static_cast<float>(static_cast<double>(target(row)) / static_cast<double>(scale));
    // Dividing the projection by the scale keeps s out of the Jacobian. For target x 120, scale 2,
    // tx 20 and rotated mean x 45, the unweighted residual is 60 - (10 + 45) = 5.
    const float txs = translation[0] / scale;
    const float tys = translation[1] / scale;
    for (int i = 0; i < kN; ++i) {
        const cv::Vec3f mean = point(shape68, i);
        residual(i) = w[i] * (residual(i) - (txs + dot(r, 0, mean)));
        residual(i + kN) = w[i] * (residual(i + kN) - (tys + dot(r, 1, mean)));
    }
    // The residual is measured from the mean shape, so the solution is the full coefficient vector
    // and not a step added to the old one.
    return solveCholesky(h, j.t() * residual, local);
}

}  // namespace tolm_internal
