/*
 * Checks an estimator that scores one face with two networks and joins their scores into one. The
 * first tests call the traits for the crop square and the weighted decision, and need no runtime.
 * The creation test covers which plans are opened, in what order, and what is logged. The fixture
 * tests write both plans, create the estimator and use recorded or failing pushes to check the
 * inputs of both networks, refused span sizes, and that an error in one chain does not leave the
 * other reading the caller's pixels.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Estimator/FlyingFaces/LivenessFlyingFacesEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;
using tolm_internal::LivenessFlyingFacesTraits;

// A detection in a 320x240 image.
tolm::Detection detection(float x, float y, float w, float h) {
    // The last two arguments must agree with the 320x240 images the fixture tests pass in.
    tolm::Detection d = korvane_test::detection(x, y, w, h, 320, 240);
    d.score = 0.9f;
    return d;
}

// Sides are truncated before the longer one is tripled, and the corner is truncated toward zero
// after centring. For (100, 50, 40, 60) the side is 180, left is 100 + 20 - 90 = 30 and top is 50
// + 30 - 90 = -10. A zero height is accepted because the longer side decides.
TEST(LivenessFlyingFacesCrop, SquareOfThreeTimesTheLongerTruncatedSide) {
    const struct {
        tolm::Detection detection;
        tolm::Rect expected;
    } cases[] = {
        {detection(100, 50, 40, 60), tolm::Rect(30, -10, 180, 180)},
        // wi 50, side 153: 10 - 51.5 = -41.5 truncates toward zero.
        {detection(10.7f, 80, 50.9f, 51.5f), tolm::Rect(-41, 29, 153, 153)},
        // side 3: top 100 - 1.5 = 98.5 truncates to 98.
        {detection(100, 100, 1, 0), tolm::Rect(99, 98, 3, 3)},
    };
    for (const auto& c : cases) {
        const tolm::Rect r = LivenessFlyingFacesTraits::square(c.detection);
        EXPECT_EQ(r.x, c.expected.x);
        EXPECT_EQ(r.y, c.expected.y);
        EXPECT_EQ(r.width, c.expected.width);
        EXPECT_EQ(r.height, c.expected.height);
    }
}

// Decodes one pair of scores with weight c for network 0 and 1 - c for network 1. The outputs are
// pointers to this function's own parameters, which live until decode has returned. isReal may be
// null when only the score matters.
float joined(float s0, float s1, float c, float threshold, bool* isReal = nullptr) {
    tolm_internal::frame::ItemOutputs values;
    values.outputs[0] = &s0;
    values.outputs[1] = &s1;
    const auto out = LivenessFlyingFacesTraits::decode({threshold, c}, values);
    if (isReal) *isReal = out.isReal;
    return out.score;
}

TEST(LivenessFlyingFacesDecode, WeightedSumAndStrictThreshold) {
    EXPECT_EQ(joined(0.2f, 0.8f, 1.0f, 0.5f), 0.2f) << "c 1: network 0 alone";
    EXPECT_EQ(joined(0.2f, 0.8f, 0.0f, 0.5f), 0.8f) << "c 0: network 1 alone";
    // Exact equality holds because both sides do the same float arithmetic; a reordered or
    // refactored formula could differ in the last bit.
    EXPECT_EQ(joined(0.2f, 0.8f, 0.5f, 0.5f), 0.8f * 0.5f + 0.2f * 0.5f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float s0, s1, threshold;
        bool real;
    } cases[] = {
        {0.5f, 0.5f, 0.5f, false},  // equal is not above
        {0.51f, 0.51f, 0.5f, true},
        {nan, 0.9f, 0.5f, false},
        {0.9f, nan, 0.0f, false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a decision that is not written back
        // fails the check. With weight 0.5 a NaN from either network makes the sum NaN, which is
        // not above even a threshold of 0.
        bool real = !c.real;
        joined(c.s0, c.s1, 0.5f, c.threshold, &real);
        EXPECT_EQ(real, c.real) << c.s0 << " " << c.s1;
    }
}

// A missing plan must give ModelNotLoaded and an empty pointer. Classes 0 and 6 both look for
// plans ending in "cpu", but only class 6 logs the fallback warning; class 8 looks for "unknown"
// and loads without that warning.
TEST(LivenessFlyingFacesCreate, MessagesOfEachPlanAndNoLaunchOptionsDump) {
    ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    const struct {
        const char* name;
        int deviceClass;
        const char* suffix;  // of the plans looked for
        int missing;         // the plan left out, or -1
        TOLMError expected;
        bool warned;
    } cases[] = {
        {"first plan missing", 0, "cpu", 0, TOLMError::ModelNotLoaded, false},
        {"second plan missing", 0, "cpu", 1, TOLMError::ModelNotLoaded, false},
        {"GPU_MOBILE", 6, "cpu", -1, TOLMError::Ok, true},
        {"class 8", 8, "unknown", -1, TOLMError::Ok, false},
    };
    const tolm_plans::PlanContract* plans[] = {&tolm_plans::kFlyingFaces0Plan,
                                               &tolm_plans::kFlyingFaces1Plan};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so a plan written for an earlier case cannot stand in for
        // the one left out.
        korvane_test::TempDir dir;
        std::string paths[2];
        for (int p = 0; p < 2; ++p) {
            paths[p] = dir.file(std::string(plans[p]->name) + "_" + c.suffix + ".plan");
            if (p != c.missing) korvane_test::writeContractPlan(dir, *plans[p], c.suffix);
        }
        // Must exist before create, whose messages it has to catch.
        korvane_test::LogCapture log;
        auto made = tolm_internal::LivenessFlyingFacesEstimator::create(
            dir.path().c_str(), static_cast<nurlo::DeviceClass>(c.deviceClass), {}, 0.98f, 0.5f);
        EXPECT_EQ(made.getError(), c.expected);
        EXPECT_EQ(static_cast<bool>(made.value), c.expected == TOLMError::Ok);
        EXPECT_EQ(log.contains("[LivenessFlyingFacesEstimator] GPU_MOBILE is not supported. CPU "
                               "is used."),
                  c.warned);
        for (int p = 0; p < 2; ++p) {
            // Plans are opened in order and the first failure ends the loading. With plan 0
            // missing, plan 1 is on disk but must not be reported as loaded; with plan 1 missing,
            // plan 0 must be.
            const bool opened = c.missing < 0 || p < c.missing;
            EXPECT_EQ(
                log.contains("[LivenessFlyingFacesEstimator] Model loaded: " + paths[p] + "."),
                opened)
                << p;
            EXPECT_EQ(log.contains("[LivenessFlyingFacesEstimator] Failed to open plan " +
                                   paths[p] + "."),
                      p == c.missing)
                << p;
        }
        EXPECT_FALSE(log.contains("LaunchOptions are")) << "no launch-options dump";
    }
}

class LivenessFlyingFacesEstimatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        korvane_test::writeContractPlan(dir_, tolm_plans::kFlyingFaces0Plan, "cpu");
        korvane_test::writeContractPlan(dir_, tolm_plans::kFlyingFaces1Plan, "cpu");
        auto made = tolm_internal::LivenessFlyingFacesEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, 0.5f, 0.5f);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        estimator_ = made.value;
    }
    // Runs even when an ASSERT ends a test early, so an unused fault does not leak into the next
    // test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    static tolm::Image uniform(uint8_t value) {
        tolm::Image image(320, 240, tolm::Format::R8G8B8);
        std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
        return image;
    }

    korvane_test::TempDir dir_;
    tolm::ILivenessFlyingFacesEstimatorPtr estimator_;
};

TEST_F(LivenessFlyingFacesEstimatorTest, BothCropsKeepTheSquaresRowsAboveTheImageZero) {
    const tolm::Image image = uniform(200);
    nurlo::testing::ScopedRecording recording;
    tolm::LivenessFlyingFacesEstimation out;
    ASSERT_EQ(estimator_->estimate(image, detection(100, 50, 40, 60), out), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 2u) << "one push per network";
    std::vector<int> sides;
    for (const auto& run : runs) {
        const nurlo::Tensor* input = run.input("data");
        ASSERT_NE(input, nullptr);
        // The input is laid out as batch, channel, height, width, so index 3 is the width. It
        // tells the two networks apart without relying on the order of their pushes.
        const int side = input->shape()[3];
        sides.push_back(side);
        SCOPED_TRACE(side);
        const float* data = static_cast<const float*>(input->buf(0));
        // Source rows -10..-1 of the 180 square land on the first
        // 10 * side / 180 rows; the rows before the blend are zero.
        const int zeroRows = 10 * side / 180 - 1;
        // The square covers columns 30 to 209 and rows -10 to 169, so only its top leaves the
        // image. For side 224 that is 10 * 224 / 180 = 12 rows, less one for the blend, so 11 are
        // checked; for side 112 it is 6 less one, so 5.
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < zeroRows; ++y)
                for (int x = 0; x < side; ++x)
                    ASSERT_EQ(data[(c * side + y) * side + x], 0.0f) << c << " " << y << " " << x;
        EXPECT_EQ(data[(side / 2) * side + side / 2], 200.0f) << "raw values inside";
    }
    // Sorted because the test does not fix which network is pushed first.
    std::sort(sides.begin(), sides.end());
    EXPECT_EQ(sides, (std::vector<int>{112, 224}));
    // The fixture scores both networks as the crop's mean / 255.
    EXPECT_TRUE(std::isfinite(out.score));
    EXPECT_GT(out.score, 0.0f);
}

TEST_F(LivenessFlyingFacesEstimatorTest, SpansOfOtherSizesAreInvalidSpanSizeAndWriteNothing) {
    const tolm::Image images[3] = {uniform(10), uniform(20), uniform(30)};
    const tolm::Detection detections[2] = {detection(100, 50, 40, 60), detection(100, 50, 40, 60)};
    tolm::LivenessFlyingFacesEstimation out[3];
    // Marker values, so that any write before the size check shows up below.
    for (auto& o : out) o = {0.25f, true};
    EXPECT_EQ(estimator_->estimate(tolm::Span<const tolm::Image>(images, 3),
                                   tolm::Span<const tolm::Detection>(detections, 2),
                                   tolm::Span<tolm::LivenessFlyingFacesEstimation>(out, 3)),
              TOLMError::InvalidSpanSize);
    for (const auto& o : out) {
        EXPECT_EQ(o.score, 0.25f);
        EXPECT_TRUE(o.isReal);
    }
}

TEST_F(LivenessFlyingFacesEstimatorTest, AFailedChainEndsAfterBothChainsLetGoOfTheCallersPixels) {
    // A call makes one push per network, so skipping 0 or 1 pushes aims the fault at each chain in
    // turn.
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        // The caller's own pixels, wrapped without a copy, freed right after
        // the call: the other chain must have finished reading them.
        // (Wrapped memory is 32-byte aligned.)
        std::unique_ptr<uint8_t, void (*)(void*)> pixels(
            static_cast<uint8_t*>(std::aligned_alloc(32, 320 * 240 * 3)), &std::free);
        ASSERT_TRUE(pixels);
        std::memset(pixels.get(), 120, 320 * 240 * 3);
        tolm::LivenessFlyingFacesEstimation out{0.25f, true};
        {
            // The inner scope destroys the wrapping image before the pixels are freed. The false
            // argument goes with wrapping the buffer without a copy, so the pixels stay owned by
            // the unique_ptr.
            const tolm::Image wrapped(320, 240, tolm::Format::R8G8B8, pixels.get(), false);
            nurlo::testing::failNextPush(nurlo::Status::OutOfMemory, 1, skip);
            // The injected OutOfMemory reaches the caller as Internal.
            EXPECT_EQ(estimator_->estimate(wrapped, detection(100, 50, 40, 60), out),
                      TOLMError::Internal);
        }
        // If estimate returned while the other chain was still running, that chain would now read
        // freed memory, which a memory checker can report.
        pixels.reset();
        EXPECT_EQ(out.score, 0.25f) << "nothing written";
        nurlo::testing::resetFaults();
    }
}

}  // namespace
