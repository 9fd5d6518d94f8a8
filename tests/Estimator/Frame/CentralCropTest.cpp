// The optional second cut of the asynchronous chain, on a test estimator
// over the natural light plan contract.
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/NaturalLight/NaturalLightEstimator.h"
#include "support/ComputeThreads.h"
#include "support/TempDir.h"

namespace tolm_internal {
namespace {

// Natural light, but cropped to 120x120 and cut to the central 112x112,
// normalised as (x - 100) / 2.
struct CentralTraits : NaturalLightTraits {
    // Starts from the whole 250x250 warp as resizeCrop lays it out, then replaces only the target
    // size. 120 is larger than the 112 of the second cut, so a centred cut drops (120 - 112) / 2 =
    // 4 pixels on each side. With a target below 112 the second cut would not fit.
    static CropDesc crop(const tolm::Image&, const Item&, uint32_t index) {
        CropDesc crop =
            frame::resizeCrop(tolm::Rect(0, 0, 250, 250), tolm_plans::kNaturalLightPlan, index);
        crop.targetSize = {120, 120};
        return crop;
    }
    // All three channels get the same mean and deviation, so the values the test expects do not
    // depend on channel order.
    static CentralCrop centralCrop() {
        MeanStd meanStd;
        for (int c = 0; c < 3; ++c) {
            meanStd.mean[c] = 100.0f;
            meanStd.std[c] = 2.0f;
        }
        return {{112, 112}, meanStd};
    }
};

class CentralEstimator final : public EstimatorFrame<CentralTraits> {
public:
    tolm::Result<tolm::TOLMError> estimate(const tolm::Image& warp,
                                           tolm::NaturalLightEstimation& out) const override {
        return estimateOneAsync(warp, {}, out);
    }
    tolm::Result<tolm::TOLMError> estimate(
        tolm::Span<const tolm::Image> warps,
        tolm::Span<tolm::NaturalLightEstimation> out) const override {
        return estimateBatchAsync(warps, {}, out);
    }
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override {
        return checkBatch(warps, {}, errors);
    }
};

// Sends two warps through the batch call and reads back the recorded input tensor. The plan's own
// outputs are not looked at: the shape shows the second cut, the values show the normalisation.
TEST(FrameCentralCrop, CutsTheCentreOfEveryCropAndNormalisesIt) {
    ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    korvane_test::TempDir dir;
    korvane_test::writeContractPlan(dir, tolm_plans::kNaturalLightPlan, "cpu");
    auto made = EstimatorFrame<CentralTraits>::createFrame<CentralEstimator>(
        dir.path().c_str(), nurlo::DeviceClass::CPU, {}, {0.5f});
    ASSERT_EQ(made.getError(), tolm::TOLMError::Ok);

    tolm::Image warps[2] = {tolm::Image(250, 250, tolm::Format::R8G8B8),
                            tolm::Image(250, 250, tolm::Format::R8G8B8)};
    // A uniform warp keeps its value through resizing and cropping, so the expected input is
    // exact. 140 and 60 lie on opposite sides of the mean of 100, so swapped items would show as a
    // wrong sign.
    std::memset(warps[0].getData(), 140, static_cast<size_t>(warps[0].getDataSize()));
    std::memset(warps[1].getData(), 60, static_cast<size_t>(warps[1].getDataSize()));
    nurlo::testing::ScopedRecording recording;
    tolm::NaturalLightEstimation out[2];
    ASSERT_EQ(made.value->estimate(warps, out), tolm::TOLMError::Ok);
    const auto runs = recording.take();
    // Both warps have to arrive in a single run, since the second one is read further down from
    // the same tensor.
    ASSERT_EQ(runs.size(), 1u);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->shape()[2], 112);
    EXPECT_EQ(input->shape()[3], 112);
    const float* data = static_cast<const float*>(input->buf(0));
    EXPECT_FLOAT_EQ(data[0], 20.0f) << "(140 - 100) / 2";
    // The stride indexes a float pointer, so it counts elements and not bytes. It leads to the
    // first value of the second warp.
    EXPECT_FLOAT_EQ(data[input->stride(0)], -20.0f) << "(60 - 100) / 2";
}

}  // namespace
}  // namespace tolm_internal
