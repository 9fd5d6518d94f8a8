/*
 * Runs the cascade detector end to end over tiny generated networks, so that each expected box,
 * landmark and count can be worked out by hand. The base fixture writes the models to a temporary
 * directory and turns them into plans, which a test hands to a cascade before calling detect,
 * detectAsync or redetect. Recordings of the network runs show what was fed to each stage, and
 * fault hooks make a run or a queue push fail on demand. The asynchronous tests also watch the
 * shared count of memory in use, which has to return to its former value after each task.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <array>
#include <future>
#include <opencv2/core.hpp>
#include <vector>

#include "Detector/MTCNN/CascadeNets.h"
#include "Detector/MTCNN/MTCNN.h"
#include "support/ComputeThreads.h"

namespace {

using mtcnn::Detection;
using mtcnn::MTCNN;
using mtcnn_test::Score;

// Fractions of the inclusive box side added to x1, y1, x2 and y2. On the box (2, 2, 24, 24) with
// side 23 they give 4.3, 4.3, 21.7 and 21.7, which truncate to 4, 4, 21 and 21.
constexpr std::array<float, 4> kThirdOffsets = {0.1f, 0.1f, -0.1f, -0.1f};
// Five x fractions followed by five y fractions. They are taken of the box as it was before
// kThirdOffsets moved it, so the last x fraction of 1 lands on the old right edge.
constexpr std::array<float, 10> kLandmarks = {0.f,  0.25f, 0.5f, 0.75f, 1.f,
                                              0.5f, 0.5f,  0.5f, 0.5f,  0.5f};

// Plans of the stand-in networks, made once per test in a temporary directory.
class CascadeNetsTest : public ::testing::Test {
protected:
    // The running count gives each model its own file name, so a test can build several networks
    // of the same kind without overwriting an earlier one. The check is an EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value; a failed load is therefore
    // reported here and the null plan still goes to the caller.
    std::shared_ptr<nurlo::Plan> net(const std::string& name, const onnx_writer::Model& model) {
        auto plan = mtcnn_test::loadNet(dir_, name + std::to_string(count_++) + ".onnx", model);
        EXPECT_TRUE(plan) << name;
        return plan;
    }
    // The first number of a Score is the constant part and the second lets the score follow the
    // brightness of the input, so {0.1f, 0.f} scores 0.1 whatever the picture shows.
    std::shared_ptr<nurlo::Plan> first(Score s = {}) {
        return net("first", mtcnn_test::firstNet(s));
    }
    std::shared_ptr<nurlo::Plan> second(Score s = {}, std::array<float, 4> offsets = {}) {
        return net("second", mtcnn_test::secondNet(s, offsets));
    }
    // The 0.95 comes back as the score of the finished detection, which is how the tests tell that
    // the third network's score is the one reported. Without extras the network has no optional
    // outputs.
    std::shared_ptr<nurlo::Plan> third(Score s = {0.95f, 0.f},
                                       const mtcnn_test::ThirdExtras* extras = nullptr) {
        return net("third", mtcnn_test::thirdNet(s, kThirdOffsets, kLandmarks, extras));
    }
    // Every point sits at half the width and a quarter of the height of the square given to the
    // network, so a test may look at whichever of the 68 points it likes.
    std::shared_ptr<nurlo::Plan> fourth() {
        return net("fourth", mtcnn_test::fourthNet(0.5f, 0.25f));
    }

    // A cascade over constant networks that all pass, for a 24-pixel face.
    void useConstantNets(MTCNN& cascade, bool withFourth = false) {
        if (withFourth) {
            cascade.setCascades(first(), second(), third(), fourth(), false);
        } else {
            cascade.setCascades(first(), second(), third());
        }
        // The first level is scaled by 12 / 24 = 0.5, which brings a 24-pixel face down to the 12
        // pixels the first network looks at.
        cascade.setMinSize(24);
    }

    korvane_test::TempDir dir_;
    int count_ = 0;
};

// Takes width before height, while the cv::Mat constructor wants rows first; grey(40, 11) is 40
// wide and 11 high.
cv::Mat grey(int w, int h, int value = 200) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(value, value, value));
}

// Uses EXPECT throughout, so one wrong side does not hide the values of the others.
void expectBox(const Detection& d, int x1, int y1, int x2, int y2) {
    EXPECT_EQ(d.x1, x1);
    EXPECT_EQ(d.y1, y1);
    EXPECT_EQ(d.x2, x2);
    EXPECT_EQ(d.y2, y2);
}

void expectLandmarks(const Detection& d, std::array<int, 5> x, std::array<int, 5> y) {
    for (int p = 0; p < 5; ++p) {
        EXPECT_EQ(d.landmarks.x[p], x[p]) << "x of point " << p;
        EXPECT_EQ(d.landmarks.y[p], y[p]) << "y of point " << p;
    }
}

// Each setCascades or loadCascades call replaces the whole set, so readiness can be lost again: a
// null second plan, a required fourth plan that is absent or a file that does not load all leave
// the cascade unready.
TEST_F(CascadeNetsTest, ReadinessFollowsThePlansSet) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    EXPECT_FALSE(cascade.ready());
    cascade.setCascades(first(), nullptr, third());
    EXPECT_FALSE(cascade.ready());
    cascade.setCascades(first(), second(), third());
    EXPECT_TRUE(cascade.ready());
    EXPECT_FALSE(cascade.supports68Points());
    cascade.setCascades(first(), second(), third(), nullptr, true);
    EXPECT_FALSE(cascade.ready());  // a required fourth plan is missing

    const std::string ok1 = korvane_test::writeModel(dir_, "a.onnx", mtcnn_test::firstNet({}));
    const std::string ok2 = korvane_test::writeModel(dir_, "b.onnx", mtcnn_test::secondNet({}));
    const std::string ok3 =
        korvane_test::writeModel(dir_, "c.onnx", mtcnn_test::thirdNet({}, {}, {}));
    const std::string ok4 =
        korvane_test::writeModel(dir_, "d.onnx", mtcnn_test::fourthNet(0.f, 0.f));
    MTCNN loaded(nurlo::runtime::LaunchOptions{});
    MTCNN::PlanFilepaths paths(ok1, ok2, ok3);
    EXPECT_TRUE(loaded.loadCascades(paths, false));
    EXPECT_TRUE(loaded.ready());
    // The fourth plan is not required here, yet a path that is given has to load. The failure also
    // takes away the readiness gained by the successful load just before.
    paths.fourth = dir_.file("missing.onnx");
    EXPECT_FALSE(loaded.loadCascades(paths, false));
    EXPECT_FALSE(loaded.ready());
    paths.fourth = ok4;
    EXPECT_TRUE(loaded.loadCascades(paths, true));
    EXPECT_TRUE(loaded.ready());
    EXPECT_TRUE(loaded.supports68Points());
    // Loading with the flag set to true gives a side of 160, whereas the detection test that
    // passes false to setCascades sees 96 x 96 inputs for its fourth network.
    EXPECT_EQ(loaded.instance().fourthSize, 160);

    MTCNN broken(nurlo::runtime::LaunchOptions{});
    EXPECT_FALSE(broken.loadCascades(MTCNN::PlanFilepaths(ok1, dir_.file("none"), ok3), false));
    EXPECT_FALSE(broken.ready());
}

TEST_F(CascadeNetsTest, RefusesWhatItCannotRunBeforeAnyNetwork) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    std::vector<Detection> out;
    // The image is a good one, so the status can only come from the absent plans.
    EXPECT_EQ(cascade.detect(grey(24, 24), out, nullptr), mtcnn::NotInitialized);
    useConstantNets(cascade);
    // A default cv::Mat reports the type CV_8UC1, which is itself refused below. Emptiness must
    // therefore be tested before the type, or this call would return BadParameters.
    EXPECT_EQ(cascade.detect(cv::Mat(), out, nullptr), mtcnn::EmptyImage);

    // Only three interleaved channels can be read; other layouts are refused.
    const int badTypes[] = {CV_8UC1, CV_8UC4, CV_16UC3, CV_32FC1};
    for (int type : badTypes) {
        const cv::Mat image(24, 24, type, cv::Scalar::all(0));
        EXPECT_EQ(cascade.detect(image, out, nullptr), mtcnn::BadParameters) << type;
        Detection face;
        face.x2 = face.y2 = 10;
        EXPECT_EQ(cascade.redetect(image, face, 0, nullptr), mtcnn::BadParameters) << type;
        EXPECT_EQ(cascade.redetect(image, &face, 1, 0, nullptr), mtcnn::BadParameters) << type;
    }
    // A pyramid that would never end is refused, not run.
    for (float factor : {1.f, 1.5f, 0.f}) {
        cascade.setScaleFactor(factor);
        // Fresh statistics for each factor: the zero level count shows that the refusal came
        // before any level was made.
        MTCNN::Statistics stats;
        EXPECT_EQ(cascade.detect(grey(64, 64), out, &stats), mtcnn::BadParameters) << factor;
        EXPECT_EQ(stats.levels, 0u);
    }
    // Puts back a valid factor, so that the minimum size of 0 is the sole reason for the next
    // refusal.
    cascade.setScaleFactor(0.709f);
    cascade.setMinSize(0);
    EXPECT_EQ(cascade.detect(grey(64, 64), out, nullptr), mtcnn::BadParameters);
    EXPECT_TRUE(out.empty());
}

TEST_F(CascadeNetsTest, WholeRoadGivesTheRefinedClampedBoxWithLandmarks) {
    // 24 x 24 with minimum size 24: one 12 x 12 level, one cell, the box
    // (2, 2, 24, 24); the third network moves each side by 10 % of 23.
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    useConstantNets(cascade);
    std::vector<Detection> out;
    MTCNN::Statistics stats;
    // A marker no real timing can produce; it is still there after the call if the field was not
    // written.
    stats.fourthNetMs = -1;
    ASSERT_EQ(cascade.detect(grey(24, 24), out, &stats), mtcnn::Ok);
    ASSERT_EQ(out.size(), 1u);
    expectBox(out[0], 4, 4, 21, 21);
    EXPECT_FLOAT_EQ(out[0].score, 0.95f);
    // x = trunc(2 + 23 * fraction - 1); the last one (24) is clamped to 23.
    expectLandmarks(out[0], {1, 6, 12, 18, 23}, {12, 12, 12, 12, 12});
    EXPECT_FALSE(out[0].landmarks68.has_value());
    EXPECT_EQ(out[0].auxiliaryCode, 0u);
    EXPECT_EQ(out[0].angles[0], 0.f);
    EXPECT_EQ(stats.levels, 1u);
    EXPECT_EQ(stats.secondInputs, 1u);
    EXPECT_EQ(stats.thirdInputs, 1u);
    EXPECT_EQ(stats.fourthInputs, 0u);
    EXPECT_EQ(stats.fourthNetMs, -1);  // untouched without a fourth plan
    EXPECT_GT(stats.totalMs, 0);
    // The stage times nest: each network and pyramid time lies inside its stage, and the stages
    // lie inside the total. Sums can therefore be compared with >= but not with equality.
    EXPECT_GE(stats.totalMs, stats.firstStageMs + stats.secondStageMs + stats.thirdStageMs);
    EXPECT_GE(stats.firstStageMs, stats.pyramidMs + stats.firstNetMs);

    // detect appends
    ASSERT_EQ(cascade.detect(grey(24, 24), out, nullptr), mtcnn::Ok);
    ASSERT_EQ(out.size(), 2u);
    expectBox(out[1], 4, 4, 21, 21);

    // A region of a larger matrix (not continuous) reads the same pixels.
    cv::Mat big = grey(40, 40, 0);
    big(cv::Rect(8, 8, 24, 24)).setTo(cv::Scalar::all(200));
    std::vector<Detection> fromRegion;
    ASSERT_EQ(cascade.detect(big(cv::Rect(8, 8, 24, 24)), fromRegion, nullptr), mtcnn::Ok);
    ASSERT_EQ(fromRegion.size(), 1u);
    expectBox(fromRegion[0], 4, 4, 21, 21);

    // A twice larger image over a maximum size of 24 gives the same boxes scaled by 2.
    cascade.setMaxImageSize(24);
    std::vector<Detection> scaled;
    ASSERT_EQ(cascade.detect(grey(48, 48), scaled, nullptr), mtcnn::Ok);
    ASSERT_EQ(scaled.size(), 1u);
    // Truncation comes before scaling back: 21.7 becomes 21 and then 42, whereas scaling first
    // would give 43.4 and so 43. The landmarks behave alike, 6.75 becoming 6 and then 12, and the
    // clamped 23 becoming 46.
    expectBox(scaled[0], 8, 8, 42, 42);
    expectLandmarks(scaled[0], {2, 12, 24, 36, 46}, {24, 24, 24, 24, 24});
}

TEST_F(CascadeNetsTest, FourthNetworkMovesBoxesDownAndPlaces68Points) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    useConstantNets(cascade, true);
    // Collects the network runs made while it lives, so it is created after the plans are set and
    // just before the call under test.
    nurlo::testing::ScopedRecording recording;
    std::vector<Detection> out;
    MTCNN::Statistics stats;
    ASSERT_EQ(cascade.detect(grey(24, 24), out, &stats), mtcnn::Ok);
    ASSERT_EQ(out.size(), 1u);
    // The refined box (4.3, 4.3, 21.7, 21.7) moves down: y1 5.692, y2 22.98.
    expectBox(out[0], 4, 5, 21, 22);
    // Squared for the fourth network: (4, 5, 21, 23), 18 x 19.
    ASSERT_TRUE(out[0].landmarks68.has_value());
    EXPECT_EQ(out[0].landmarks68->x[0], 13);  // trunc(0.5 * 18 + 4)
    EXPECT_EQ(out[0].landmarks68->y[67], 9);  // trunc(0.25 * 19 + 5)
    EXPECT_EQ(stats.fourthInputs, 1u);
    EXPECT_GE(stats.fourthStageMs, stats.fourthNetMs);

    const auto records = recording.take();
    // One pyramid level and one batch for each later stage make exactly four runs, recorded in
    // stage order.
    ASSERT_EQ(records.size(), 4u);
    const int sides[] = {12, 24, 48, 96};
    for (int i = 0; i < 4; ++i) {
        const nurlo::TensorShape& shape = records[i].input("data")->shape();
        EXPECT_EQ(shape, (nurlo::TensorShape{1, 3, sides[i], sides[i]})) << "run " << i;
    }
}

TEST_F(CascadeNetsTest, LevelInputIsThePlanarNormalisedPicture) {
    // Minimum size 12 over a 16 x 12 picture: one level of the picture's own size.
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    // A score of 0.1 is too low for the first stage, so no later network runs and the recording
    // holds the level input alone.
    cascade.setCascades(first({0.1f, 0.f}), second(), third());
    cascade.setMinSize(12);
    cv::Mat image(12, 16, CV_8UC3);
    for (int r = 0; r < 12; ++r) {
        // The three channels hold different patterns: the first counts 0 to 191 through the
        // picture, the second falls from 255 to 240 along each row and the third is 0. Swapped
        // channels, or rows taken for columns, would show at once.
        for (int c = 0; c < 16; ++c) image.at<cv::Vec3b>(r, c) = cv::Vec3b(r * 16 + c, 255 - c, 0);
    }
    nurlo::testing::ScopedRecording recording;
    std::vector<Detection> out;
    MTCNN::Statistics stats;
    EXPECT_EQ(cascade.detect(image, out, &stats), mtcnn::NoFaces);  // every score 0.1
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(stats.levels, 1u);
    const auto records = recording.take();
    ASSERT_EQ(records.size(), 1u);
    const nurlo::Tensor* input = records[0].input("data");
    ASSERT_EQ(input->shape(), (nurlo::TensorShape{1, 3, 12, 16}));
    // The tensor stores one whole channel after another, 12 * 16 = 192 values each, while the
    // matrix interleaves the channels of each pixel.
    const float* planes = static_cast<const float*>(input->buf(0));
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 12 * 16; ++i) {
            const int v = image.at<cv::Vec3b>(i / 16, i % 16)[c];
            // Exact equality is justified: 0.0078125 is 2 to the power -7 and v - 127.5 has an
            // exact float form, so nothing is rounded. A value of 0 becomes -0.99609375 and 255
            // becomes 0.99609375.
            ASSERT_EQ(planes[c * 192 + i], (v - 127.5f) * 0.0078125f) << c << " " << i;
        }
    }
    // A picture whose short side is below the minimum size has no levels.
    EXPECT_EQ(cascade.detect(grey(40, 11), out, &stats), mtcnn::NoFaces);
    // The same statistics object held 1 after the previous call, so this also shows that the level
    // count is reset and not added to.
    EXPECT_EQ(stats.levels, 0u);
}

TEST_F(CascadeNetsTest, BatchedStagesKeepEachCandidateWithItsOwnCrop) {
    // A white and a grey patch: the first and second networks pass both, the
    // third scores by brightness and drops the grey one. Several candidates
    // go through each stage in one batch.
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    cascade.setCascades(first({0.5f, 0.5f}), second(), third({0.5f, 0.5f}));
    cascade.setMinSize(24);
    cv::Mat image = grey(120, 40, 0);
    image(cv::Rect(4, 4, 32, 32)).setTo(cv::Scalar::all(255));
    image(cv::Rect(70, 4, 32, 32)).setTo(cv::Scalar::all(180));
    std::vector<Detection> out;
    MTCNN::Statistics stats;
    ASSERT_EQ(cascade.detect(image, out, &stats), mtcnn::Ok);
    EXPECT_GT(stats.secondInputs, 1u);
    EXPECT_GT(stats.thirdInputs, 1u);
    // Without this check the loop below would pass on an empty result and prove nothing.
    ASSERT_FALSE(out.empty());
    for (const Detection& d : out) {
        // The white patch covers columns 4 to 35 and the grey one 70 to 101, so 60 lies in the
        // black gap between them and tells the boxes apart.
        EXPECT_LT(d.x2, 60) << "a box on the grey patch survived";
        EXPECT_GE(d.x1, 0);
        EXPECT_LE(d.y2, 39);
        EXPECT_GE(d.score, 0.8f);
    }
    // Detections come out with the best score first; equal scores are allowed.
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_GE(out[i - 1].score, out[i].score);
}

TEST_F(CascadeNetsTest, OptionalThirdOutputsFillTheExtras) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    const mtcnn_test::ThirdExtras extras;
    // The counterpart is the test without extras, where the angles and the auxiliary code stay 0.
    cascade.setCascades(first(), second(), third({0.95f, 0.f}, &extras));
    cascade.setMinSize(24);
    std::vector<Detection> out;
    ASSERT_EQ(cascade.detect(grey(24, 24), out, nullptr), mtcnn::Ok);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0].auxiliary[0], 1.f);
    EXPECT_FLOAT_EQ(out[0].auxiliary[3], 4.f);
    EXPECT_FLOAT_EQ(out[0].angles[0], 45.f);
    EXPECT_FLOAT_EQ(out[0].angles[1], -90.f);
    EXPECT_FLOAT_EQ(out[0].angles[2], 22.5f);
    EXPECT_EQ(out[0].auxiliaryCode, 7u);
}

TEST_F(CascadeNetsTest, FailedRunsAndLostCandidatesStopTheCall) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    useConstantNets(cascade);
    std::vector<Detection> out;
    // The next run is that of the first network, so the call ends in its first stage.
    nurlo::testing::failNextRun(nurlo::Status::Error);
    EXPECT_EQ(cascade.detect(grey(24, 24), out, nullptr), mtcnn::PlanExecutionFailed);
    // A second network with another input name cannot be bound.
    onnx_writer::Model wrongInput;
    // The input shape is the one the second stage feeds, 3 x 24 x 24, so the name is what differs:
    // the stages bind their input as "data".
    wrongInput.input("image", onnx_writer::kFloat, {"N", 3, 24, 24});
    wrongInput.node("GlobalAveragePool", {"image"}, {"scores"});
    wrongInput.output("scores", onnx_writer::kFloat, {"N", 3, 1, 1});
    cascade.setCascades(first(), net("wrong", wrongInput), third());
    EXPECT_EQ(cascade.detect(grey(24, 24), out, nullptr), mtcnn::PlanExecutionFailed);
    // Third network scores below its threshold.
    cascade.setCascades(first(), second(), third({0.5f, 0.f}));
    EXPECT_EQ(cascade.detect(grey(24, 24), out, nullptr), mtcnn::NoFaces);
    // A score equal to the threshold survives.
    cascade.setCascadeThresholds(0.6f, 0.7f, 0.5f);
    EXPECT_EQ(cascade.detect(grey(24, 24), out, nullptr), mtcnn::Ok);
    // The same vector went through all the calls above, so a size of 1 also shows that none of the
    // unsuccessful ones appended anything.
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(CascadeNetsTest, FutureFormHoldsAValueOnlyForOkAndNoFaces) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    useConstantNets(cascade);
    std::future<MTCNN::DetectionResult> future;
    // This form runs at once and reports the status twice, as the return value and inside the
    // result. A caller should look at the returned status before calling get, because after a
    // failure there is no value to fetch.
    ASSERT_EQ(cascade.detect(grey(24, 24), future), mtcnn::Ok);
    MTCNN::DetectionResult result = future.get();
    EXPECT_EQ(result.status, mtcnn::Ok);
    ASSERT_EQ(result.detections.size(), 1u);
    expectBox(result.detections[0], 4, 4, 21, 21);

    ASSERT_EQ(cascade.detect(grey(40, 11), future), mtcnn::NoFaces);
    result = future.get();
    EXPECT_EQ(result.status, mtcnn::NoFaces);
    EXPECT_TRUE(result.detections.empty());

    nurlo::testing::failNextRun(nurlo::Status::Error);
    ASSERT_EQ(cascade.detect(grey(24, 24), future), mtcnn::PlanExecutionFailed);
    // The promise was dropped without a value, so the future is still valid but get throws.
    // Reaching the line after get means a value arrived, which is reported as a failure.
    try {
        future.get();
        ADD_FAILURE() << "expected a broken promise";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

// Tests of detections queued on the nurlo runtime, which has to be initialised before the first
// task is pushed.
class CascadeAsyncTest : public CascadeNetsTest {
protected:
    // gtest calls this once before the first test of the suite and not before each one, so these
    // tests share one runtime.
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // Clears a fault that a test armed but did not use up, which would otherwise strike in the
    // next test.
    void TearDown() override { nurlo::testing::resetFaults(); }
};

TEST_F(CascadeAsyncTest, QueuedDetectionsMatchTheSynchronousOnesAndGiveTheirMemoryBack) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    useConstantNets(cascade, true);
    const cv::Mat image = grey(24, 24);
    std::vector<Detection> expected;
    ASSERT_EQ(cascade.detect(image, expected, nullptr), mtcnn::Ok);

    std::vector<std::future<MTCNN::DetectionResult>> futures(8);
    // All eight tasks are queued before the first get, so they may overlap on the shared cascade.
    for (auto& f : futures) ASSERT_EQ(cascade.detectAsync(image, f), mtcnn::Ok);
    for (auto& f : futures) {
        const MTCNN::DetectionResult r = f.get();
        EXPECT_EQ(r.status, mtcnn::Ok);
        ASSERT_EQ(r.detections.size(), 1u);
        expectBox(r.detections[0], expected[0].x1, expected[0].y1, expected[0].x2, expected[0].y2);
        EXPECT_EQ(r.detections[0].landmarks68->x[5], expected[0].landmarks68->x[5]);
    }
    // Nothing waits between the last get and this read, so a task must give its estimate back
    // before its future becomes ready.
    EXPECT_EQ(cascade.instance().memoryInUse.load(), 0u);

    // The task works on its own copy: changing the caller's pixels at once is harmless.
    cv::Mat mutableImage = image.clone();
    std::future<MTCNN::DetectionResult> f;
    ASSERT_EQ(cascade.detectAsync(mutableImage, f), mtcnn::Ok);
    mutableImage.setTo(cv::Scalar::all(0));
    EXPECT_EQ(f.get().detections.size(), 1u);

    // Every status reaches the future.
    ASSERT_EQ(cascade.detectAsync(grey(40, 11), f), mtcnn::Ok);
    EXPECT_EQ(f.get().status, mtcnn::NoFaces);
}

TEST_F(CascadeAsyncTest, WatermarkRefusesBeforeAnythingIsQueued) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    useConstantNets(cascade);
    cascade.setMinSize(20);
    cascade.setScaleFactor(0.73f);
    const cv::Mat fullHd = grey(1920, 1080);
    const unsigned estimate = cascade.instance().computeApproxMemoryUsage(fullHd);
    EXPECT_EQ(estimate, 44373360u);
    std::future<MTCNN::DetectionResult> future;

    // Six running Full-HD detections leave no room for a seventh.
    cascade.instance().memoryInUse += 6 * estimate;
    EXPECT_EQ(cascade.detectAsync(fullHd, future), mtcnn::HighMemoryUsage);
    EXPECT_FALSE(future.valid());
    cascade.instance().memoryInUse -= 6 * estimate;

    // One 4096 x 4096 detection alone passes the default watermark.
    const cv::Mat huge(4096, 4096, CV_8UC3, cv::Scalar::all(0));
    EXPECT_EQ(cascade.instance().computeApproxMemoryUsage(huge), 356887020u);
    // Refused even with nothing else running, since its own 356887020 is already above the limit.
    EXPECT_EQ(cascade.detectAsync(huge, future), mtcnn::HighMemoryUsage);
    EXPECT_FALSE(future.valid());

    // The limit itself is allowed; 0 disables the check.
    const cv::Mat small = grey(24, 24);
    const unsigned smallEstimate = cascade.instance().computeApproxMemoryUsage(small);
    cascade.setMinSize(24);
    // The estimate depends on the settings: a minimum size of 24 starts the pyramid at scale 0.5
    // where 20 starts it at 0.6. It has to be taken again after the change, or the limits set
    // below would not lie exactly at the edge.
    const unsigned needed = cascade.instance().computeApproxMemoryUsage(small);
    EXPECT_NE(needed, smallEstimate);
    cascade.setHighWatermark(needed - 1);
    EXPECT_EQ(cascade.detectAsync(small, future), mtcnn::HighMemoryUsage);
    cascade.setHighWatermark(needed);
    ASSERT_EQ(cascade.detectAsync(small, future), mtcnn::Ok);
    EXPECT_EQ(future.get().status, mtcnn::Ok);
    cascade.setHighWatermark(0);
    // Far above the default limit, yet still below 2 to the power 32, so the small estimate can be
    // added without wrapping.
    cascade.instance().memoryInUse += 4000000000u;
    ASSERT_EQ(cascade.detectAsync(small, future), mtcnn::Ok);
    EXPECT_EQ(future.get().status, mtcnn::Ok);
    cascade.instance().memoryInUse -= 4000000000u;
    EXPECT_EQ(cascade.instance().memoryInUse.load(), 0u);

    MTCNN unready(nurlo::runtime::LaunchOptions{});
    EXPECT_EQ(unready.detectAsync(small, future), mtcnn::NotInitialized);
    cascade.setScaleFactor(1.f);
    // The watermark is still 0, so this refusal comes from checking the settings and not from the
    // size of the estimate.
    EXPECT_EQ(cascade.detectAsync(small, future), mtcnn::BadParameters);
}

TEST_F(CascadeAsyncTest, RefusedTasksAndThrowingDetectionsLeaveNoMemoryCounted) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    useConstantNets(cascade);
    std::future<MTCNN::DetectionResult> future;
    nurlo::testing::refuseNextPushAsync();
    EXPECT_EQ(cascade.detectAsync(grey(24, 24), future), mtcnn::PlanExecutionFailed);
    EXPECT_FALSE(future.valid());
    // A push that is refused must leave the count as it was, since no task exists that could lower
    // it later.
    EXPECT_EQ(cascade.instance().memoryInUse.load(), 0u);

    // A maximum size of 0 makes the size step throw inside the task: the
    // exception reaches the future and the estimate is given back.
    cascade.setMaxImageSize(0);
    ASSERT_EQ(cascade.detectAsync(grey(24, 24), future), mtcnn::Ok);
    // Here the exception is stored in the promise, so get rethrows it; a run that fails with a
    // status leaves a broken promise instead.
    EXPECT_THROW(future.get(), cv::Exception);
    EXPECT_EQ(cascade.instance().memoryInUse.load(), 0u);
}

// Redetection: a 48 x 48 white picture with the face (10, 10, 33, 33).
class CascadeRedetectTest : public CascadeNetsTest {
protected:
    // The score of 0.5 differs from the 0.95 of the third network, so a test can tell whether the
    // face was rewritten.
    static Detection face(int x1, int y1, int x2, int y2) {
        Detection d;
        d.x1 = x1;
        d.y1 = y1;
        d.x2 = x2;
        d.y2 = y2;
        d.score = 0.5f;
        return d;
    }
};

TEST_F(CascadeRedetectTest, SingleFaceIsRefinedFromItsOwnSquare) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    useConstantNets(cascade);
    const cv::Mat image = grey(48, 48, 255);
    nurlo::testing::ScopedRecording recording;
    Detection d = face(10, 10, 33, 33);
    d.auxiliary[0] = 9.f;  // kept: this third network has no optional outputs
    ASSERT_EQ(cascade.redetect(image, d, 0, nullptr), mtcnn::Ok);
    // The square was cut as it stands (tolerance 0): a plain crop of white.
    const auto records = recording.take();
    // Two runs, the second and third networks: a redetection starts from the given face and needs
    // no pyramid or first network.
    ASSERT_EQ(records.size(), 2u);
    const nurlo::Tensor* secondInput = records[0].input("data");
    ASSERT_EQ(secondInput->shape(), (nurlo::TensorShape{1, 3, 24, 24}));
    const float* values = static_cast<const float*>(secondInput->buf(0));
    // The face spans 10 to 33 inclusive, which is 24 pixels and the exact input size, so white
    // must arrive unchanged: 255 - 127.5 = 127.5 before scaling. Black padding would show as a
    // different value.
    for (int i = 0; i < 3 * 24 * 24; ++i) ASSERT_EQ(values[i], 127.5f * 0.0078125f) << i;
    EXPECT_EQ(records[1].input("data")->shape(), (nurlo::TensorShape{1, 3, 48, 48}));

    expectBox(d, 12, 12, 30, 30);  // 10 + 2.4, 33 - 2.4
    EXPECT_FLOAT_EQ(d.score, 0.95f);
    // Measured on the square before refinement, x = 10 + 24 * fraction - 1, which gives 9, 15, 21,
    // 27 and 33.
    expectLandmarks(d, {9, 15, 21, 27, 33}, {21, 21, 21, 21, 21});
    EXPECT_EQ(d.auxiliary[0], 9.f);
    EXPECT_FALSE(d.landmarks68.has_value());

    // Tolerance grows the box on every side before squaring.
    Detection grown = face(10, 10, 33, 33);
    ASSERT_EQ(cascade.redetect(image, grown, 2, nullptr), mtcnn::Ok);
    expectBox(grown, 10, 10, 32, 32);  // 8 + 2.8, 35 - 2.8

    // Landmarks are clamped to the image; the box corners too.
    Detection edge = face(30, 30, 53, 53);
    ASSERT_EQ(cascade.redetect(image, edge, 0, nullptr), mtcnn::Ok);
    EXPECT_EQ(edge.x2, 47);
    EXPECT_EQ(edge.landmarks.x[4], 47);
}

TEST_F(CascadeRedetectTest, SingleFaceLostOrWithFourthNetwork) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    const cv::Mat image = grey(48, 48, 255);
    cascade.setCascades(first(), second({0.5f, 0.f}), third());
    Detection d = face(10, 10, 33, 33);
    EXPECT_EQ(cascade.redetect(image, d, 0, nullptr), mtcnn::NoFaces);
    // A lost single face keeps its box and score, unlike the array form, which zeroes the lost
    // entries. The later calls rely on this, as they reuse d with its first coordinates.
    expectBox(d, 10, 10, 33, 33);
    EXPECT_EQ(d.score, 0.5f);
    cascade.setCascades(first(), second(), third({0.5f, 0.f}));
    EXPECT_EQ(cascade.redetect(image, d, 0, nullptr), mtcnn::NoFaces);
    expectBox(d, 10, 10, 33, 33);

    cascade.setCascades(first(), second(), third(), fourth(), false);
    ASSERT_EQ(cascade.redetect(image, d, 0, nullptr), mtcnn::Ok);
    // (12.4, 12.4, 30.6, 30.6) moved down to y 13.856 .. 31.94
    expectBox(d, 12, 13, 30, 31);
    ASSERT_TRUE(d.landmarks68.has_value());
    // Squared (12, 13, 30, 31), 19 x 19.
    EXPECT_EQ(d.landmarks68->x[0], 21);   // trunc(0.5 * 19 + 12)
    EXPECT_EQ(d.landmarks68->y[10], 17);  // trunc(0.25 * 19 + 13)
}

TEST_F(CascadeRedetectTest, BatchMatchesSingleFacesAndZeroesLostOnes) {
    MTCNN cascade(nurlo::runtime::LaunchOptions{});
    // Second network scores by brightness and moves boxes: the face on black goes.
    const std::array<float, 4> offsets = {0.05f, -0.05f, 0.05f, 0.1f};
    cascade.setCascades(first(), second({0.5f, 0.5f}, offsets), third());
    cv::Mat image = grey(96, 48, 0);
    image(cv::Rect(0, 0, 48, 48)).setTo(cv::Scalar::all(255));

    Detection single = face(10, 10, 33, 33);
    ASSERT_EQ(cascade.redetect(image, single, 0, nullptr), mtcnn::Ok);
    Detection lostSingle = face(58, 10, 81, 33);
    EXPECT_EQ(cascade.redetect(image, lostSingle, 0, nullptr), mtcnn::NoFaces);

    // The face that survives stands in the middle. Only it reaches the third network, so its
    // result has to be written back to index 1 and not to the first entry.
    Detection faces[3] = {face(58, 10, 81, 33), face(10, 10, 33, 33), face(60, 12, 83, 35)};
    // Gives a face that will be lost some old points, to show that they are removed along with its
    // box and score.
    faces[0].landmarks68 = mtcnn::Landmarks68();
    MTCNN::Statistics stats;
    ASSERT_EQ(cascade.redetect(image, faces, 3, 0, &stats), mtcnn::Ok);
    EXPECT_EQ(stats.secondInputs, 3u);
    EXPECT_EQ(stats.thirdInputs, 1u);
    expectBox(faces[1], single.x1, single.y1, single.x2, single.y2);
    EXPECT_EQ(faces[1].score, single.score);
    for (int p = 0; p < 5; ++p) {
        EXPECT_EQ(faces[1].landmarks.x[p], single.landmarks.x[p]);
        EXPECT_EQ(faces[1].landmarks.y[p], single.landmarks.y[p]);
    }
    for (int i : {0, 2}) {
        expectBox(faces[i], 0, 0, 0, 0);
        EXPECT_EQ(faces[i].score, 0.f);
        EXPECT_FALSE(faces[i].landmarks68.has_value());
    }

    Detection allLost[2] = {face(58, 10, 81, 33), face(60, 12, 83, 35)};
    // NoFaces is returned only when no face of the array survives; the entries are zeroed all the
    // same.
    EXPECT_EQ(cascade.redetect(image, allLost, 2, 0, nullptr), mtcnn::NoFaces);
    expectBox(allLost[0], 0, 0, 0, 0);

    // A count of 0 and a null array are errors of the caller and are kept apart from NoFaces,
    // which means that faces were examined and lost.
    EXPECT_EQ(cascade.redetect(image, faces, 0, 0, nullptr), mtcnn::BadParameters);
    EXPECT_EQ(cascade.redetect(image, nullptr, 1, 0, nullptr), mtcnn::BadParameters);
    EXPECT_EQ(cascade.redetect(cv::Mat(), faces, 1, 0, nullptr), mtcnn::EmptyImage);
}

}  // namespace
