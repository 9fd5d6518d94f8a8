/*
 * Checks red-eye estimation from five landmarks to a score and status for each eye. The decode and
 * rectangle tests call static functions directly. The fixture tests create the estimator from a
 * plan in a temporary directory and feed it warps of 250x250 whose eye areas have known grey
 * values. Because the test plan scores a crop by its mean, these values can be followed through
 * cropping, batching and decoding to the right face and eye. The other tests cover validation
 * before the run and failures within it.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/RedEye/RedEyeEstimator.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using tolm::Rect;
using tolm::TOLMError;
using tolm_internal::RedEyeEstimator;
using tolm_internal::RedEyeTraits;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The log line for an eye that does not fit. Tests count it to learn how many faces were checked.
constexpr const char* kOutOfImage =
    "[RedEyeEstimator] face center is out from input image, please verify input data.";

// Eye points (x0, y) and (x1, y), nose and mouth below them.
tolm::Landmarks5 eyesAt(float x0, float x1, float y = 120.0f) {
    // The nose and mouth points only complete the set: the tests steer the eye rectangles by x0,
    // x1 and y.
    tolm::Landmarks5 l;
    l.landmarks[0] = {x0, y};
    l.landmarks[1] = {x1, y};
    l.landmarks[2] = {(x0 + x1) / 2, y + 30};
    l.landmarks[3] = {x0 + 5, y + 60};
    l.landmarks[4] = {x1 - 5, y + 60};
    return l;
}

// The cropper's rectangles of eyesAt(100, 150): {87, 109, 26, 21} and
// {137, 109, 26, 21}.
const tolm::Landmarks5 kFace = eyesAt(100, 150);
// These must stay in step with kFace, since eyesOf paints exactly these areas. If they drifted
// apart, the crops would mix in the surrounding grey and the expected scores would no longer hold.
constexpr Rect kLeft{87, 109, 26, 21};
constexpr Rect kRight{137, 109, 26, 21};

// Every byte gets the same value, so the channel order does not affect the content.
tolm::Image uniform(uint8_t value, tolm::Format format = tolm::Format::R8G8B8) {
    tolm::Image image(250, 250, format);
    std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
    return image;
}

// A warp of `around` whose eye rectangles are `left` and `right`.
tolm::Image eyesOf(uint8_t left, uint8_t right, uint8_t around = 128) {
    tolm::Image image = uniform(around);
    uint8_t* data = static_cast<uint8_t*>(image.getData());
    // Rows are addressed as packed, 250 pixels of 3 bytes: the left eye starts at byte (109 * 250
    // + 87) * 3 = 82011. The two areas do not overlap, as the left one ends at column 112 and the
    // right one starts at 137, so the order of painting does not matter.
    for (const auto& [r, value] : {std::pair{kLeft, left}, std::pair{kRight, right}})
        for (int y = r.y; y < r.y + r.height; ++y)
            std::memset(data + (static_cast<size_t>(y) * 250 + r.x) * 3, value,
                        static_cast<size_t>(r.width) * 3);
    return image;
}

// The threshold is compared as given, without being limited to 0..1, so 1.5 refuses even a score
// of 1 and -1 accepts a score of 0. A NaN score gives false, as any ordered comparison with NaN
// does.
TEST(RedEyeDecode, StatusStrictlyAboveTheThreshold) {
    const struct {
        float score, threshold;
        bool status;
    } cases[] = {
        {0.6f, 0.5f, true},  {0.5f, 0.5f, false}, {0.4f, 0.5f, false}, {kNaN, 0.5f, false},
        {1.0f, 1.5f, false}, {0.0f, -1.0f, true}, {0.0f, 0.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.score << " against " << c.threshold);
        // The right eye's score differs from every left score in the table, so swapped rows would
        // be noticed.
        const float left[] = {c.score}, right[] = {0.25f};
        tolm_internal::frame::ItemOutputs rows[2];
        rows[0].outputs[0] = left;
        rows[1].outputs[0] = right;
        const tolm::RedEyeEstimation out = RedEyeTraits::decode({c.threshold}, rows);
        EXPECT_EQ(out.leftEye.status, c.status);
        // Compared by bytes, because NaN is not equal to itself and the score must still come
        // through unchanged.
        EXPECT_EQ(std::memcmp(&out.leftEye.score, &c.score, sizeof(float)), 0);
        EXPECT_EQ(out.rightEye.score, 0.25f) << "the right eye is the second row";
    }
}

// A rectangle fits when it is not empty, starts at 0 or later and has x + width and y + height
// below the image size. At 250, an x of 223 gives 249 and fits, while 224 gives 250 and does not.
// In the last row the sum exceeds the range of int, and the answer must still be false.
TEST(RedEyeValidate, EyeRectanglesStrictlyInside) {
    const struct {
        Rect eye;
        bool fits;
    } cases[] = {
        {{0, 0, 0, 0}, false},  // the cropper's failure
        {{87, 109, 26, 21}, true},
        {{0, 0, 26, 21}, true},
        {{223, 109, 26, 21}, true},   // reaches column 248 + 1 = 249
        {{224, 109, 26, 21}, false},  // x + width = 250
        {{87, 229, 26, 20}, true},
        {{87, 229, 26, 21}, false},
        {{-1, 109, 26, 21}, false},
        {{87, -1, 26, 21}, false},
        {{std::numeric_limits<int>::max(), 0, std::numeric_limits<int>::max(), 1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RedEyeTraits::eyeFits(c.eye, 250, 250), c.fits)
            << c.eye.x << ", " << c.eye.y << ", " << c.eye.width << ", " << c.eye.height;
    }
}

class RedEyeEstimatorTest : public ::testing::Test {
protected:
    // The runtime is set up once for the whole suite, before the first estimator is created.
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    void TearDown() override { nurlo::testing::resetFaults(); }

    // Writes the CPU plan on every call, so a test about a missing plan has to call create itself.
    tolm::Ref<RedEyeEstimator> make(float threshold = 0.5f) {
        korvane_test::writeContractPlan(dir_, tolm_plans::kRedEyePlan, "cpu");
        auto made =
            RedEyeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, threshold);
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        // The tests work on the concrete class. The cast is unchecked and holds only as long as
        // create builds a RedEyeEstimator.
        return tolm::Ref<RedEyeEstimator>(static_cast<RedEyeEstimator*>(made.value.get()));
    }

    korvane_test::TempDir dir_;
};

// The order of the steps matters: the first attempt needs an empty directory, and the mobile GPU
// attempt needs the CPU plan to be there already, as a fallback could not show itself otherwise.
TEST_F(RedEyeEstimatorTest, PlanFileAndCreationMessages) {
    const std::string cpu = dir_.file("red_eye_v1_cpu.plan");
    {
        LogCapture log;
        auto made = RedEyeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, 0.5f);
        EXPECT_EQ(made.getError(), TOLMError::Internal);
        EXPECT_FALSE(made.value);
        EXPECT_TRUE(log.contains("[RedEyeEstimator] failed to open plan " + cpu));
    }
    korvane_test::writeContractPlan(dir_, tolm_plans::kRedEyePlan, "cpu");
    {
        // The mobile GPU keeps its own plan: no fallback to the CPU one.
        LogCapture log;
        auto made =
            RedEyeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::GPU_MOBILE, {}, 0.5f);
        EXPECT_EQ(made.getError(), TOLMError::Internal);
        EXPECT_TRUE(log.contains("[RedEyeEstimator] failed to open plan " +
                                 dir_.file("red_eye_v1_gpu-mobile.plan")));
        // The failure must come from the missing file, not from a refusal of the device class.
        EXPECT_FALSE(log.contains("GPU_MOBILE is not supported"));
    }
    LogCapture log;
    auto made = RedEyeEstimator::create(dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, 0.5f);
    EXPECT_EQ(made.getError(), TOLMError::Ok);
    EXPECT_TRUE(log.contains("[RedEyeEstimator] model was loaded: " + cpu));
}

// Three faces give 3 * 2 = 6 crops in a single push. Face k has its left eye in row 2k and its
// right eye in row 2k + 1, and decoding relies on the same order.
TEST_F(RedEyeEstimatorTest, BothEyesOfEveryFaceInOnePushInFaceOrder) {
    auto estimator = make();
    const std::vector<tolm::Image> warps = {eyesOf(10, 40), eyesOf(70, 100), eyesOf(130, 160)};
    const std::vector<tolm::Landmarks5> faces(3, kFace);
    std::vector<tolm::RedEyeEstimation> out(3);
    nurlo::testing::ScopedRecording recording;
    ASSERT_EQ(estimator->estimate(warps, faces, out).getError(), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].kind, nurlo::testing::RunRecord::Kind::Push);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(input->shape().rank(), 4);
    EXPECT_EQ(input->shape()[0], 6);
    EXPECT_EQ(input->shape()[1], 3);
    EXPECT_EQ(input->shape()[2], 64);
    EXPECT_EQ(input->shape()[3], 64);
    // Face 0 left, face 0 right, face 1 left...; raw pixel values.
    const float* x = static_cast<const float*>(input->buf(0));
    const float expected[] = {10, 40, 70, 100, 130, 160};
    // A crop takes 3 * 64 * 64 = 12288 floats, and the sample read is row 32, column 32 of its
    // first channel: for crop 1 that is 12288 + 2080 = 14368. The middle is far from the edges,
    // where resizing could blend in neighbouring pixels.
    for (int c = 0; c < 6; ++c)
        EXPECT_FLOAT_EQ(x[c * 3 * 64 * 64 + 64 * 32 + 32], expected[c]) << "crop " << c;
    // The fixture's score is the crop's mean / 255.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(out[k].leftEye.score, expected[2 * k] / 255.0f, 1e-5f);
        EXPECT_NEAR(out[k].rightEye.score, expected[2 * k + 1] / 255.0f, 1e-5f);
        // With the threshold 0.5 only the third face is flagged: 130 / 255 = 0.51 and 160 / 255 =
        // 0.63, while the largest of the others is 100 / 255 = 0.39.
        EXPECT_EQ(out[k].leftEye.status, out[k].leftEye.score > 0.5f);
        EXPECT_EQ(out[k].rightEye.status, out[k].rightEye.score > 0.5f);
    }
}

TEST_F(RedEyeEstimatorTest, AnyThresholdIsAccepted) {
    // The plan's scores lie within 0 and 1, so no eye can exceed 1.5 and every eye exceeds -1.
    // Black and white eyes try both ends of that range.
    const struct {
        float threshold;
        bool status;
    } cases[] = {{1.5f, false}, {-1.0f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        auto estimator = make(c.threshold);
        ASSERT_TRUE(estimator);
        for (uint8_t value : {0, 255}) {
            tolm::RedEyeEstimation out;
            ASSERT_EQ(estimator->estimate(eyesOf(value, value), kFace, out).getError(),
                      TOLMError::Ok);
            EXPECT_EQ(out.leftEye.status, c.status);
            EXPECT_EQ(out.rightEye.status, c.status);
        }
    }
}

// Landmarks beyond the border are not refused as such: what counts is the clipped rectangle. With
// eyes at 195 and 245 the right one is cut and still fits. Two eyes on one point, or a coordinate
// that is NaN, leave no usable rectangle.
TEST_F(RedEyeEstimatorTest, EyesOutsideTheImage) {
    auto estimator = make();
    const tolm::Image warp = uniform(100);
    const struct {
        const char* name;
        tolm::Landmarks5 face;
        TOLMError expected;
    } cases[] = {
        {"inside", kFace, TOLMError::Ok},
        // x = 400 clamps both corners to 249: a zero rectangle.
        {"far outside", eyesAt(100, 400), TOLMError::InvalidLandmarks5},
        // Clipped to the last column: x + width = 249 is still inside.
        {"clipped at the border", eyesAt(195, 245), TOLMError::Ok},
        {"not a number", eyesAt(kNaN, 150), TOLMError::InvalidLandmarks5},
        {"one point", eyesAt(120, 120), TOLMError::InvalidLandmarks5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        tolm::RedEyeEstimation out;
        // The call for a single face returns the specific error, where the span forms return
        // ValidationFailed.
        EXPECT_EQ(estimator->estimate(warp, c.face, out).getError(), c.expected);
        EXPECT_EQ(log.count(kOutOfImage), c.expected == TOLMError::Ok ? 0u : 1u);
    }
}

TEST_F(RedEyeEstimatorTest, TwoFacesOneOutside) {
    auto estimator = make();
    const std::vector<tolm::Image> warps(2, uniform(100));
    const std::vector<tolm::Landmarks5> faces = {kFace, eyesAt(100, 400)};
    // Preset to an error, so that the Ok expected for the first face proves its entry was written.
    std::vector<tolm::Result<TOLMError>> errors(2, TOLMError::Internal);
    EXPECT_EQ(estimator->validate(warps, faces, errors).getError(), TOLMError::ValidationFailed);
    EXPECT_EQ(errors[0].getError(), TOLMError::Ok);
    EXPECT_EQ(errors[1].getError(), TOLMError::InvalidLandmarks5);

    // A recognisable score that no run would produce. One bad face stops the whole batch before
    // any result is written, even for the good face.
    tolm::RedEyeEstimation preset;
    preset.leftEye = {true, 7.0f};
    std::vector<tolm::RedEyeEstimation> out(2, preset);
    EXPECT_EQ(estimator->estimate(warps, faces, out).getError(), TOLMError::ValidationFailed);
    for (const auto& o : out) EXPECT_EQ(o.leftEye.score, 7.0f) << "nothing written";

    // Without a result span the check stops at the first failing face.
    const std::vector<tolm::Landmarks5> bothOut(2, eyesAt(100, 400));
    LogCapture log;
    EXPECT_EQ(estimator->validate(warps, bothOut, {}).getError(), TOLMError::ValidationFailed);
    // Both faces are bad, yet one line is logged.
    EXPECT_EQ(log.count(kOutOfImage), 1u);
}

// Sizes are checked before any image is looked at: the inputs must match each other, and the
// output must match the inputs.
TEST_F(RedEyeEstimatorTest, SpanChecks) {
    auto estimator = make();
    const std::vector<tolm::Image> warps(2, uniform(100));
    const std::vector<tolm::Landmarks5> one = {kFace}, two(2, kFace);
    std::vector<tolm::RedEyeEstimation> out(2);
    {
        LogCapture log;
        EXPECT_EQ(estimator->validate(warps, one, {}).getError(), TOLMError::InvalidSpanSize);
        EXPECT_TRUE(log.contains("[RedEyeEstimator] Input spans must be of the same size!"));
    }
    EXPECT_EQ(estimator->estimate(warps, one, out).getError(), TOLMError::InvalidSpanSize);
    EXPECT_EQ(estimator->estimate(warps, two, tolm::Span<tolm::RedEyeEstimation>(out.data(), 1))
                  .getError(),
              TOLMError::InvalidSpanSize);
    LogCapture log;
    // Three empty spans agree in size and are still refused, with a message of their own.
    EXPECT_EQ(estimator->estimate({}, {}, {}).getError(), TOLMError::InvalidSpanSize);
    EXPECT_TRUE(log.contains("[RedEyeEstimator] one of the input spans was empty!"));
    tolm::RedEyeEstimation single;
    // B8G8R8 has the same three bytes a pixel, so only the format check can reject it.
    EXPECT_EQ(estimator->estimate(uniform(100, tolm::Format::B8G8R8), kFace, single).getError(),
              TOLMError::InvalidImageFormat);
}

TEST_F(RedEyeEstimatorTest, FailuresInTheChainEndAsInternalInTheFuture) {
    auto estimator = make();
    const std::vector<tolm::Image> warps = {uniform(100)};
    const std::vector<tolm::Landmarks5> faces = {kFace};
    // Armed after make, so that the push that fails is the estimate's own. The runtime's
    // OutOfMemory reaches the caller as Internal.
    nurlo::testing::failNextPush(nurlo::Status::OutOfMemory);
    RedEyeEstimator::FutureResult future = estimator->estimateAsync(warps, faces);
    // Starts as Ok, so the error read below must have come from the future.
    RedEyeEstimator::AsyncResult result(TOLMError::Ok);
    ASSERT_NO_THROW(result = future.get()) << "the error stage keeps the failure in the value";
    EXPECT_EQ(result.getError(), TOLMError::Internal);
    EXPECT_TRUE(result.value.empty());

    // Armed only after the future has been read, so the refusal falls on the blocking call, which
    // reports the same error code.
    nurlo::testing::refuseNextAllocate();
    std::vector<tolm::RedEyeEstimation> out(1);
    EXPECT_EQ(estimator->estimate(warps, faces, out).getError(), TOLMError::Internal);
}

}  // namespace
