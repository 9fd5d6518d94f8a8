/*
 * Checks the coarse-to-fine flow computation, both on images directly and through the interface
 * that takes cv::Mat. Image pairs come from one smooth pattern sampled at shifted positions, so
 * the true motion is known. Results are compared exactly, either with a loop assembled here from
 * the same building blocks or between the two entry points. The computation also leaves state
 * behind, a display flag and the last noise estimate, and several tests read it after a call, so
 * the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FlowTestUtil.h"
#include "OpticalFlow/GaussianPyramid.h"
#include "OpticalFlow/Interface.h"
#include "OpticalFlow/OpticalFlow.h"

namespace {

using flowtest::values;

// The flow liveness parameters.
const OpticalFlowLib::Params kLiveness{0.012, 1.0, 20, 1, 1, 10};

// Matrix counterpart of the image pattern. Sampling at x - dx moves the content by +dx, so dx =
// 0.4 shifts it to the right and a negative dy shifts it up. Any type other than CV_64FC1 is
// written as three bytes per pixel, so callers may pass only that type or CV_8UC3.
cv::Mat patternMat(int width, int height, double dx, double dy, int type = CV_64FC1) {
    cv::Mat m(height, width, type);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double v = flowtest::smoothPattern(x - dx, y - dy);
            if (type == CV_64FC1)
                m.at<double>(y, x) = v;
            else
                m.at<cv::Vec3b>(y, x) =
                    cv::Vec3b(cv::saturate_cast<uchar>(255 * v), cv::saturate_cast<uchar>(200 * v),
                              cv::saturate_cast<uchar>(100 * v));
        }
    return m;
}

// The level loop spelled out from its parts, for the schedule and the flow
// rescaling between levels.
void referenceLevelLoop(Image<double>& u, Image<double>& v, const Image<double>& first,
                        const Image<double>& second, double alpha, double ratio, int minWidth,
                        int outer, int inner, int sor) {
    GaussianPyramid p1, p2;
    p1.ConstructPyramid(first, ratio, minWidth);
    p2.ConstructPyramid(second, ratio, minWidth);
    Image<double> f1, f2, warped;
    // Level 0 is the full size, so counting down runs from the coarsest level to the finest.
    for (int k = p1.levelCount - 1; k >= 0; --k) {
        OpticalFlow::im2feature(f1, p1.levels[k]);
        OpticalFlow::im2feature(f2, p2.levels[k]);
        const int w = p1.levels[k].width, h = p1.levels[k].height;
        // The coarsest level starts from zero flow. Warping by zero would give back the second
        // image, so its features are copied instead.
        if (k == p1.levelCount - 1) {
            u.allocate(w, h, 1);
            v.allocate(w, h, 1);
            warped.copyData(f2);
        } else {
            for (Image<double>* flow : {&u, &v}) {
                flow->imresize(w, h);
                // A displacement measured in pixels grows with the image: at ratio 0.5 the flow is
                // doubled. At ratio 1.0 the factor is 1, even though the pyramid then shrinks by
                // 0.75 per level.
                for (int i = 0; i < flow->elementCount; ++i) flow->data[i] *= 1.0 / ratio;
            }
            // Warping reads u and v at this level's size, so it has to come after the resize.
            OpticalFlow::warpFL(warped, f1, f2, u, v);
        }
        // Coarser levels are cheaper and get more work. With outer 2 and sor 4, level 3 runs 5
        // outer and 13 SOR iterations, level 0 just 2 and 4.
        OpticalFlow::SmoothFlowSOR(f1, f2, warped, u, v, alpha, outer + k, inner, sor + 3 * k);
    }
}

TEST(FlowLevelLoop, ScheduleAndRatioFollowTheLevels) {
    struct Case {
        const char* name;
        double ratio;
        int minWidth;
        int levels;
    };
    // The level counts fit log(minWidth / width) / log(step), truncated, for a width of 40: 12 at
    // step 0.75 gives 4.18, so 4; 8 at step 0.5 gives 2.32, so 2; 25 at step 0.75 gives 1.63, so
    // 1.
    const Case cases[] = {
        // 1.0 builds a 0.75 pyramid, the flow is carried unscaled.
        {"ratioOne", 1.0, 12, 4},
        // 0.5 doubles the flow at every level change.
        {"ratioHalf", 0.5, 8, 2},
        {"oneLevel", 0.75, 25, 1},
    };
    const Image<double> first = flowtest::patternImage(40, 36);
    const Image<double> second = flowtest::patternImage(40, 36, 0.6, -0.4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GaussianPyramid pyramid;
        pyramid.ConstructPyramid(first, c.ratio, c.minWidth);
        // Checked separately because the reference loop builds its pyramid with the same code: a
        // changed level count would alter both results alike and the comparison below would still
        // pass.
        ASSERT_EQ(pyramid.levelCount, c.levels);

        Image<double> u, v, uRef, vRef;
        OpticalFlow::Coarse2FineFlow(u, v, first, second, 0.012, c.ratio, c.minWidth, 2, 1, 4);
        referenceLevelLoop(uRef, vRef, first, second, 0.012, c.ratio, c.minWidth, 2, 1, 4);
        EXPECT_EQ(u.width, 40);
        EXPECT_EQ(u.height, 36);
        // Exact equality is intended. Both sides run the same operations in the same order, so any
        // difference points to the schedule or the rescaling.
        EXPECT_EQ(values(u), values(uRef));
        EXPECT_EQ(values(v), values(vRef));
    }
}

TEST(FlowLevelLoop, ProgressTextOnlyBeforeTheInterfaceIsUsed) {
    const Image<double> first = flowtest::patternImage(24, 20);
    const Image<double> second = flowtest::patternImage(24, 20, 0.3, 0.2);
    // The flag outlives the test, so its old value is kept here and put back at the end. Leaving
    // early would let the changed value reach later tests.
    const bool saved = OpticalFlow::IsDisplay.exchange(true);
    Image<double> u, v;
    testing::internal::CaptureStdout();
    OpticalFlow::Coarse2FineFlow(u, v, first, second, 0.012, 0.75, 12, 1, 1, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Constructing pyramid...done!\nPyramid level 1\nPyramid level 0\n");

    cv::Mat vx, vy;
    // A call through the interface switches the display off, and it stays off after returning: the
    // same direct call that printed above is silent below.
    OpticalFlowLib::Interface::Coarse2FineFlow(
        vx, vy, patternMat(24, 20, 0, 0), patternMat(24, 20, 0.3, 0.2), {0.012, 0.75, 12, 1, 1, 2});
    EXPECT_FALSE(OpticalFlow::IsDisplay);
    testing::internal::CaptureStdout();
    OpticalFlow::Coarse2FineFlow(u, v, first, second, 0.012, 0.75, 12, 1, 1, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    OpticalFlow::IsDisplay = saved;
}

TEST(FlowInterface, ReturnsTheLevelLoopsFlowAsFloats) {
    const cv::Mat first = patternMat(96, 96, 0, 0), second = patternMat(96, 96, 0.4, -0.3);
    // Starts with the wrong size and type to show that the interface replaces whatever the output
    // held.
    cv::Mat vx(3, 3, CV_8UC1), vy;
    OpticalFlowLib::Interface::Coarse2FineFlow(vx, vy, first, second, kLiveness);
    ASSERT_EQ(vx.type(), CV_32FC1);
    ASSERT_EQ(vy.type(), CV_32FC1);
    ASSERT_EQ(vx.size(), cv::Size(96, 96));
    ASSERT_EQ(vy.size(), cv::Size(96, 96));

    Image<double> u, v;
    // The numbers repeat kLiveness, so the sole difference allowed between the two routes is the
    // final conversion from double to float.
    OpticalFlow::Coarse2FineFlow(u, v, flowtest::patternImage(96, 96),
                                 flowtest::patternImage(96, 96, 0.4, -0.3), 0.012, 1.0, 20, 1, 1,
                                 10);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x) {
            ASSERT_EQ(vx.at<float>(y, x), static_cast<float>(u.data[y * 96 + x]));
            ASSERT_EQ(vy.at<float>(y, x), static_cast<float>(v.data[y * 96 + x]));
        }
    // The content moved right and up: the flow points that way inside.
    EXPECT_GT(vx.at<float>(48, 48), 0.2f);
    // Rows count downwards, so upward motion is negative. The limits are well below the true 0.4
    // and -0.3 because the solver runs few iterations and approaches the motion only roughly.
    EXPECT_LT(vy.at<float>(48, 48), -0.1f);
}

// Without any difference between the images the flow must be exactly zero, and each noise estimate
// along the way finds no usable residual.
TEST(FlowInterface, IdenticalImagesGiveZeroFlowAndReportEveryOuterIteration) {
    const cv::Mat image = patternMat(96, 96, 0, 0);
    cv::Mat vx, vy;
    testing::internal::CaptureStdout();
    OpticalFlowLib::Interface::Coarse2FineFlow(vx, vy, image, image, kLiveness);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cv::countNonZero(vx), 0);
    EXPECT_EQ(cv::countNonZero(vy), 0);
    // Five levels with 5, 4, 3, 2 and 1 outer iterations, three channels.
    std::string expected;
    // A level k runs 1 + k outer iterations, so levels 4 to 0 give 5 + 4 + 3 + 2 + 1 = 15
    // estimates, each reporting three channels: 45 messages.
    for (int i = 0; i < 15 * 3; ++i)
        expected +=
            "All the pixels are invalid in estimation Laplacian noise!!!\n"
            "Something severely wrong happened!!!\n";
    EXPECT_EQ(out, expected);
    // The last estimate remains readable after the call, with one fallback value per feature
    // channel of a grey image.
    ASSERT_EQ(OpticalFlow::LapPara.count, 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(OpticalFlow::LapPara[k], 0.001);
}

TEST(FlowInterface, ColourInputIsTakenAsRgb) {
    const cv::Mat first = patternMat(48, 40, 0, 0, CV_8UC3);
    const cv::Mat second = patternMat(48, 40, 0.5, 0, CV_8UC3);
    cv::Mat vx, vy;
    OpticalFlowLib::Interface::Coarse2FineFlow(vx, vy, first, second, kLiveness);
    EXPECT_EQ(vx.size(), cv::Size(48, 40));
    // The same pixels with the first channel marked red, as the interface
    // takes them: five feature channels, grey weighted 0.299 on channel 0.
    Image<double> a, b, u, v;
    // Both images are prepared by hand the way the interface does it, so that the direct call
    // below starts from the same data.
    for (auto [m, image] : {std::pair{&first, &a}, std::pair{&second, &b}}) {
        ASSERT_TRUE(
            ImageIO::fromCvMat(*m, image->data, image->width, image->height, image->channels));
        // The conversion fills in the data pointer and the three sizes but not the element count,
        // which has to be derived before the image is used.
        image->computeDimension();
        image->channelOrder = 0;
    }
    Image<double> features;
    OpticalFlow::im2feature(features, a);
    EXPECT_EQ(features.channels, 5);
    // The call left its last estimate, one scale per feature channel.
    EXPECT_EQ(OpticalFlow::LapPara.count, 5);
    OpticalFlow::Coarse2FineFlow(u, v, a, b, 0.012, 1.0, 20, 1, 1, 10);
    for (int i = 0; i < 48 * 40; ++i) ASSERT_EQ(vx.at<float>(i / 48, i % 48), float(u.data[i]));
}

TEST(FlowInterface, RefusedInputsThrowAndKeepTheOutputs) {
    const cv::Mat grey = patternMat(96, 96, 0, 0);
    struct Case {
        const char* name;
        cv::Mat first, second;
        OpticalFlowLib::Params params;
        bool invalidArgument;  // else std::runtime_error("toCvMat err")
    };
    // The unsupported types are paired so that size and channel count still agree; what they show
    // is the type error and not a mismatch. In the last case 73 / 96 is about 0.76, above the
    // pyramid step of 0.75, so not even one level fits.
    const Case cases[] = {
        {"otherSize", grey, patternMat(96, 95, 0, 0), kLiveness, true},
        {"otherChannelCount", grey, cv::Mat(96, 96, CV_64FC3, cv::Scalar::all(0.5)), kLiveness,
         true},
        {"ratioZero", grey, grey, {0.012, 0.0, 20, 1, 1, 10}, true},
        {"ratioNegative", grey, grey, {0.012, -1.0, 20, 1, 1, 10}, true},
        {"unsupportedType", cv::Mat(96, 96, CV_32FC1, cv::Scalar(0.5)), grey, kLiveness, false},
        {"bothUnsupported", cv::Mat(), cv::Mat(), kLiveness, false},
        {"secondUnsupported", grey, cv::Mat(96, 96, CV_16UC1, cv::Scalar(1)), kLiveness, false},
        {"noPyramidLevel", grey, grey, {0.012, 1.0, 73, 1, 1, 10}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat vx(2, 2, CV_8UC1, cv::Scalar(7)), vy;
        const uchar* kept = vx.data;
        // std::invalid_argument does not derive from std::runtime_error, so the two kinds of
        // refusal cannot be mistaken for each other.
        if (c.invalidArgument) {
            EXPECT_THROW(
                OpticalFlowLib::Interface::Coarse2FineFlow(vx, vy, c.first, c.second, c.params),
                std::invalid_argument);
        } else {
            try {
                OpticalFlowLib::Interface::Coarse2FineFlow(vx, vy, c.first, c.second, c.params);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "toCvMat err");
            }
        }
        // The same data pointer shows that the output was not reallocated, so a caller keeps its
        // earlier matrix when a call is refused.
        EXPECT_EQ(vx.data, kept);
        EXPECT_TRUE(vy.empty());
    }
}

// Expected flows are computed one after another first. Any state shared between running
// computations would make a threaded result differ from them.
TEST(FlowInterface, ConcurrentComputationsMatchSequentialOnes) {
    constexpr int kThreads = 4;
    std::vector<cv::Mat> firsts, seconds, expectedX(kThreads), expectedY(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        firsts.push_back(patternMat(96, 96, 0, 0));
        seconds.push_back(patternMat(96, 96, 0.2 * t, -0.1 * t));
        OpticalFlowLib::Interface::Coarse2FineFlow(expectedX[t], expectedY[t], firsts[t],
                                                   seconds[t], kLiveness);
    }
    // Sized before the threads start, so the vectors do not move while threads write to them. Each
    // thread writes its own slot; the inputs are shared but only read.
    std::vector<cv::Mat> gotX(kThreads), gotY(kThreads);
    std::vector<std::thread> threads;
    // Identical inputs of thread 0 print the noise messages; the others run
    // alongside, each with its own noise estimate.
    testing::internal::CaptureStdout();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The second round writes into outputs that already exist and runs on a thread that
            // has computed before, so leftovers of the first round would show.
            for (int repeat = 0; repeat < 2; ++repeat)
                OpticalFlowLib::Interface::Coarse2FineFlow(gotX[t], gotY[t], firsts[t], seconds[t],
                                                           kLiveness);
        });
    // All threads must be finished before the capture ends and the results are read. The captured
    // text is dropped, since its amount and order are not what is tested.
    for (std::thread& thread : threads) thread.join();
    testing::internal::GetCapturedStdout();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        // The infinity norm is the largest absolute difference, so 0 means that all pixels are
        // equal.
        EXPECT_EQ(cv::norm(gotX[t], expectedX[t], cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(gotY[t], expectedY[t], cv::NORM_INF), 0);
    }
}

}  // namespace
