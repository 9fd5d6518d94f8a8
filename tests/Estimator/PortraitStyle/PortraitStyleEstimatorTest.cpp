/*
 * Checks how a face box becomes a network input and how three scores become a status. The crop and
 * decode tests call static functions of the traits on plain values, so neither needs a plan or the
 * runtime. The last test joins the stages: it writes a plan to a temporary directory, creates the
 * estimator from it, and reads the tensor that a recording kept from the run.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/PortraitStyle/PortraitStyleEstimator.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/TempDir.h"

namespace {

using korvane_test::detection;
using tolm::TOLMError;
using tolm_internal::PortraitStyleTraits;

// The face is cut to the image first, and the square takes its centre and side from what is left.
// For (10, 20, 100, 60) the centre is (60, 50) and the side 2 * 100 = 200, so the corner is (60 -
// 100, 50 - 100) = (-40, -50). The corner may be negative: the square itself is not clipped.
TEST(PortraitStyleCrop, SquareOfTwiceTheLongerSideOfTheClippedFace) {
    const tolm::Image image(640, 480, tolm::Format::R8G8B8);
    const struct {
        const char* name;
        tolm::Detection detection;
        tolm::Rect expected;
    } cases[] = {
        // W = 100, H = 60, M = 100.
        {"inside", detection(10, 20, 100, 60), {-40, -50, 200, 200}},
        // Clipped to (600, 10, 40, 80): M = 80, centre (620, 50).
        {"past the right border", detection(600, 10, 60, 80), {540, -30, 160, 160}},
        // Recorded 1000x1000: cut again by the 640x480 image to (600, 400, 40, 80).
        {"recorded larger", detection(600, 400, 100, 100, 1000, 1000), {540, 360, 160, 160}},
        {"outside the image", detection(700, 500, 50, 50, 1000, 1000), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto crop = PortraitStyleTraits::crop(image, c.detection, 1);
        // Ok is expected in the last row too: a face wholly outside gives a zero rectangle, not an
        // error.
        ASSERT_EQ(crop.getError(), TOLMError::Ok);
        EXPECT_EQ(crop.value.sourceRect.x, c.expected.x);
        EXPECT_EQ(crop.value.sourceRect.y, c.expected.y);
        EXPECT_EQ(crop.value.sourceRect.width, c.expected.width);
        EXPECT_EQ(crop.value.sourceRect.height, c.expected.height);
        EXPECT_EQ(crop.value.canvasSize.x, c.expected.width);
        EXPECT_EQ(crop.value.targetSize.x, 112);
        EXPECT_EQ(crop.value.targetSize.y, 112);
        EXPECT_EQ(crop.value.imageIndex, 1u);
    }
    EXPECT_FALSE(PortraitStyleTraits::meanStd().has_value()) << "raw pixel values";
}

// Status 0 is not a portrait, 1 a portrait and 2 hidden shoulders. The tests run in the order 1,
// 0, 2, so a passing score wins over a larger one later in the order: 0.6 beats 0.9 in the first
// row.
TEST(PortraitStyleDecode, OrderedTestsThenArgmaxWithTiesToTheHigherIndex) {
    const struct {
        float q[3];
        PortraitStyleTraits::Settings thresholds;
        uint8_t status;
    } cases[] = {
        {{0.3f, 0.6f, 0.9f}, {}, 1},                  // the portrait test comes first
        {{0.3f, 0.4f, 0.9f}, {}, 0},                  // not a portrait before hidden shoulders
        {{0.2f, 0.2f, 0.9f}, {}, 2},                  // hidden shoulders
        {{0.2f, 0.45f, 0.2f}, {}, 1},                 // no test passes: the largest
        {{0.2f, 0.2f, 0.2f}, {0.5f, 0.5f, 0.5f}, 2},  // a three-way tie: the highest index
        {{0.24f, 0.24f, 0.1f}, {}, 1},                // q0 = q1: q1
        {{0.25f, 0.5f, 0.25f}, {}, 1},                // each score equal to its threshold
        {{0.1f, 0.2f, 0.2f}, {}, 2},                  // q2 = q1: q2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.q[0] << ", " << c.q[1] << ", " << c.q[2]);
        tolm_internal::frame::ItemOutputs values;
        // One output holds all three scores, in the order of the statuses.
        values.outputs[0] = c.q;
        const auto out = PortraitStyleTraits::decode(c.thresholds, values);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.notPortraitScore, c.q[0]);
        EXPECT_EQ(out.portraitScore, c.q[1]);
        EXPECT_EQ(out.hiddenShouldersScore, c.q[2]);
    }
}

TEST(PortraitStyleEstimator, SquareReachesTheNetworkZeroPadded) {
    ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    korvane_test::TempDir dir;
    korvane_test::writeContractPlan(dir, tolm_plans::kPortraitStylePlan, "cpu");
    auto made = tolm_internal::PortraitStyleEstimator::create(
        dir.path().c_str(), nurlo::DeviceClass::CPU, {}, 0.25f, 0.5f, 0.25f);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    tolm::Image image(640, 480, tolm::Format::R8G8B8);
    // A fill other than zero tells image pixels from padding.
    std::memset(image.getData(), 200, static_cast<size_t>(image.getDataSize()));
    // The square (-40, -50, 200, 200): its top left lies outside the image.
    nurlo::testing::ScopedRecording recording;
    tolm::PortraitStyleEstimation out;
    ASSERT_EQ(made.value->estimate(image, detection(10, 20, 100, 60), out), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    const nurlo::Tensor* input = runs[0].input("data");
    // Asserted, since the lines below read through the pointer.
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(input->elementCount(), 3u * 112u * 112u);
    const float* plane = static_cast<const float*>(input->buf(0));
    EXPECT_EQ(plane[0], 0.0f) << "outside the image";
    // The last sample of the first plane. With 200 / 112 = 1.79 source pixels per sample it falls
    // near (158, 148), inside the image, while sample 0 falls near (-40, -50).
    EXPECT_EQ(plane[111 * 112 + 111], 200.0f) << "raw pixel values";
}

}  // namespace
