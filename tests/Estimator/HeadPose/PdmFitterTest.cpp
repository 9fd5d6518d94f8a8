/*
 * Exercises the pose and shape fitter of the 68-point face model against targets with known
 * answers. Most tests project a model shape under a chosen pose, hand the resulting 136 x 1 column
 * to a fitter and check the pose or shape that comes back. A fitter gets its regularisation,
 * initialize, the local and global parameters and recompute before a fit is asked for. fit_global
 * comes next, and the single steps for scale and translation, angles and shape follow it. The
 * model is loaded once and shared read-only, while each fitter is built for one target.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Estimator/HeadPose/PdmFitter.h"
#include "Estimator/HeadPose/PdmFixtures.h"

namespace {

using headpose_test::load;
using headpose_test::pose;
using headpose_test::projectedTarget;
using headpose_test::sampleFile;
using headpose_test::zeroLocal;
using tolm_internal::linePDM;
using tolm_internal::PdmFitter;

// Landmarks per shape. Coordinates are stored axis by axis: x of landmark i is at i, y at i + 68
// and, in three-dimensional shapes, z at i + 136.
constexpr int kN = 68;

// The fitter takes a pose as a 6 x 1 matrix in the order scale, three angles, x and y translation.
cv::Mat_<float> column(const cv::Vec<float, 6>& g) {
    return (cv::Mat_<float>(6, 1) << g[0], g[1], g[2], g[3], g[4], g[5]);
}

// The static is loaded on the first call and then reused, so a refused load is reported only in
// the test that happens to call first.
const linePDM& sampleModel() {
    static const linePDM model = load(sampleFile());
    return model;
}

// A fitter prepared as the estimator prepares one pass.
void prepare(PdmFitter& fitter, const cv::Mat_<float>& local, const cv::Vec<float, 6>& g) {
    // Weight of the prior in the local fit, which pulls the shape towards the mean.
    // FitsBackAProjectedTarget shows its effect by lowering it to 1e-6.
    fitter.set_reg_coeff(10.0);
    fitter.initialize();
    fitter.set_local_params(local);
    fitter.set_global_params(column(g));
    // Takes no arguments, so the local and global parameters have to be in place before it.
    fitter.recompute();
}

// Each helper gives the derivative of the rotation matrix by one angle. Helper k is compared with
// a step in component k, so the order of the array has to follow the order of the angles in the
// vector.
TEST(PdmFitter, DerivativesMatchCentralDifferences) {
    using Helper = cv::Matx33f (*)(const cv::Vec3f&);
    const Helper helpers[] = {tolm_internal::euler2d_R_d_phi, tolm_internal::euler2d_R_d_gamma,
                              tolm_internal::euler2d_R_d_theta};
    // At zero many terms vanish or coincide, so a wrong sign could pass there; the mixed angles,
    // some beyond a quarter turn, bring such terms out.
    const cv::Vec3f angles[] = {
        {0.f, 0.f, 0.f}, {0.3f, -0.2f, 0.1f}, {-1.1f, 0.8f, 2.4f}, {0.6f, 1.2f, -0.9f}};
    // The central difference is off by about h squared, 1e-6, but float rounding of about 1e-7
    // divided by 2h adds some 5e-5. The tolerance of 2e-3 covers both.
    const float h = 1e-3f;
    for (const cv::Vec3f& v : angles) {
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(testing::Message() << v << " angle " << k);
            cv::Vec3f plus = v, minus = v;
            plus[k] += h;
            minus[k] -= h;
            // Dividing by plus[k] - minus[k] and not by 2h uses the step really taken after both
            // sums were rounded to float.
            const cv::Matx33f numeric = (tolm_internal::euler2RotationMatrix(plus) -
                                         tolm_internal::euler2RotationMatrix(minus)) *
                                        (1.f / (plus[k] - minus[k]));
            const cv::Matx33f analytic = helpers[k](v);
            for (int i = 0; i < 9; ++i) EXPECT_NEAR(analytic.val[i], numeric.val[i], 2e-3) << i;
        }
    }
}

// H from the jaw rows and the Gram matrices equals J'J multiplied out over
// all 68 landmarks; the Jacobian itself is the weighted projection of the
// 68-point basis.
TEST(PdmFitter, NormalMatrixFromGramMatricesEqualsJacobianProduct) {
    const linePDM& model = sampleModel();
    // All zeros will do, since nothing is fitted here: only the basis, the Jacobian and the normal
    // matrix are read.
    const cv::Mat_<float> target(136, 1, 0.f);
    for (const cv::Vec<float, 6>& g :
         {pose(1.f, 0.f, 0.f, 0.f, 0.f, 0.f), pose(1.5f, 0.3f, -0.5f, 0.8f, 10.f, 20.f),
          pose(0.7f, -1.0f, 0.9f, -2.2f, 0.f, 0.f)}) {
        SCOPED_TRACE(testing::Message() << g);
        PdmFitter fitter(target, model, 0);
        prepare(fitter, zeroLocal(model), g);
        const cv::Matx33f r = tolm_internal::euler2RotationMatrix({g[1], g[2], g[3]});
        const cv::Mat_<float>& basis68 = fitter.getBasis68();
        // Reference in double precision, with 68 x rows followed by 68 y rows, and one column for
        // each of the 88 shape modes.
        cv::Mat_<double> direct(136, 88);
        for (int i = 0; i < kN; ++i)
            for (int m = 0; m < 88; ++m) {
                // Only two rows of the rotation are used, as the projection drops depth. The scale
                // does not appear either, even for the poses with 1.5 and 0.7: the local fit
                // divides its residual by the scale instead, which is why scale 0 fails in
                // FailedSolvesAreReported.
                const double w = model.get_pt_weights()[i];
                const double x = basis68(i, m), y = basis68(i + kN, m), z = basis68(i + 2 * kN, m);
                direct(i, m) = w * (r(0, 0) * x + r(0, 1) * y + r(0, 2) * z);
                direct(i + kN, m) = w * (r(1, 0) * x + r(1, 1) * y + r(1, 2) * z);
            }
        const cv::Mat_<float> j = fitter.localJacobian();
        cv::Mat_<double> jd;
        j.convertTo(jd, CV_64F);
        EXPECT_LE(cv::norm(jd, direct, cv::NORM_INF), 1e-5);

        const cv::Mat_<double> expected = direct.t() * direct;
        cv::Mat_<double> h;
        fitter.localNormalMatrix(j).convertTo(h, CV_64F);
        // The bound is relative to the largest entry, because each entry is a sum of 136 products
        // and its float rounding grows with its size.
        EXPECT_LE(cv::norm(h, expected, cv::NORM_INF), 1e-4 * cv::norm(expected, cv::NORM_INF));
    }
}

// A target that is the projection of the 68-point mean shape under scale s,
// zero angles and translation (tx, ty) is fitted exactly.
TEST(PdmFitter, ZeroAnglesAreFittedExactly) {
    const linePDM& model = sampleModel();
    const cv::Vec<float, 6> truth = pose(2.f, 0.f, 0.f, 0.f, 100.f, 50.f);
    const cv::Mat_<float> target = projectedTarget(model, zeroLocal(model), truth);

    // With zero iterations fit_global does not move the pose, so each single step starts at the
    // exact solution and has to stay there.
    PdmFitter steps(target, model, 0);
    prepare(steps, zeroLocal(model), truth);
    cv::Mat_<float> g;
    ASSERT_TRUE(steps.fit_global(column(truth), g));  // current_shape only
    ASSERT_TRUE(steps.compute_s_t());
    EXPECT_NEAR(steps.getScale(), 2.f, 1e-5);
    EXPECT_NEAR(steps.getTranslation()[0], 100.f, 1e-3);
    EXPECT_NEAR(steps.getTranslation()[1], 50.f, 1e-3);
    ASSERT_TRUE(steps.compute_angles());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(steps.getRotation()[k], 0.f, 1e-6) << k;
    cv::Mat_<float> local;
    ASSERT_TRUE(steps.fit_local(local));
    ASSERT_EQ(local.rows, 88);
    ASSERT_EQ(local.cols, 1);
    // The target was made from zero coefficients, which is also where the prior pulls, so
    // regularisation adds no bias here.
    EXPECT_LE(cv::norm(local, cv::NORM_INF), 1e-4);

    // The global fit from the estimator's start lands there as well.
    const cv::Vec<float, 6> start = pose(1.f, 0.f, 0.f, 0.f, 0.f, 0.f);
    // This fit has to travel from scale 1 and no translation, hence the 20 iterations and bounds
    // ten times wider than those of the single steps.
    PdmFitter fitter(target, model, 20);
    prepare(fitter, zeroLocal(model), start);
    cv::Mat_<float> out;
    ASSERT_TRUE(fitter.fit_global(column(start), out));
    EXPECT_NEAR(out(0), 2.f, 1e-4);
    for (int k = 1; k <= 3; ++k) EXPECT_NEAR(out(k), 0.f, 1e-5) << k;
    EXPECT_NEAR(out(4), 100.f, 1e-2);
    EXPECT_NEAR(out(5), 50.f, 1e-2);
}

// Known scale, small angles, translation and shape: two passes of the
// estimator's procedure bring the pose back.
TEST(PdmFitter, FitsBackAProjectedTarget) {
    const linePDM& model = sampleModel();
    cv::Mat_<float> shapeTruth = zeroLocal(model);
    // With opposite signs, shrinking lowers one mode and raises the other, so the checks below can
    // tell it from a common offset.
    shapeTruth(0) = 3.f;
    shapeTruth(4) = -2.f;
    for (const cv::Vec<float, 6>& truth : {pose(1.6f, 0.1f, -0.15f, 0.05f, 320.f, 240.f),
                                           pose(3.f, -0.2f, 0.25f, -0.1f, 50.f, 400.f)}) {
        SCOPED_TRACE(testing::Message() << truth);
        const cv::Mat_<float> target = projectedTarget(model, shapeTruth, truth);
        PdmFitter fitter(target, model, 20);
        fitter.set_reg_coeff(10.0);
        fitter.initialize();
        cv::Mat_<float> global = column(pose(1.f, 0.f, 0.f, 0.f, 0.f, 0.f));
        cv::Mat_<float> local = zeroLocal(model);
        // Pose and shape are fitted in turn, each with the other held. The first pose is fitted
        // against the mean shape, so a second pass is needed to use the shape found. The
        // parameters are set and recomputed each time, because the jaw points depend on both.
        for (int pass = 0; pass < 2; ++pass) {
            fitter.set_local_params(local);
            fitter.set_global_params(global);
            fitter.recompute();
            ASSERT_TRUE(fitter.fit_global(global, global));
            ASSERT_TRUE(fitter.fit_local(local));
        }
        EXPECT_NEAR(global(0), truth[0], 0.02 * truth[0]);
        for (int k = 1; k <= 3; ++k) EXPECT_NEAR(global(k), truth[k], 0.01) << k;
        EXPECT_NEAR(global(4), truth[4], 2.f);
        EXPECT_NEAR(global(5), truth[5], 2.f);
        // The prior shrinks the two modes towards the mean shape; without
        // it the fit recovers them.
        EXPECT_GT(local(0), 1.f);
        EXPECT_LT(local(0), 3.f);
        EXPECT_LT(local(4), -0.5f);
        EXPECT_GT(local(4), -2.f);
        // Only the coefficient changes and nothing is recomputed: the shape is solved again from
        // the state of the last pass, now with almost no prior.
        fitter.set_reg_coeff(1e-6);
        cv::Mat_<float> unregularised;
        ASSERT_TRUE(fitter.fit_local(unregularised));
        EXPECT_NEAR(unregularised(0), 3.f, 0.25f);
        EXPECT_NEAR(unregularised(4), -2.f, 0.25f);
    }
}

// With zero iterations the output has two sources: scale and translation come from
// set_global_params, the angles from the argument of fit_global. The argument's scale 9 and
// translation 8 must not show up in the result.
TEST(PdmFitter, NoIterationsOnlyCopiesTheRotation) {
    const linePDM& model = sampleModel();
    const cv::Mat_<float> target =
        projectedTarget(model, zeroLocal(model), pose(2.f, 0.f, 0.f, 0.f, 9.f, 9.f));
    PdmFitter fitter(target, model, 0);
    prepare(fitter, zeroLocal(model), pose(1.5f, 0.f, 0.f, 0.f, 7.f, -3.f));
    // Starts with the wrong size, so the test also shows that the output is reshaped to 6 x 1.
    cv::Mat_<float> out(2, 2, 0.f);
    ASSERT_TRUE(fitter.fit_global(column(pose(9.f, 0.1f, 0.2f, 0.3f, 8.f, 8.f)), out));
    const cv::Mat_<float> expected = column(pose(1.5f, 0.1f, 0.2f, 0.3f, 7.f, -3.f));
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);
}

// FitsBackAProjectedTarget passes one matrix as input and output. If the result were written
// before the input was read, this run would differ from the one with separate matrices. Both do
// the same arithmetic, so the comparison is exact.
TEST(PdmFitter, GlobalFitReadsItsInputBeforeWritingTheSameMatrix) {
    const linePDM& model = sampleModel();
    const cv::Mat_<float> target =
        projectedTarget(model, zeroLocal(model), pose(1.2f, 0.1f, 0.2f, -0.1f, 30.f, 60.f));
    const cv::Vec<float, 6> start = pose(1.f, 0.05f, 0.1f, 0.f, 0.f, 0.f);
    cv::Mat_<float> separate;
    {
        PdmFitter fitter(target, model, 5);
        prepare(fitter, zeroLocal(model), start);
        ASSERT_TRUE(fitter.fit_global(column(start), separate));
    }
    PdmFitter fitter(target, model, 5);
    prepare(fitter, zeroLocal(model), start);
    cv::Mat_<float> same = column(start);
    ASSERT_TRUE(fitter.fit_global(same, same));
    EXPECT_EQ(cv::norm(same, separate, cv::NORM_INF), 0.0);
}

// Landmarks 5-11 have rigid weight 0: they leave scale and translation as
// they are, but still move the angle step and the local fit.
TEST(PdmFitter, ChinLandmarksDoNotMoveScaleAndTranslation) {
    const linePDM& model = sampleModel();
    const cv::Vec<float, 6> truth = pose(1.3f, 0.05f, -0.1f, 0.02f, 60.f, 70.f);
    const cv::Mat_<float> target = projectedTarget(model, zeroLocal(model), truth);
    // Copying a cv::Mat shares its data, so without clone the edits would change the first target
    // too.
    cv::Mat_<float> moved = target.clone();
    for (int i = 5; i <= 11; ++i) {
        moved(i) += 15.f;
        moved(i + kN) -= 25.f;
    }
    // A failed ASSERT leaves only this lambda, which is allowed because it returns void; the test
    // body then goes on with the failure recorded.
    auto run = [&](const cv::Mat_<float>& t, cv::Vec3f& rotation, float& s, cv::Vec2f& tr,
                   cv::Mat_<float>& local) {
        PdmFitter fitter(t, model, 0);
        prepare(fitter, zeroLocal(model), pose(1.f, 0.f, 0.f, 0.f, 0.f, 0.f));
        cv::Mat_<float> g;
        // The angle 0.1 is taken from here, while scale 1 and zero translation come from prepare.
        ASSERT_TRUE(fitter.fit_global(column(pose(1.f, 0.1f, 0.f, 0.f, 0.f, 0.f)), g));
        ASSERT_TRUE(fitter.compute_s_t());
        s = fitter.getScale();
        tr = fitter.getTranslation();
        ASSERT_TRUE(fitter.compute_angles());
        rotation = fitter.getRotation();
        ASSERT_TRUE(fitter.fit_local(local));
    };
    cv::Vec3f r1, r2;
    float s1 = 0, s2 = 0;
    cv::Vec2f t1, t2;
    cv::Mat_<float> l1, l2;
    run(target, r1, s1, t1, l1);
    run(moved, r2, s2, t2, l2);
    // Exact equality holds because weight 0 takes the moved points out of the sums altogether.
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(t1, t2);
    EXPECT_NE(r1, r2);
    EXPECT_GT(cv::norm(l1, l2, cv::NORM_INF), 1e-3);
}

TEST(PdmFitter, TargetChecks) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const cv::Mat_<float> good = projectedTarget(sampleModel(), zeroLocal(sampleModel()),
                                                 pose(1.f, 0.f, 0.f, 0.f, 50.f, 50.f));
    using Check = PdmFitter::TargetCheck;
    // Each case edits its own copy of a good target. The NaN goes to index 70, the y of landmark
    // 2, and the infinity to index 3, an x, so both halves of the column are covered.
    const struct {
        const char* name;
        std::function<void(cv::Mat_<float>&)> edit;
        Check expected;
    } cases[] = {
        {"Ordinary", [](cv::Mat_<float>&) {}, Check::Ok},
        {"NaN", [nan](cv::Mat_<float>& t) { t(70) = nan; }, Check::NotFinite},
        {"Infinite", [inf](cv::Mat_<float>& t) { t(3) = -inf; }, Check::NotFinite},
        {"AllAtOnePoint", [](cv::Mat_<float>& t) { t.setTo(12.f); }, Check::NoSpread},
        // The chin, brows and mouth alone do not fix the scale.
        {"OnlyNonRigidSpread",
         [](cv::Mat_<float>& t) {
             // Puts the 31 rigid landmarks on the point (5, 6) and leaves the other 37 spread out.
             // The scale is solved from the rigid ones alone, so the target still counts as having
             // no spread.
             for (int i = 0; i < kN; ++i) {
                 const bool rigid = i <= 4 || (i >= 12 && i <= 16) || (i >= 27 && i <= 47);
                 if (rigid) {
                     t(i) = 5.f;
                     t(i + kN) = 6.f;
                 }
             }
         },
         Check::NoSpread},
        {"OneRigidPointApart",
         [](cv::Mat_<float>& t) {
             t.setTo(12.f);
             // Landmark 30 is rigid, and a single y that differs by 1 is already enough spread.
             t(30 + kN) = 13.f;
         },
         Check::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat_<float> t = good.clone();
        c.edit(t);
        EXPECT_EQ(PdmFitter::checkTarget(t), c.expected);
    }
}

// A solve that cannot be factorised leaves the parameters it would set.
TEST(PdmFitter, FailedSolvesAreReported) {
    const linePDM& model = sampleModel();
    const cv::Mat_<float> target =
        projectedTarget(model, zeroLocal(model), pose(1.f, 0.f, 0.f, 0.f, 0.f, 0.f));
    PdmFitter fitter(target, model, 0);
    prepare(fitter, zeroLocal(model), pose(0.f, 0.1f, 0.2f, 0.3f, 0.f, 0.f));
    cv::Mat_<float> g;
    ASSERT_TRUE(fitter.fit_global(column(pose(0.f, 0.1f, 0.2f, 0.3f, 0.f, 0.f)), g));
    // Scale 0: the angle Jacobian vanishes and the local residual would be
    // divided by zero.
    EXPECT_FALSE(fitter.compute_angles());
    // These are the angles fit_global took over; a failed step stores no partial update.
    EXPECT_EQ(fitter.getRotation(), cv::Vec3f(0.1f, 0.2f, 0.3f));
    // Filled with 5 so that a write of zeros would be noticed as well.
    cv::Mat_<float> local = cv::Mat_<float>(88, 1, 5.f);
    EXPECT_FALSE(fitter.fit_local(local));
    EXPECT_EQ(cv::countNonZero(local != 5.f), 0);
}

// The count stays 0 until initialize has run, so code that relies on it has to come after that
// call.
TEST(PdmFitter, LandmarkCountAfterInitialize) {
    const cv::Mat_<float> target(136, 1, 0.f);
    PdmFitter fitter(target, sampleModel(), 20);
    EXPECT_EQ(fitter.getLandmarksNum(), 0);
    fitter.initialize();
    EXPECT_EQ(fitter.getLandmarksNum(), 68);
}

}  // namespace
