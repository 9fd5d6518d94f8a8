/*
 * Tests the natural light estimator in two steps: the threshold applied to a single score, and the
 * pixels that reach the model. The second test writes a CPU plan, runs one estimate while the
 * runtime records its inputs, and inspects the recorded tensor instead of the result alone.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Frame/WarpFixtures.h"
#include "Estimator/NaturalLight/NaturalLightEstimator.h"
#include "support/ComputeThreads.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;
using tolm_internal::NaturalLightTraits;

NaturalLightTraits::Output decode(float score, float threshold) {
    tolm_internal::frame::ItemOutputs values;
    values.outputs[0] = &score;
    // The threshold is the one setting passed, and the score is borrowed by pointer for the length
    // of the call.
    return NaturalLightTraits::decode({threshold}, values);
}

TEST(NaturalLightDecode, StatusOnlyStrictlyAboveTheThreshold) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(decode(0.5f, 0.5f).status, 0) << "an equal score is not above";
    EXPECT_EQ(decode(0.50001f, 0.5f).status, 1);
    EXPECT_EQ(decode(0.2f, 0.5f).status, 0);
    EXPECT_EQ(decode(nan, 0.5f).status, 0);
    EXPECT_EQ(decode(0.75f, 0.5f).score, 0.75f) << "the raw score";
}

TEST(NaturalLightEstimator, CropsTheCentreOfTheWarpAsRawPixelValues) {
    ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    korvane_test::TempDir dir;
    korvane_test::writeContractPlan(dir, tolm_plans::kNaturalLightPlan, "cpu");
    auto made = tolm_internal::NaturalLightEstimator::create(dir.path().c_str(),
                                                             nurlo::DeviceClass::CPU, {}, 0.5f);
    ASSERT_EQ(made.getError(), TOLMError::Ok);

    // The window (16, 16, 219, 219) black, the border white: the crop sees
    // only the black.
    const tolm::Image warp = korvane_test::framedWarp(16, 219);
    // Recording has to start before estimate, or the run would not be captured and there would be
    // no input tensor to inspect.
    nurlo::testing::ScopedRecording recording;
    tolm::NaturalLightEstimation out;
    ASSERT_EQ(made.value->estimate(warp, out), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    const float* data = static_cast<const float*>(input->buf(0));
    // The two bounds work together. The largest value is below 100, so a white pixel at 255 is
    // excluded. Had the input been divided by 255, a value below 100 would end below 0.4, so a
    // first value above 1 shows that it was not scaled.
    EXPECT_LT(korvane_test::largestValue(*input), 100.0f) << "no white border in the crop";
    EXPECT_GT(data[0], 1.0f) << "raw values, not scaled";
    EXPECT_EQ(out.status, 0);
}

}  // namespace
