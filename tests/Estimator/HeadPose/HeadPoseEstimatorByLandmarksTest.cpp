/*
 * Checks the landmark mode of the head pose estimation by a round trip: the sample model is
 * projected under a known pose, the projected points go back in as landmarks, and the angles that
 * come out must match. Other tests feed landmarks or a model that cannot be fitted and look at the
 * error code, the logged line and the output, which must keep its old values. The last test runs
 * one shared estimator on several threads. The tests get an estimator on the sample data through
 * one helper and must check it before use.
 */
#include <gtest/gtest.h>
#include <sample_face/FaceLayout68.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Estimator/HeadPose/HeadPoseEstimatorByLandmarks.h"
#include "Estimator/HeadPose/PdmFixtures.h"
#include "support/LogCapture.h"

namespace {

using headpose_test::load;
using headpose_test::pose;
using headpose_test::projectedTarget;
using headpose_test::sampleFile;
using headpose_test::zeroLocal;
using tolm::TOLMError;
using tolm_internal::HeadPoseEstimatorByLandmarks;

// Poses in these tests are in radians, the estimator answers in degrees: 0.3 becomes about 17.19.
constexpr double kDegreesPerRadian = 180.0 / 3.14159265358979323846;

// The target holds the 68 x values first and then the 68 y values, so landmark 2 takes elements 2
// and 70.
tolm::Landmarks68 landmarksOf(const cv::Mat_<float>& target) {
    tolm::Landmarks68 l;
    for (int i = 0; i < 68; ++i) l.landmarks[i] = {target(i), target(i + 68)};
    return l;
}

// The model's frontal-shape landmarks under `global`.
tolm::Landmarks68 landmarksAt(const tolm_internal::linePDM& model,
                              const cv::Vec<float, 6>& global) {
    return landmarksOf(projectedTarget(model, zeroLocal(model), global));
}

// A failed create is only recorded here, because a fatal assertion cannot be used in a function
// that returns a value. The pointer may then be null, so callers assert it first.
std::unique_ptr<HeadPoseEstimatorByLandmarks> sampleEstimator() {
    auto created = HeadPoseEstimatorByLandmarks::create(KORVANE_SAMPLE_DATA_DIR);
    EXPECT_EQ(created.getError(), TOLMError::Ok);
    return std::move(created.value);
}

// The sample layout is the frontal view of the sample model.
TEST(HeadPoseByLandmarks, SampleLayoutIsFrontal) {
    const auto estimator = sampleEstimator();
    ASSERT_TRUE(estimator);
    const std::array<float, 136> layout = sample_face::faceLayout68();
    tolm::Landmarks68 l;
    // The layout also stores all x before all y. One scale for both axes and a shift move the face
    // without turning it, so the angles must stay at zero.
    for (int i = 0; i < 68; ++i)
        l.landmarks[i] = {50.f + 200.f * layout[i], 30.f + 200.f * layout[68 + i]};
    // Starting at 9 makes an output that was never written fail the checks against zero.
    tolm::HeadPoseEstimation out{9.f, 9.f, 9.f};
    ASSERT_EQ(estimator->estimate(l, out).getError(), TOLMError::Ok);
    EXPECT_NEAR(out.pitch, 0.f, 0.05f);
    EXPECT_NEAR(out.yaw, 0.f, 0.05f);
    EXPECT_NEAR(out.roll, 0.f, 0.05f);
}

// Pitch, yaw and roll are the angles a, b and c, in degrees.
TEST(HeadPoseByLandmarks, ReportsTheFittedAnglesInDegrees) {
    const auto estimator = sampleEstimator();
    ASSERT_TRUE(estimator);
    // A pose is the scale, three angles in radians, then the x and y shift. The yaw of -0.2 in the
    // first one must come back as about -11.46 degrees.
    for (const cv::Vec<float, 6>& truth : {pose(1.5f, 0.1f, -0.2f, 0.05f, 300.f, 200.f),
                                           pose(0.8f, -0.15f, 0.3f, -0.25f, 90.f, 60.f)}) {
        SCOPED_TRACE(testing::Message() << truth);
        const tolm::Landmarks68 l = landmarksAt(estimator->model(), truth);
        tolm::HeadPoseEstimation out;
        ASSERT_EQ(estimator->estimate(l, out).getError(), TOLMError::Ok);
        EXPECT_NEAR(out.pitch, truth[1] * kDegreesPerRadian, 0.3);
        EXPECT_NEAR(out.yaw, truth[2] * kDegreesPerRadian, 0.3);
        EXPECT_NEAR(out.roll, truth[3] * kDegreesPerRadian, 0.3);
    }
}

TEST(HeadPoseByLandmarks, RefusesLandmarksThatCannotBeFitted) {
    const auto estimator = sampleEstimator();
    ASSERT_TRUE(estimator);
    // Every case starts from landmarks of a plain frontal pose, so a refusal can only come from
    // the value that the case changes.
    const tolm::Landmarks68 good =
        landmarksAt(estimator->model(), pose(1.f, 0.f, 0.f, 0.f, 80.f, 80.f));
    const struct {
        const char* name;
        int landmark;
        tolm::Vector2<float> value;  // the one landmark changed, or -1: all
        const char* line;
    } cases[] = {
        {"NaN",
         40,
         {std::numeric_limits<float>::quiet_NaN(), 1.f},
         "[HeadPoseEstimator] landmarks are not finite."},
        {"Infinite",
         7,
         {1.f, std::numeric_limits<float>::infinity()},
         "[HeadPoseEstimator] landmarks are not finite."},
        {"AllAtOnePoint", -1, {33.f, 44.f}, "[HeadPoseEstimator] landmarks have no spread."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolm::Landmarks68 l = good;
        // The NaN goes into an x and the infinity into a y, so both coordinates of a landmark are
        // covered.
        if (c.landmark >= 0) {
            l.landmarks[c.landmark] = c.value;
        } else {
            for (auto& p : l.landmarks) p = c.value;
        }
        korvane_test::LogCapture capture;
        // Three different values show that a refused call writes none of the angles.
        tolm::HeadPoseEstimation out{1.f, 2.f, 3.f};
        EXPECT_EQ(estimator->estimate(l, out).getError(), TOLMError::InvalidLandmarks68);
        EXPECT_EQ(out.pitch, 1.f);
        EXPECT_EQ(out.yaw, 2.f);
        EXPECT_EQ(out.roll, 3.f);
        EXPECT_EQ(capture.messages(), std::vector<std::string>{c.line});
    }
}

// A model whose values make the fit diverge (one inner point not a number)
// gives Internal, not angles that are not numbers.
TEST(HeadPoseByLandmarks, NonFiniteFitIsInternal) {
    sample_face::PdmFile file = sampleFile();
    // The 51 contour candidates come first, so element 71 is the x of inner point 20, which is
    // landmark 17 + 20 = 37.
    file.meanShape.data[51 + 20] = std::numeric_limits<float>::quiet_NaN();
    HeadPoseEstimatorByLandmarks estimator(load(file));
    const auto sample = sampleEstimator();
    ASSERT_TRUE(sample);
    // These landmarks come from the intact model. Projected from the damaged one, landmark 37
    // would be NaN and the call would end at the landmark check before any fit.
    const tolm::Landmarks68 l = landmarksAt(sample->model(), pose(1.f, 0.f, 0.f, 0.f, 80.f, 80.f));
    korvane_test::LogCapture capture;
    tolm::HeadPoseEstimation out{1.f, 2.f, 3.f};
    EXPECT_EQ(estimator.estimate(l, out).getError(), TOLMError::Internal);
    EXPECT_EQ(out.pitch, 1.f);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"[HeadPoseEstimator] shape model fit failed."});
}

// The model is only read: estimates on several threads give the serial
// result.
TEST(HeadPoseByLandmarks, ConcurrentEstimatesAgree) {
    const auto estimator = sampleEstimator();
    ASSERT_TRUE(estimator);
    const tolm::Landmarks68 l =
        landmarksAt(estimator->model(), pose(1.2f, 0.1f, 0.2f, 0.f, 90.f, 90.f));
    tolm::HeadPoseEstimation serial;
    ASSERT_EQ(estimator->estimate(l, serial).getError(), TOLMError::Ok);
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector is never resized, so no lock is needed.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                tolm::HeadPoseEstimation out;
                // Exact comparison is meant: the same input must give the same bits on every
                // thread.
                if (estimator->estimate(l, out).getError() != TOLMError::Ok ||
                    out.pitch != serial.pitch || out.yaw != serial.yaw || out.roll != serial.roll)
                    ++mismatches[t];
            }
        });
    // The threads use locals by reference, so they must end before the counts are read and the
    // locals go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
