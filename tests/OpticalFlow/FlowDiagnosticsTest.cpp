/*
 * Checks the optical flow helpers that print, and the coarse-to-fine drivers at the level of whole
 * images. The printing helpers are tested by capturing standard output and comparing it to the
 * letter, so spacing and wording count. The driver tests compare the returned flow and warped
 * image with a plain run, with a warp done by hand, or with a known translation. Flow arguments of
 * the level-wise driver are both its start and its result.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "FlowTestUtil.h"
#include "OpticalFlow/OpticalFlow.h"

namespace {

using flowtest::makeImage;
using flowtest::values;

// Four pixels give a 4x4 matrix with a row for each pixel. The diagonal counts the neighbours
// inside the image, 2 for a corner, and each such neighbour gets -1. Pixel 0 touches 1 and 2 but
// not 3, so its row is 2, -1, -1, 0 and sums to zero. A size of 0 prints nothing at all.
TEST(FlowDiagnostics, LaplacianMatrixOfATwoByTwoImage) {
    testing::internal::CaptureStdout();
    OpticalFlow::testLaplacian(2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  2  -1  -1   0 \n"
              " -1   2   0  -1 \n"
              " -1   0   2  -1 \n"
              "  0  -1  -1   2 \n");
    testing::internal::CaptureStdout();
    OpticalFlow::testLaplacian(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(FlowDiagnostics, SanityCheckPrintsTheMeanResidual) {
    const Image<double> Ix = makeImage(2, 1, 1, {1, 2});
    const Image<double> Iy = makeImage(2, 1, 1, {0, 1});
    const Image<double> It = makeImage(2, 1, 1, {-3, 0.5});
    testing::internal::CaptureStdout();
    // The three calls share one capture: (3 + 0.5) / 2 = 1.75, then (2 + 4.5) / 2 = 3.25. The last
    // one has a 1x1 image against 2x1 and prints the message in place of a mean.
    OpticalFlow::SanityCheck(Ix, Iy, It, 0, 0);  // mean |It|
    OpticalFlow::SanityCheck(Ix, Iy, It, 1, 2);  // |1 - 3| and |2 + 2 + 0.5|
    OpticalFlow::SanityCheck(Ix, Iy, Image<double>(1, 1, 1), 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "The mean error of |dx*u+dy*v+dt| is 1.75\n"
              "The mean error of |dx*u+dy*v+dt| is 3.25\n"
              "The dimensions of the derivatives don't match!\n");
}

TEST(FlowLevelLoops, WarpedOutputIsTheBicubicWarpClamped) {
    const Image<double> first = flowtest::patternImage(32, 28);
    Image<double> second = flowtest::patternImage(32, 28, 0.5, 0.25);
    second.data[100] = 1.7;  // the clamp shows
    Image<double> u, v, warped;
    OpticalFlow::Coarse2FineFlow(u, v, warped, first, second, 0.012, 0.75, 12, 1, 1, 4);
    Image<double> uPlain, vPlain, expected;
    // The form without a warped image must find the same flow, to the last bit: asking for the
    // warp may not influence the result.
    OpticalFlow::Coarse2FineFlow(uPlain, vPlain, first, second, 0.012, 0.75, 12, 1, 1, 4);
    EXPECT_EQ(values(u), values(uPlain));
    second.warpImageBicubicRef(first, expected, u, v);
    // The warp is clamped after interpolation, to 0..1, both because of the 1.7 set above and
    // because bicubic weights can overshoot.
    for (int i = 0; i < expected.elementCount; ++i)
        expected.data[i] = std::min(1.0, std::max(0.0, expected.data[i]));
    EXPECT_EQ(values(warped), values(expected));
}

TEST(FlowLevelLoops, LevelWiseDriverStartsFromTheGivenFlow) {
    const Image<double> first = flowtest::patternImage(30, 30);
    const Image<double> second = flowtest::patternImage(30, 30, 0.4, -0.3);
    // Started at the answer with equal images, the flow stays there.
    {
        // The flow must already have the size of the images, unlike in the other driver, which
        // accepts empty ones.
        Image<double> u(30, 30, 1), v(30, 30, 1), warped;
        // Output printed during this call is captured and dropped, not checked.
        testing::internal::CaptureStdout();
        OpticalFlow::Coarse2FineFlowLevel(u, v, warped, first, first, 0.012, 0.5, 2, 1, 1, 10);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(values(u), std::vector<double>(900, 0.0));
        EXPECT_EQ(values(warped), values(first));
    }
    // From zero it moves towards the translation.
    Image<double> u(30, 30, 1), v(30, 30, 1), warped;
    OpticalFlow::Coarse2FineFlowLevel(u, v, warped, first, second, 0.012, 0.5, 2, 3, 1, 20);
    double meanU = 0, meanV = 0;
    // A margin of 5 leaves 20 * 20 = 400 pixels, away from the borders. The limits are half of the
    // true shift (0.4, -0.3), so the direction and a fair part of the distance are required, not
    // convergence.
    for (int y = 5; y < 25; ++y)
        for (int x = 5; x < 25; ++x) meanU += u.data[y * 30 + x], meanV += v.data[y * 30 + x];
    EXPECT_GT(meanU / 400, 0.2);
    EXPECT_LT(meanV / 400, -0.15);
}

TEST(FlowLevelLoops, LevelWiseDriverWithoutLevelsKeepsTheFlow) {
    const Image<double> first = flowtest::patternImage(12, 10);
    const Image<double> second = flowtest::patternImage(12, 10, 1, 0);
    Image<double> u(12, 10, 1), v(12, 10, 1), warped;
    for (int i = 0; i < u.elementCount; ++i) u.data[i] = 1;
    // With no level to run, the given flow is returned as it came, and the warped image is still
    // made from it. The second pass relies on the first having left u and v alone.
    for (int levels : {0, -3}) {
        SCOPED_TRACE(levels);
        OpticalFlow::Coarse2FineFlowLevel(u, v, warped, first, second, 0.012, 0.5, levels, 1, 1, 5);
        EXPECT_EQ(values(u), std::vector<double>(120, 1.0));
        Image<double> expected;
        second.warpImageBicubicRef(first, expected, u, v);
        for (int i = 0; i < expected.elementCount; ++i)
            expected.data[i] = std::min(1.0, std::max(0.0, expected.data[i]));
        EXPECT_EQ(values(warped), values(expected));
    }
    // One column short. Only u is wrong here, which is enough for the throw.
    Image<double> wrongSize(11, 10, 1);
    EXPECT_THROW(OpticalFlow::Coarse2FineFlowLevel(wrongSize, v, warped, first, second, 0.012, 0.5,
                                                   2, 1, 1, 5),
                 std::invalid_argument);
}

}  // namespace
