/*
 * Pins down the image operations that the flow solver is built from, using images small enough to
 * work out by hand. It covers filtering and derivatives, element-wise arithmetic, channel
 * reduction, resizing, warping and the inside-image mask. Pixels are stored row by row with their
 * channels interleaved, which is the order of the literal arrays. Results that are exact in
 * floating point are compared with EXPECT_EQ and the others with a tolerance. Mismatched shapes
 * are reported in two ways: the arithmetic prints a message and returns, while warping and masking
 * throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "FlowTestUtil.h"
#include "OpticalFlow/Image.h"
#include "OpticalFlow/OpticalFlow.h"

namespace {

using flowtest::makeImage;
using flowtest::values;

// The kernel is applied unflipped and samples beyond the edge repeat the edge pixel. The first
// output is 0.5 * 1 - 0.5 * 2 = -0.5 and the middle one 0.5 * 1 - 0.5 * 3 = -1; a flipped kernel
// would give the opposite signs.
TEST(FlowFilters, CorrelationWithEdgeReplication) {
    const double kernel[3] = {0.5, 0, -0.5};
    const double row[3] = {1, 2, 3};
    double out[3];
    ImageProcessing::hfiltering(row, out, 3, 1, 1, kernel, 1);
    EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{-0.5, -1, -0.5}));
    // The same kernel down a column; the second channel is filtered apart.
    const double column[6] = {1, 10, 2, 20, 3, 30};
    // Width 1, height 3 and two channels: 1, 2, 3 form the first channel and 10, 20, 30 the
    // second, so a stride that ignored the channels would mix them.
    double down[6];
    ImageProcessing::vfiltering(column, down, 1, 3, 2, kernel, 1);
    EXPECT_EQ(std::vector<double>(down, down + 6),
              (std::vector<double>{-0.5, -5, -1, -10, -0.5, -5}));
    // A negative half-width leaves zeros.
    double zeros[3] = {9, 9, 9};
    ImageProcessing::hfiltering(row, zeros, 3, 1, 1, kernel, -1);
    EXPECT_EQ(std::vector<double>(zeros, zeros + 3), std::vector<double>(3, 0.0));
}

// Shifting along one axis at a time shows which kernel and half-width pair belongs to which
// direction. Horizontally the rows 1 2 and 3 4 become 2 2 and 4 4; vertically both rows become 3
// 4. The last column or row repeats itself.
TEST(FlowFilters, SeparableFilterRunsHorizontalThenVertical) {
    const Image<double> image = makeImage(2, 2, 1, {1, 2, 3, 4});
    const double right[3] = {0, 0, 1};  // takes the right neighbour
    const double identity[1] = {1};
    Image<double> out;
    image.imfilter_hv(out, right, 1, identity, 0);
    EXPECT_EQ(values(out), (std::vector<double>{2, 2, 4, 4}));
    image.imfilter_hv(out, identity, 0, right, 1);
    EXPECT_EQ(values(out), (std::vector<double>{3, 4, 3, 4}));
}

TEST(FlowFilters, GaussianSmoothing) {
    const Image<double> image = makeImage(3, 1, 1, {0, 3, 6});
    Image<double> out;
    // With half-width 0 there is a single weight, which normalisation turns into 1, so sigma has
    // no effect.
    for (double sigma : {0.1, 1.0, 5.0}) {
        image.GaussianSmoothing(out, sigma, 0);
        EXPECT_EQ(values(out), values(image)) << sigma;
    }
    // sigma 1, half-width 1: weights e^-0.5, 1, e^-0.5 normalised.
    image.GaussianSmoothing(out, 1.0, 1);
    // side is about 0.274 and the centre weight is 1 - 2 * side. At the right end the replicated 6
    // gets the centre and one side weight, together 1 - side, which gives about 5.18. The middle
    // stays 3 by symmetry.
    const double side = std::exp(-0.5) / (1 + 2 * std::exp(-0.5));
    EXPECT_NEAR(out.data[0], side * 3, 1e-12);
    EXPECT_NEAR(out.data[1], 3, 1e-12);
    EXPECT_NEAR(out.data[2], side * 3 + (1 - side) * 6, 1e-12);
}

TEST(FlowDerivatives, SimpleAndFivePointForms) {
    const Image<double> row = makeImage(3, 1, 1, {1, 4, 9});
    Image<double> out;
    // The simple form is next minus current, and the last column, which has no next pixel, is set
    // to 0.
    row.dx(out, false);
    EXPECT_EQ(values(out), (std::vector<double>{3, 5, 0}));
    EXPECT_EQ(out.imageType, 1);
    row.dx(out, true);
    EXPECT_DOUBLE_EQ(out.data[0], 16.0 / 12);  // (1 - 8 * 1 + 8 * 4 - 9) / 12
    EXPECT_DOUBLE_EQ(out.data[1], 56.0 / 12);  // (1 - 8 * 1 + 8 * 9 - 9) / 12
    EXPECT_DOUBLE_EQ(out.data[2], 32.0 / 12);  // (1 - 8 * 4 + 8 * 9 - 9) / 12

    // Two interleaved channels, 1 4 9 and 0 1 3, are differenced down the rows separately, and the
    // last row is 0.
    const Image<double> column = makeImage(1, 3, 2, {1, 0, 4, 1, 9, 3});
    column.dy(out);
    EXPECT_EQ(values(out), (std::vector<double>{3, 1, 5, 2, 0, 0}));
    EXPECT_EQ(out.imageType, 1);
}

TEST(FlowArithmetic, ElementWiseOperations) {
    const Image<double> a = makeImage(2, 1, 1, {1, 2});
    const Image<double> b = makeImage(2, 1, 1, {3, 5});
    const Image<double> c = makeImage(2, 1, 1, {-1, 0.5});
    Image<double> r;
    r.Add(a, b);
    EXPECT_EQ(values(r), (std::vector<double>{4, 7}));
    // The factor applies to the second operand only: 1 + 2 * 3 = 7 and 2 + 2 * 5 = 12.
    r.Add(a, b, 2);
    EXPECT_EQ(values(r), (std::vector<double>{7, 12}));
    r.Subtract(a, b);
    EXPECT_EQ(values(r), (std::vector<double>{-2, -3}));
    r.Multiply(a, b);
    EXPECT_EQ(values(r), (std::vector<double>{3, 10}));
    r.Multiply(a, b, c);
    EXPECT_EQ(values(r), (std::vector<double>{-3, 5}));
    // The one-image forms accumulate into r, so these last two checks depend on the values left by
    // the calls before them: -3 + 1 = -2, then -2 - 3 = -5.
    r.Add(a);
    EXPECT_EQ(values(r), (std::vector<double>{-2, 7}));
    r.Add(b, -1);
    EXPECT_EQ(values(r), (std::vector<double>{-5, 2}));
}

TEST(FlowArithmetic, SizeMismatchReportsAndChangesNothing) {
    const Image<double> small = makeImage(2, 2, 1, {1, 2, 3, 4});
    const Image<double> tall(2, 3, 1);
    // Width and height agree with small, so the cases that use this image fail on the channel
    // count alone.
    const Image<double> twoChannel(2, 2, 2);
    struct Case {
        const char* message;
        std::function<void(Image<double>&)> op;
    };
    const Case cases[] = {
        {"Add", [&](Image<double>& r) { r.Add(tall); }},
        {"Add", [&](Image<double>& r) { r.Add(tall, 2.0); }},
        {"Add", [&](Image<double>& r) { r.Add(small, tall); }},
        {"Add", [&](Image<double>& r) { r.Add(small, twoChannel, 2.0); }},
        {"Subtract", [&](Image<double>& r) { r.Subtract(small, tall); }},
        {"Multiply", [&](Image<double>& r) { r.Multiply(small, tall); }},
        {"Multiply", [&](Image<double>& r) { r.Multiply(small, small, twoChannel); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh result per case shows that the operation returned before writing anything, and
        // keeps one case from affecting the next.
        Image<double> result = makeImage(2, 2, 1, {9, 8, 7, 6});
        testing::internal::CaptureStdout();
        c.op(result);
        EXPECT_EQ(
            testing::internal::GetCapturedStdout(),
            std::string("Error in image dimensions--function Image<T>::") + c.message + "()!\n");
        EXPECT_EQ(values(result), (std::vector<double>{9, 8, 7, 6}));
    }
}

// The old 5 x 5 x 3 shape of r is replaced, not treated as a mismatch. The type and channel order
// come from the operand as well, so results stay labelled like their input.
TEST(FlowArithmetic, ResultTakesTheFirstOperandsShape) {
    Image<double> a = makeImage(1, 2, 1, {1, 2});
    a.imageType = 1;
    a.channelOrder = 4;
    Image<double> r(5, 5, 3);
    r.Add(a, a);
    EXPECT_EQ(r.width, 1);
    EXPECT_EQ(r.height, 2);
    EXPECT_EQ(r.channels, 1);
    EXPECT_EQ(r.imageType, 1);
    EXPECT_EQ(r.channelOrder, 4);
    EXPECT_EQ(values(r), (std::vector<double>{2, 4}));
}

// Mode 0 is the mean, (3 - 1 + 2) / 3 = 4/3, and mode 1 the maximum. The negative value keeps the
// minimum distinct from both.
TEST(FlowChannels, CollapseAndDesaturate) {
    const Image<double> pixel = makeImage(1, 1, 3, {3, -1, 2});
    Image<double> out;
    pixel.collapse(out, 0);
    EXPECT_DOUBLE_EQ(out.data[0], 4.0 / 3);
    pixel.collapse(out, 1);
    EXPECT_EQ(out.data[0], 3);
    pixel.collapse(out, collapse_type(2));  // minimum
    EXPECT_EQ(out.data[0], -1);
    EXPECT_EQ(out.channels, 1);

    // Only the first channel is set, so the output is exactly that channel's luma weight. With
    // channelOrder 1 the first channel counts as blue and gets 0.114 instead of 0.299.
    Image<double> red = makeImage(1, 1, 3, {1, 0, 0});
    red.desaturate(out);
    EXPECT_DOUBLE_EQ(out.data[0], 0.299);
    red.channelOrder = 1;
    red.desaturate(out);
    EXPECT_DOUBLE_EQ(out.data[0], 0.114);
    // Other channel counts average.
    makeImage(1, 1, 2, {1, 2}).desaturate(out);
    EXPECT_EQ(out.data[0], 1.5);
    // One channel is copied whole.
    Image<double> grey = makeImage(2, 1, 1, {5, 6});
    grey.channelOrder = 3;
    grey.collapse(out, 1);
    EXPECT_EQ(values(out), (std::vector<double>{5, 6}));
    EXPECT_EQ(out.channelOrder, 3);
}

// Output index i samples the input at (i + 1) / ratio - 1. The type and channel order are reset by
// the resize.
TEST(FlowResize, ToSizeSamplesAtShiftedPositions) {
    // Width 4 -> 2 and height 2 -> 1: samples at x = 1, 3 of row 1.
    Image<double> image = makeImage(4, 2, 1, {10, 20, 30, 40, 50, 60, 70, 80});
    image.imageType = 1;
    image.channelOrder = 2;
    image.imresize(2, 1);
    EXPECT_EQ(values(image), (std::vector<double>{60, 80}));
    EXPECT_EQ(image.imageType, 0);
    EXPECT_EQ(image.channelOrder, 0);
    // 2 -> 3 columns: x = 1/(1.5) - 1, 2/(1.5) - 1, 3/(1.5) - 1.
    Image<double> wider = makeImage(2, 1, 1, {0, 3});
    wider.imresize(3, 1);
    EXPECT_DOUBLE_EQ(wider.data[0], 0);
    EXPECT_DOUBLE_EQ(wider.data[1], 1);
    EXPECT_DOUBLE_EQ(wider.data[2], 3);
    // An image without pixels resizes to zeros.
    Image<double> empty;
    // A default image gets its channel count by hand, because resizing to a width and height keeps
    // the channels and four values are expected.
    empty.channels = 1;
    empty.imresize(2, 2);
    EXPECT_EQ(values(empty), std::vector<double>(4, 0.0));
}

// A pixel x reads the source at x + u. A target is inside from 0 up to and including the last
// column, and anything else, NaN included, takes the reference value of x itself. In halfPixel, x
// = 1 reads position 1.5 and gets (2 + 4) / 2 = 3.
TEST(FlowWarp, BilinearTargetsInsideAreSampledOutsideTakeTheReference) {
    const Image<double> source = makeImage(3, 1, 1, {1, 2, 4});
    const Image<double> reference = makeImage(3, 1, 1, {-1, -2, -3});
    struct Case {
        const char* name;
        std::vector<double> u;
        std::vector<double> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"zeroFlowCopiesTheSource", {0, 0, 0}, {1, 2, 4}},
        {"halfPixel", {0.5, 0.5, 0}, {1.5, 3, 4}},
        {"lastColumnPlusOneIsOutside", {1, 1, 1}, {2, 4, -3}},
        {"exactlyTheLastColumnIsInside", {2, 1, 0}, {4, 4, 4}},
        {"justBeyondIsOutside", {-1e-9, 0, 1e-9}, {-1, 2, -3}},
        {"nanIsOutside", {nan, 0, 0}, {-1, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image<double> u(3, 1, 1), v(3, 1, 1), out;
        std::copy(c.u.begin(), c.u.end(), u.data);
        OpticalFlow::warpFL(out, reference, source, u, v);
        EXPECT_EQ(values(out), c.expected);

        // The same flow with u and v interleaved in one two-channel image must give the same
        // result. Only the even elements are written, so v stays 0.
        Image<double> flow(3, 1, 2), out2;
        for (int p = 0; p < 3; ++p) flow.data[2 * p] = c.u[p];
        OpticalFlow::warpFL(out2, reference, source, flow);
        EXPECT_EQ(values(out2), c.expected);
    }
    // A flow narrower than the images it should warp is refused.
    Image<double> u(2, 1, 1), v(2, 1, 1), out;
    EXPECT_THROW(OpticalFlow::warpFL(out, reference, source, u, v), std::invalid_argument);
}

TEST(FlowWarp, BicubicReproducesTheSourceAndItsCornerConditions) {
    Image<double> source = flowtest::patternImage(7, 6);
    const Image<double> reference(7, 6, 1);
    Image<double> u(7, 6, 1), v(7, 6, 1), out;
    // With zero flow the targets fall on grid points, where the cubic patch returns the pixel
    // value itself, so exact equality can be asked for.
    source.warpImageBicubicRef(reference, out, u, v);
    EXPECT_EQ(values(out), values(source));

    // The patch of one cell matches value and derivatives at its corners.
    const double f[4] = {1, 2, 4, 7}, fx[4] = {0.5, -1, 2, 0.25}, fy[4] = {3, 1, -2, 1},
                 fxy[4] = {0.1, 0.2, -0.3, 0.4};
    const int offsets[2][2] = {{0, 2}, {1, 3}};  // (x0,y0)=0, (x0,y1)=2, (x1,y0)=1, (x1,y1)=3
    double a[4][4];
    source.BicubicCoeff(a, f, fx, fy, fxy, offsets);
    // Evaluates the derivative of order ds in s and dt in t of the sum of a[i][j] * s^i * t^j.
    // Powers below the order vanish, so the loops start there, and each differentiation multiplies
    // by the exponent it lowers. At s = 0 the leading term survives because pow(0, 0) is 1.
    auto patch = [&](double s, double t, int ds, int dt) {
        double sum = 0;
        for (int i = ds; i < 4; ++i)
            for (int j = dt; j < 4; ++j) {
                double term = a[i][j];
                for (int k = 0; k < ds; ++k) term *= i - k;
                for (int k = 0; k < dt; ++k) term *= j - k;
                sum += term * std::pow(s, i - ds) * std::pow(t, j - dt);
            }
        return sum;
    };
    const int corner[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};  // element order of f
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        const double s = corner[c][0], t = corner[c][1];
        EXPECT_NEAR(patch(s, t, 0, 0), f[c], 1e-12);
        EXPECT_NEAR(patch(s, t, 1, 0), fx[c], 1e-12);
        EXPECT_NEAR(patch(s, t, 0, 1), fy[c], 1e-12);
        EXPECT_NEAR(patch(s, t, 1, 1), fxy[c], 1e-12);
    }
}

TEST(FlowWarp, BicubicShiftFollowsASmoothImage) {
    // A half-pixel shift of a smooth pattern lands close to the pattern's
    // own value there; outside targets take the reference.
    const int w = 20, h = 16;
    const Image<double> source = flowtest::patternImage(w, h);
    Image<double> reference(w, h, 1);
    for (int i = 0; i < reference.elementCount; ++i) reference.data[i] = -1;
    Image<double> u(w, h, 1), v(w, h, 1), out;
    // The content is read half a pixel to the right and a quarter pixel up, so the pattern's
    // formula gives the expected value at those same coordinates.
    for (int i = 0; i < u.elementCount; ++i) u.data[i] = 0.5, v.data[i] = -0.25;
    source.warpImageBicubicRef(reference, out, u, v);
    // Two pixels on each side are left out, which keeps the outside targets and the less accurate
    // derivatives at the border away from the tolerance.
    for (int y = 2; y < h - 2; ++y)
        for (int x = 2; x < w - 2; ++x)
            EXPECT_NEAR(out.data[y * w + x], flowtest::smoothPattern(x + 0.5, y - 0.25), 2e-3);
    EXPECT_EQ(out.data[0], -1);          // y - 0.25 < 0
    // The last pixel of row 1 is used because its row target 0.75 is inside, so only the column
    // decides.
    EXPECT_EQ(out.data[w + w - 1], -1);  // x + 0.5 > w - 1
}

// A target counts as inside when both coordinates lie at least the margin away from the outermost
// pixels, limits included. With u2 the columns map to 2, 2 and 2 + 1e-9, and only the last passes
// the limit of 2.
TEST(FlowMask, InsideByTheMargin) {
    Image<double> u = makeImage(3, 1, 1, {0, 0, 0});
    Image<double> v(3, 1, 1), mask;
    OpticalFlow::genInImageMask(mask, u, v, 0);
    EXPECT_EQ(values(mask), (std::vector<double>{1, 1, 1}));
    OpticalFlow::genInImageMask(mask, u, v, 1);
    EXPECT_EQ(values(mask), (std::vector<double>{0, 0, 0}));  // height 1 leaves no row inside
    Image<double> u2 = makeImage(3, 1, 1, {2, 1, 1e-9});
    OpticalFlow::genInImageMask(mask, u2, v, 0);
    EXPECT_EQ(values(mask), (std::vector<double>{1, 1, 0}));

    // One interleaved image holds u and v: pixel 0 moves to column 1, the last one, and is inside,
    // while a NaN in v alone puts pixel 1 outside.
    Image<double> flow = makeImage(2, 1, 2, {1, 0, 0, std::numeric_limits<double>::quiet_NaN()});
    OpticalFlow::genInImageMask(mask, flow, 0);
    EXPECT_EQ(values(mask), (std::vector<double>{1, 0}));
    // The form that takes a combined flow needs two channels, so the single-channel u is refused.
    EXPECT_THROW(OpticalFlow::genInImageMask(mask, u), std::invalid_argument);
}

}  // namespace
