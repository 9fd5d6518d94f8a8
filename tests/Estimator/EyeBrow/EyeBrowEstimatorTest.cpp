/*
 * Covers the eyebrow estimator in two layers: decoding four scores into a result, which needs no
 * network, and the full estimator on a fixture plan, where the codes for one image, batches and
 * spans are checked. The fixture builds a new estimator for each test, after the runtime has
 * started and the plan is on disk.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "Estimator/EyeBrow/EyeBrowEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Frame/WarpBorder.h"
#include "support/ComputeThreads.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;
using tolm_internal::EyeBrowTraits;
using Errors = std::vector<tolm::Result<TOLMError>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Equal scores go to the lower index, so 0.5 at positions 2 and 3 gives 2. NaN wins no comparison:
// in front it leaves the result at 0, and at position 2 it is passed over for the 0.3 behind it.
TEST(EyeBrowDecode, ScoresAndTheirArgmax) {
    const struct {
        std::array<float, 4> scores;
        int32_t result;
    } cases[] = {
        {{0.2f, 0.2f, 0.5f, 0.5f}, 2},
        {{0.9f, 0.05f, 0.03f, 0.02f}, 0},
        {{kNaN, 0.7f, 0.9f, 0.2f}, 0},
        {{0.1f, 0.2f, kNaN, 0.3f}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        tolm_internal::frame::ItemOutputs values;
        // Only the pointer is stored, so the scores have to outlive the decode call.
        values.outputs[0] = c.scores.data();
        const tolm::EyeBrowEstimation e = EyeBrowTraits::decode({}, values);
        EXPECT_EQ(e.result, c.result);
        EXPECT_EQ(e.scores[3], c.scores[3]);
    }
}

class EyeBrowEstimatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        // The one plan file in the directory, so a successful creation also proves which suffix
        // was opened.
        korvane_test::writeContractPlan(dir_, tolm_plans::kEyeBrowPlan, "gpu-mobile");
        auto made = tolm_internal::EyeBrowEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::GPU_MOBILE, {}, nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok) << "GPU_MOBILE opens the gpu-mobile plan";
        estimator_ = made.value;
    }

    // Declared before the estimator, so it is destroyed after it and the plan directory outlasts
    // the object created from it.
    korvane_test::TempDir dir_;
    tolm::IEyeBrowEstimatorPtr estimator_;
};

// With a single image, the span calls return the image's own code and not the general
// ValidationFailed that a batch of two gives.
TEST_F(EyeBrowEstimatorTest, OneImageGivesItsOwnCodeEverywhere) {
    const tolm::Image bgr[1] = {tolm::Image(250, 250, tolm::Format::B8G8R8)};
    tolm::EyeBrowEstimation out[1];
    EXPECT_EQ(estimator_->estimate(bgr[0], out[0]), TOLMError::InvalidImageFormat);
    EXPECT_EQ(estimator_->estimate(bgr, tolm::Span<tolm::EyeBrowEstimation>(out)),
              TOLMError::InvalidImageFormat);
    // An empty error span is accepted here.
    EXPECT_EQ(estimator_->validate(bgr, {}), TOLMError::InvalidImageFormat);
    Errors one(1);
    EXPECT_EQ(estimator_->validate(bgr, one), TOLMError::InvalidImageFormat);
    EXPECT_EQ(one[0].getError(), TOLMError::InvalidImageFormat);
    Errors three(3);
    EXPECT_EQ(estimator_->validate(bgr, three), TOLMError::InvalidImageFormat)
        << "the error span's size is not compared for one image";
    EXPECT_EQ(three[0].getError(), TOLMError::InvalidImageFormat);
}

TEST_F(EyeBrowEstimatorTest, BatchesAndSpans) {
    // The first warp is valid and the second has the wrong size, so the error span can show that a
    // failure stays with its own item.
    const tolm::Image two[2] = {korvane_test::borderedWarp(60, 0),
                                tolm::Image(200, 200, tolm::Format::R8G8B8)};
    tolm::EyeBrowEstimation out[2];
    EXPECT_EQ(estimator_->estimate(two, tolm::Span<tolm::EyeBrowEstimation>(out)),
              TOLMError::ValidationFailed);
    Errors errors(2);
    EXPECT_EQ(estimator_->validate(two, errors), TOLMError::ValidationFailed);
    EXPECT_EQ(errors[0].getError(), TOLMError::Ok);
    EXPECT_EQ(errors[1].getError(), TOLMError::InvalidImageSize);
    Errors one(1);
    // From two images on, the error span has to match in length.
    EXPECT_EQ(estimator_->validate(two, one), TOLMError::InvalidSpanSize);

    EXPECT_EQ(estimator_->estimate({}, tolm::Span<tolm::EyeBrowEstimation>(out)),
              TOLMError::InvalidSpanSize);
    EXPECT_EQ(estimator_->validate({}, {}), TOLMError::InvalidSpanSize);
}

TEST_F(EyeBrowEstimatorTest, OnlyTheCentralSquareReachesTheNetwork) {
    // The callback returns the decoded scores for the warp it is handed, so the helper can judge
    // results without knowing the estimator's types.
    korvane_test::expectBorderIgnored([&](const tolm::Image& warp) {
        tolm::EyeBrowEstimation out;
        EXPECT_EQ(estimator_->estimate(warp, out), TOLMError::Ok);
        return EyeBrowTraits::values(out);
    });
}

}  // namespace
