/*
 * Checks the derivative, smoothness and solver steps of the optical flow against hand-worked
 * numbers and against a plain reimplementation. ShiftedPair supplies two feature images with a
 * known motion between them, and referenceSOR repeats the successive over-relaxation solve in
 * simple loops so that its results can be compared with SmoothFlowSOR bit for bit. The solvers
 * update warped, u and v in place, so warped has to agree with the starting flow and copies for a
 * comparison are taken before the call. The noise model and the per-channel noise estimate LapPara
 * are static state shared between calls, so tests that depend on them set them first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "FlowTestUtil.h"
#include "OpticalFlow/OpticalFlow.h"

namespace {

using flowtest::makeImage;
using flowtest::values;

// Feature images of the pattern and of its copy moved by (dx, dy).
struct ShiftedPair {
    // The second image is sampled from the formula at (x - dx, y - dy), not interpolated from the
    // first, so the true flow from first to second is (dx, dy) without resampling error.
    Image<double> first, second;
    ShiftedPair(int width, int height, double dx, double dy) {
        OpticalFlow::im2feature(first, flowtest::patternImage(width, height));
        OpticalFlow::im2feature(second, flowtest::patternImage(width, height, dx, dy));
    }
};

// Runs `body` with the noise model switched and restores it.
template <class Body>
void withNoiseModel(int model, Body body) {
    // noiseModel is shared by later tests, so the old value is kept and put back. An ASSERT that
    // fails inside body returns only from body, so the restore below still runs.
    const int saved = OpticalFlow::noiseModel.exchange(model);
    body();
    OpticalFlow::noiseModel = saved;
}

// The result has the sign of centre minus neighbours: for the row 0, 1, 2 with unit weights the
// left pixel gives 0 - 1 = -1, the middle (1 - 0) + (1 - 2) = 0 and the right 2 - 1 = 1. The
// solver's right-hand side relies on this sign. A missing neighbour adds nothing, so a constant
// image gives zero at the border too.
TEST(FlowLaplacian, DivergenceOfWeightedGradient) {
    Image<double> out;
    const Image<double> ones = makeImage(3, 2, 1, {1, 1, 1, 1, 1, 1});
    OpticalFlow::Laplacian(out, makeImage(3, 2, 1, {5, 5, 5, 5, 5, 5}), ones);
    EXPECT_EQ(values(out), std::vector<double>(6, 0.0));
    OpticalFlow::Laplacian(out, makeImage(3, 2, 1, {0, 1, 2, 0, 1, 2}), ones);
    EXPECT_EQ(values(out), (std::vector<double>{-1, 0, 1, -1, 0, 1}));
    // The flux between two pixels carries the weight of the first.
    OpticalFlow::Laplacian(out, makeImage(2, 1, 1, {0, 1}), makeImage(2, 1, 1, {3, 100}));
    EXPECT_EQ(values(out), (std::vector<double>{-3, 3}));

    // The sevens show whether the output is touched. A 2 x 3 weight has as many elements as the 3
    // x 2 image, so the shapes must be compared and not just the counts. On a mismatch the output
    // ends up as zeros and a message is printed, with no exception.
    Image<double> kept = makeImage(3, 2, 1, {7, 7, 7, 7, 7, 7});
    testing::internal::CaptureStdout();
    OpticalFlow::Laplacian(kept, ones, Image<double>(2, 3, 1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error in image dimension matching OpticalFlow::Laplacian()!\n");
    EXPECT_EQ(values(kept), std::vector<double>(6, 0.0));
}

TEST(FlowDerivativesOfPair, SmoothBlendThenDifferentiate) {
    const ShiftedPair pair(9, 7, 0.3, 0.2);
    Image<double> Ix, Iy, It;
    OpticalFlow::getDxs(Ix, Iy, It, pair.first, pair.second);

    // The smoothing weights add up to 1, so flat areas keep their value. The derivative weights
    // are the five-point central difference.
    const double smooth[5] = {0.02, 0.11, 0.74, 0.11, 0.02};
    const double derivative[5] = {1.0 / 12, -8.0 / 12, 0, 8.0 / 12, -1.0 / 12};
    // vfiltering writes through a raw pointer, so expectedIy needs its 9 x 7 x 3 shape beforehand;
    // the other outputs get theirs from the image operations.
    Image<double> s1, s2, blend, expectedIx, expectedIy(9, 7, 3), expectedIt;
    pair.first.imfilter_hv(s1, smooth, 2, smooth, 2);
    pair.second.imfilter_hv(s2, smooth, 2, smooth, 2);
    blend.copyData(s1);
    // The spatial derivatives are taken on 0.4 * first + 0.6 * second, both smoothed. Scaling in
    // place and then adding reproduces the rounding, which matters because the comparison below is
    // exact.
    for (int i = 0; i < blend.elementCount; ++i) blend.data[i] *= 0.4;
    blend.Add(s2, 0.6);
    blend.dx(expectedIx, true);
    ImageProcessing::vfiltering(blend.data, expectedIy.data, 9, 7, 3, derivative, 2);
    // The temporal derivative is second minus first on the smoothed images, before blending.
    // Swapping them would flip the sign of the recovered flow.
    expectedIt.Subtract(s2, s1);
    EXPECT_EQ(values(Ix), values(expectedIx));
    EXPECT_EQ(values(Iy), values(expectedIy));
    EXPECT_EQ(values(It), values(expectedIt));
    EXPECT_EQ(Ix.imageType, 1);
    EXPECT_EQ(Iy.imageType, 1);
    EXPECT_EQ(It.imageType, 1);
}

// The refinement written out with the image operations, one pixel after the
// other in row-major order, as a reference for the solver's exact values.
void referenceSOR(const Image<double>& first, const Image<double>& second, Image<double>& warped,
                  Image<double>& u, Image<double>& v, double alpha, int outer, int inner,
                  int sweeps, std::vector<double> initialScale = {}) {
    const int W = first.width, H = first.height, C = first.channels;
    // The noise scale starts at 0.02 per channel unless initialScale overrides the leading
    // entries. Here it only decides whether a channel counts at all; its size does not enter the
    // weight.
    Vector<double> scale;
    scale.allocate(C, 0.02);
    for (size_t k = 0; k < initialScale.size(); ++k) scale[static_cast<int>(k)] = initialScale[k];
    Image<double> du(W, H, 1), dv(W, H, 1), uu, vv, ux, uy, vx, vy, phi(W, H, 1), psi(W, H, C);
    Image<double> Ix, Iy, It, product, A11, A12, A22, B1, B2, Lu, Lv;
    for (int o = 0; o < outer; ++o) {
        // The derivatives are renewed once per outer iteration, because warped changes at the end
        // of each one. The inner iterations only renew the robust weights around the same
        // linearisation.
        OpticalFlow::getDxs(Ix, Iy, It, first, warped);
        du.reset();
        dv.reset();
        for (int h = 0; h < inner; ++h) {
            // In the first inner iteration the increment is zero, so the flow itself is copied.
            // Later ones measure smoothness on u + du, with du from the previous inner iteration.
            if (h == 0) {
                uu.copyData(u);
                vv.copyData(v);
            } else {
                uu.Add(u, du);
                vv.Add(v, dv);
            }
            uu.dx(ux);
            uu.dy(uy);
            vv.dx(vx);
            vv.dy(vy);
            // phi is the smoothness weight, 0.5 / sqrt(squared flow gradient + 1e-6). The small
            // constant bounds it: a flat flow gives 0.5 / 0.001 = 500. The grouping of the sum
            // fixes the rounding order needed for exact equality.
            for (int p = 0; p < W * H; ++p)
                phi.data[p] = 0.5 / std::sqrt(((ux.data[p] * ux.data[p] + uy.data[p] * uy.data[p]) +
                                               vx.data[p] * vx.data[p]) +
                                              vy.data[p] * vy.data[p] + 1e-6);
            for (int p = 0; p < W * H; ++p)
                for (int k = 0; k < C; ++k) {
                    const int i = p * C + k;
                    // r is the linearised brightness residual after the current increment. A large
                    // residual lowers the weight of that pixel and channel, while r = 0 gives 1 /
                    // (2 * 0.001) = 500.
                    const double r =
                        (Ix.data[i] * du.data[p] + It.data[i]) + Iy.data[i] * dv.data[p];
                    psi.data[i] = scale[k] < 1e-20 ? 0 : 1 / (2 * std::sqrt(r * r + 1e-6));
                }
            // Weights a product of derivatives by psi and averages it over the channels (collapse
            // mode 0), leaving one value per pixel for the 2 x 2 system.
            auto average = [&](const Image<double>& a, const Image<double>& b, Image<double>& out) {
                product.Multiply(psi, a, b);
                product.collapse(out, 0);
            };
            average(Ix, Iy, A12);
            average(Ix, Ix, A11);
            average(Iy, Iy, A22);
            average(Ix, It, B1);
            average(Iy, It, B2);
            // The Laplacian is taken of u and v without the increment, since the smoothness of du
            // and dv is handled by the neighbour sums in the sweeps.
            OpticalFlow::Laplacian(Lu, u, phi);
            OpticalFlow::Laplacian(Lv, v, phi);
            for (int p = 0; p < W * H; ++p) {
                B1.data[p] = -B1.data[p] - alpha * Lu.data[p];
                B2.data[p] = -B2.data[p] - alpha * Lv.data[p];
            }
            // The increment is cleared only after phi and psi have used it. The sweeps therefore
            // solve for the whole increment from zero, not for a correction to the previous one.
            du.reset();
            dv.reset();
            double* a = du.data;
            double* b = dv.data;
            for (int s = 0; s < sweeps; ++s)
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) {
                        const int p = y * W + x;
                        double S = 0, su = 0, sv = 0;
                        // Collects the weight sum S and the weighted neighbour increments. The
                        // left and upper neighbours already hold values of this sweep, the right
                        // and lower ones those of the previous sweep, so the visiting order
                        // affects the result.
                        auto take = [&](double w, int q) {
                            S += w, su += w * a[q], sv += w * b[q];
                        };
                        // Links to the left and above use the weight stored at that neighbour,
                        // links to the right and below the weight of p, so both ends of a link see
                        // the same weight. A corner pixel of a larger image takes only two terms.
                        if (x > 0) take(phi.data[p - 1], p - 1);
                        if (x < W - 1) take(phi.data[p], p + 1);
                        if (y > 0) take(phi.data[p - W], p - W);
                        if (y < H - 1) take(phi.data[p], p + W);
                        // Over-relaxation with factor 1.8, hence 1 - 1.8 = -0.8 for the old value.
                        // The term 0.05 * alpha keeps the divisor positive when the data weight
                        // and S are both zero.
                        a[p] = -0.8 * a[p] + 1.8 * (B1.data[p] - A12.data[p] * b[p] + alpha * su) /
                                                 (A11.data[p] + 0.05 * alpha + alpha * S);
                        // This uses a[p] as just updated. Computing both from the old values would
                        // be a different iteration and break the exact match.
                        b[p] = -0.8 * b[p] + 1.8 * (B2.data[p] - A12.data[p] * a[p] + alpha * sv) /
                                                 (A22.data[p] + 0.05 * alpha + alpha * S);
                    }
        }
        // The total flow must be updated before warping, because the next outer iteration
        // linearises around the new warp. The noise scale is then estimated from that same warp.
        u.Add(du);
        v.Add(dv);
        OpticalFlow::warpFL(warped, first, second, u, v);
        OpticalFlow::estLaplacianNoise(first, warped, scale);
    }
}

TEST(FlowSOR, MatchesTheRowMajorReferenceExactly) {
    struct Case {
        const char* name;
        int width, height;
        int outer, inner, sweeps;
    };
    const Case cases[] = {
        {"oneOfEach", 11, 9, 1, 1, 1},
        // Bands of rows, a height that is not a multiple of them, and the
        // inner iterations' total flow u + du.
        {"severalIterations", 17, 13, 2, 3, 7},
        // Bands of rows clear of the top and bottom rows.
        {"innerBands", 23, 29, 2, 2, 6},
        {"singleRow", 6, 1, 2, 1, 4},
        {"singleColumn", 1, 5, 2, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShiftedPair pair(c.width, c.height, 0.35, -0.25);
        Image<double> u(c.width, c.height, 1), v(c.width, c.height, 1), warped;
        // A starting flow that is not zero and varies from pixel to pixel makes the smoothness
        // terms count from the first iteration. The warp below is made from this flow so that the
        // two agree.
        for (int i = 0; i < u.elementCount; ++i) u.data[i] = 0.01 * (i % 7), v.data[i] = -0.02;
        OpticalFlow::warpFL(warped, pair.first, pair.second, u, v);
        Image<double> uRef(u), vRef(v), warpedRef(warped);

        // Swallows whatever the calls print; the text is not checked.
        testing::internal::CaptureStdout();
        OpticalFlow::SmoothFlowSOR(pair.first, pair.second, warped, u, v, 0.05, c.outer, c.inner,
                                   c.sweeps);
        referenceSOR(pair.first, pair.second, warpedRef, uRef, vRef, 0.05, c.outer, c.inner,
                     c.sweeps);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(values(u), values(uRef));
        EXPECT_EQ(values(v), values(vRef));
        EXPECT_EQ(values(warped), values(warpedRef));
    }
}

TEST(FlowSOR, DirectCallStartsFromAndLeavesTheSharedEstimate) {
    // A scale below 1e-20 switches its channel off; 0.001 keeps it on.
    const ShiftedPair pair(14, 12, 0.3, -0.2);
    // Runs one outer and one inner iteration with 6 sweeps from zero flow, for which the second
    // image is its own warp. The solver reads its scales from the shared LapPara, the reference
    // gets them as an argument.
    auto run = [&](std::vector<double> scale, Image<double>& u, bool reference) {
        Image<double> v(14, 12, 1), warped(pair.second);
        u.allocate(14, 12, 1);
        if (reference) {
            referenceSOR(pair.first, pair.second, warped, u, v, 0.05, 1, 1, 6, scale);
        } else {
            OpticalFlow::LapPara.allocate(static_cast<int>(scale.size()));
            for (size_t k = 0; k < scale.size(); ++k) OpticalFlow::LapPara[int(k)] = scale[k];
            OpticalFlow::SmoothFlowSOR(pair.first, pair.second, warped, u, v, 0.05, 1, 1, 6);
        }
    };
    Image<double> off, offRef, on;
    run({0.001, 1e-21, 0.02}, off, false);
    // LapPara must be read before the next solver run overwrites it. The estimate is renewed after
    // the flow update, so the channel was still off during the solve.
    ASSERT_EQ(OpticalFlow::LapPara.count, 3);
    EXPECT_GT(OpticalFlow::LapPara[1], 1e-20);  // re-estimated from the residual
    run({0.001, 1e-21, 0.02}, offRef, true);
    // Only the middle scale differs, now just above the threshold, so a difference between off and
    // on comes from that channel alone.
    run({0.001, 1e-19, 0.02}, on, false);
    EXPECT_EQ(values(off), values(offRef));
    EXPECT_NE(values(off), values(on));
}

TEST(FlowSOR, RecoversASubPixelTranslation) {
    // Content moved by (0.4, -0.3): away from the border every flow vector
    // is within 0.05 pixel of it.
    const ShiftedPair pair(40, 40, 0.4, -0.3);
    Image<double> u(40, 40, 1), v(40, 40, 1), warped;
    warped.copyData(pair.second);
    OpticalFlow::SmoothFlowSOR(pair.first, pair.second, warped, u, v, 0.012, 10, 1, 50);
    // A margin of 5 pixels is left out, since near the border targets can leave the image and take
    // the reference there. The error is the length of the difference vector, not a bound per
    // component.
    for (int y = 5; y < 35; ++y)
        for (int x = 5; x < 35; ++x) {
            const int p = y * 40 + x;
            EXPECT_NEAR(std::hypot(u.data[p] - 0.4, v.data[p] + 0.3), 0, 0.05) << x << "," << y;
        }
}

// Equal images have a zero temporal derivative and the flow starts at zero, so the right-hand side
// vanishes and the sweeps have nothing to add. The comparison is exact; a negative zero also
// compares equal to 0.0.
TEST(FlowSOR, IdenticalImagesKeepZeroFlow) {
    const ShiftedPair pair(12, 10, 0, 0);
    for (int model : {1, 0, 2}) {
        SCOPED_TRACE(model);
        withNoiseModel(model, [&] {
            Image<double> u(12, 10, 1), v(12, 10, 1), warped(pair.second);
            testing::internal::CaptureStdout();
            OpticalFlow::SmoothFlowSOR(pair.first, pair.second, warped, u, v, 0.012, 2, 2, 5);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(values(u), std::vector<double>(120, 0.0));
            EXPECT_EQ(values(v), std::vector<double>(120, 0.0));
        });
    }
}

TEST(FlowSOR, IterationCountsAtAndBelowZero) {
    const ShiftedPair pair(8, 6, 0.3, 0.1);
    Image<double> u(8, 6, 1), v(8, 6, 1);
    Image<double> warped(8, 6, 3);
    for (int i = 0; i < warped.elementCount; ++i) warped.data[i] = 9;

    // No outer iteration: nothing at all happens.
    OpticalFlow::SmoothFlowSOR(pair.first, pair.second, warped, u, v, 0.012, 0, 1, 10);
    EXPECT_EQ(values(warped), std::vector<double>(144, 9.0));

    // No inner iteration or no sweep: the flow stays, the warp is still
    // renewed.
    for (int inner : {0, 1}) {
        SCOPED_TRACE(inner);
        Image<double> w(warped);
        // The last argument pairs inner 0 with one sweep and inner 1 with no sweep, so exactly one
        // of the two counts is zero in each pass.
        OpticalFlow::SmoothFlowSOR(pair.first, pair.second, w, u, v, 0.012, 1, inner, 1 - inner);
        EXPECT_EQ(values(u), std::vector<double>(48, 0.0));
        EXPECT_EQ(values(w), values(pair.second));  // zero flow warps onto itself
    }
}

TEST(FlowSOR, DegenerateLevelsStayFinite) {
    // A 1 x 1 level has no neighbours; with no data weight (noise model
    // none) the damping alone keeps the diagonal positive.
    for (int model : {1, 2}) {
        SCOPED_TRACE(model);
        withNoiseModel(model, [&] {
            // With replicated edges a single pixel has zero spatial derivatives, so for alpha
            // 0.012 the diagonal is only 0.05 * 0.012 = 0.0006.
            Image<double> first = makeImage(1, 1, 3, {0.5, 0, 0});
            Image<double> second = makeImage(1, 1, 3, {0.7, 0, 0});
            Image<double> u = makeImage(1, 1, 1, {0.5}), v(1, 1, 1), warped(second);
            testing::internal::CaptureStdout();
            OpticalFlow::SmoothFlowSOR(first, second, warped, u, v, 0.012, 2, 1, 3);
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(std::isfinite(u.data[0]));
            EXPECT_TRUE(std::isfinite(v.data[0]));
            Image<double> big = flowtest::patternImage(6, 5), f1, f2;
            OpticalFlow::im2feature(f1, big);
            OpticalFlow::im2feature(f2, flowtest::patternImage(6, 5, 0.5, 0));
            Image<double> uu(6, 5, 1), vv(6, 5, 1), w(f2);
            // The starting flow rises from 0 to 0.5 across the six columns, so its gradient is not
            // zero.
            for (int i = 0; i < 30; ++i) uu.data[i] = (i % 6) * 0.1;
            OpticalFlow::SmoothFlowSOR(f1, f2, w, uu, vv, 0.012, 1, 1, 5);
            for (double value : values(uu)) EXPECT_TRUE(std::isfinite(value));
        });
    }
}

// Each call passes a single argument of the wrong shape: the second image, the warp, a two-channel
// u, and the second image again for the PDE solver.
TEST(FlowSOR, ImagesOfDifferentShapesAreRefused) {
    const ShiftedPair pair(8, 6, 0, 0);
    Image<double> u(8, 6, 1), v(8, 6, 1), warped(pair.second), small(7, 6, 3), flow2(8, 6, 2);
    EXPECT_THROW(OpticalFlow::SmoothFlowSOR(pair.first, small, warped, u, v, 0.012, 1, 1, 1),
                 std::invalid_argument);
    EXPECT_THROW(OpticalFlow::SmoothFlowSOR(pair.first, pair.second, small, u, v, 0.012, 1, 1, 1),
                 std::invalid_argument);
    EXPECT_THROW(
        OpticalFlow::SmoothFlowSOR(pair.first, pair.second, warped, flow2, v, 0.012, 1, 1, 1),
        std::invalid_argument);
    EXPECT_THROW(OpticalFlow::SmoothFlowPDE(pair.first, small, warped, u, v, 0.012, 1, 1, 1),
                 std::invalid_argument);
}

TEST(FlowPDE, EqualImagesStopAtOnceAndTranslationIsFollowed) {
    {
        // A conjugate-gradient step divides by a product that is zero when the residual is zero.
        // The exact zeros expected here would fail on a NaN from such a step.
        const ShiftedPair pair(10, 8, 0, 0);
        Image<double> u(10, 8, 1), v(10, 8, 1), warped(pair.second);
        testing::internal::CaptureStdout();
        OpticalFlow::SmoothFlowPDE(pair.first, pair.second, warped, u, v, 0.012, 1, 1, 20);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(values(u), std::vector<double>(80, 0.0));
        EXPECT_EQ(values(v), std::vector<double>(80, 0.0));
    }
    // The conjugate-gradient solve moves the flow towards the translation.
    const ShiftedPair pair(30, 30, 0.4, -0.3);
    Image<double> u(30, 30, 1), v(30, 30, 1), warped(pair.second);
    OpticalFlow::SmoothFlowPDE(pair.first, pair.second, warped, u, v, 0.012, 5, 1, 30);
    // The mean over the inner 20 x 20 = 400 pixels is tested instead of single pixels, with a
    // wider tolerance than for the SOR solver.
    double meanU = 0, meanV = 0;
    for (int y = 5; y < 25; ++y)
        for (int x = 5; x < 25; ++x) meanU += u.data[y * 30 + x], meanV += v.data[y * 30 + x];
    EXPECT_NEAR(meanU / 400, 0.4, 0.1);
    EXPECT_NEAR(meanV / 400, -0.3, 0.1);
}

}  // namespace
