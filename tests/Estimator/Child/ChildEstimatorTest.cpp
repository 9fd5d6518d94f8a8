/*
 * Checks a child estimator at three points: decoding one score against a threshold, the input
 * checks for a 250x250 warp, and a batch run with the cpu plan. The first two use no plan. The
 * last writes a plan, creates the estimator from it and records the run to inspect the launch
 * options and the input tensor.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>
#include <limits>
#include <vector>

#include "Estimator/Child/ChildEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "support/LaunchOptions.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;
using tolm_internal::ChildTraits;

TEST(ChildDecode, ScoreStrictlyAboveTheThreshold) {
    const struct {
        float score;
        bool isChild;
    } cases[] = {
        {0.8508f, false},  // equal to the default threshold
        {0.851f, true},
        {0.0f, false},
        {std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score);
        tolm_internal::frame::ItemOutputs values;
        values.outputs[0] = &c.score;
        // Default-constructed settings bring the default threshold into the test: 0.8508 equals it
        // and is refused, 0.851 exceeds it. NaN fails the comparison and so is not a child.
        const tolm::ChildEstimation out = ChildTraits::decode(ChildTraits::Settings{}, values);
        EXPECT_EQ(out.isChild, c.isChild);
        if (c.score == c.score) {
            EXPECT_EQ(out.score, c.score);
        }
    }
}

TEST(ChildValidation, IsTheWarpForm) {
    // One pixel short in width, with a valid height and format, so the size alone can cause the
    // refusal.
    tolm::Image small(249, 250, tolm::Format::R8G8B8);
    const tolm_internal::Validation::Formats formats(
        tolm::Span<const tolm::Format>(ChildTraits::kFormats, 1));
    EXPECT_EQ(tolm_internal::makeValidation().checkInput(small, formats, 0),
              TOLMError::InvalidImageSize);
    tolm::Image warp(250, 250, tolm::Format::R8G8B8);
    EXPECT_EQ(tolm_internal::makeValidation().checkInput(warp, formats, 0), TOLMError::Ok);
}

TEST(ChildEstimatorTest, OneRunPerCallWithDefaultLaunchOptions) {
    korvane_test::TempDir dir;
    korvane_test::writeContractPlan(dir, tolm_plans::kChildPlan, "cpu");
    // As in the batch call below, options are handed over at creation but the run must show the
    // default ones. Three warps with a division size of 2 must still arrive as one run of three.
    nurlo::runtime::LaunchOptions given;
    given.batchDivisionSize = 2;
    given.concurrentLaunchOnCpu = false;
    // The directory holds just the cpu plan, so success with GPU_MOBILE shows the fallback to it.
    auto made = tolm_internal::ChildEstimator::create(dir.path().c_str(),
                                                      nurlo::DeviceClass::GPU_MOBILE, given, 0.5f);
    ASSERT_EQ(made.getError(), TOLMError::Ok) << "GPU_MOBILE opens the cpu plan";

    std::vector<tolm::Image> warps;
    for (int i = 0; i < 3; ++i) {
        warps.emplace_back(250, 250, tolm::Format::R8G8B8);
        // All bytes are 255, so the input values depend on the normalisation and not on how the
        // warp is cropped or resized.
        std::memset(warps.back().getData(), 255, static_cast<size_t>(warps.back().getDataSize()));
    }
    std::vector<tolm::ChildEstimation> out(3);
    nurlo::testing::ScopedRecording recording;
    ASSERT_EQ(made.value->estimate(warps, out).getError(), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    korvane_test::expectDefaultLaunchOptions(runs[0].launchOptions);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->shape()[0], 3);
    // White normalised: (1 - 0.485) / 0.229 in plane 0, (1 - 0.406) / 0.225 in plane 2.
    const float* data = static_cast<const float*>(input->buf(0));
    // White is first scaled from 255 to 1, then 0.515 / 0.229 gives 2.2489. Plane 2 begins at 2 *
    // 12544 = 25088, where 0.594 / 0.225 gives 2.64; different constants per plane also reveal a
    // swapped channel order.
    EXPECT_NEAR(data[0], 2.2489083f, 1e-5f);
    EXPECT_NEAR(data[2 * 112 * 112], 2.64f, 1e-5f);
}

}  // namespace
