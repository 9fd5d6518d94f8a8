// The synchronous path with one run per call, on a test estimator over the
// glasses plan contract.
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstring>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Glasses/GlassesEstimator.h"
#include "support/TempDir.h"

namespace tolm_internal {
namespace {

// Hides the kPath inherited from the glasses traits and keeps everything else, so the tests use
// the real glasses contract and decision on a different run path.
struct PerCallTraits : GlassesTraits {
    static constexpr FramePath kPath = FramePath::SyncPerCall;
};

class PerCallEstimator final : public EstimatorFrame<PerCallTraits> {
public:
    tolm::ResultValue<tolm::TOLMError, tolm::GlassesEstimation> estimate(
        const tolm::Image& warp) const override {
        // The starting value is what the caller gets beside the error code if the run fails before
        // writing a result.
        tolm::GlassesEstimation value = tolm::GlassesEstimation::EstimationError;
        // Braced initialisers are evaluated from left to right, so value is read after the
        // estimate has filled it. In an ordinary argument list that order would not be guaranteed.
        return {estimateOneSync(warp, {}, value), value};
    }
    tolm::Result<tolm::TOLMError> estimate(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<tolm::GlassesEstimation> out) const override {
        return estimateBatchSync(warps, {}, out);
    }
    tolm::Result<tolm::TOLMError> validate(tolm::Span<const tolm::Image> warps,
                                           Errors errors) const override {
        return checkBatch(warps, {}, errors);
    }
};

class FrameSyncPerCall : public ::testing::Test {
protected:
    // Writes the plan in the chosen variant first, because creation opens it from dir_. A variant
    // that breaks the contract still has to load; its fault may show only when it runs.
    tolm::IGlassesEstimatorPtr make(korvane_test::ContractVariant variant) {
        korvane_test::writeContractPlan(dir_, tolm_plans::kGlassesPlan, "cpu", variant);
        auto made = EstimatorFrame<PerCallTraits>::createFrame<PerCallEstimator>(
            dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, PerCallTraits::Settings{});
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and can't
        // be used in a function that returns one.
        EXPECT_EQ(made.getError(), tolm::TOLMError::Ok);
        return made.value;
    }
    void SetUp() override {
        // Uniform warps whose fixture scores are about (0.12, 0.13, 0.14),
        // (0.86, 0.95, 1.04) and (0.47, 0.52, 0.56).
        const uint8_t values[] = {30, 220, 120};
        // The order is deliberate: each warp ends in a different class, so results written in the
        // wrong order can't pass.
        for (uint8_t v : values) {
            warps_.emplace_back(250, 250, tolm::Format::R8G8B8);
            std::memset(warps_.back().getData(), v,
                        static_cast<size_t>(warps_.back().getDataSize()));
        }
    }

    korvane_test::TempDir dir_;
    std::vector<tolm::Image> warps_;
};

// Three warps must give one recorded run whose first input dimension is 3, and not three runs of
// one item.
TEST_F(FrameSyncPerCall, RunsTheWholeBatchOnceInInputOrder) {
    auto estimator = make(korvane_test::ContractVariant::Full);
    nurlo::testing::ScopedRecording recording;
    // Filled with a value that none of the three warps should produce, so an entry that was never
    // written is noticed.
    std::vector<tolm::GlassesEstimation> out(3, tolm::GlassesEstimation::EstimationError);
    ASSERT_EQ(estimator->estimate(warps_, out), tolm::TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].kind, nurlo::testing::RunRecord::Kind::Run);
    EXPECT_EQ(runs[0].input("data")->shape()[0], 3);
    EXPECT_EQ(out[0], tolm::GlassesEstimation::NoGlasses);
    EXPECT_EQ(out[1], tolm::GlassesEstimation::EyeGlasses);
    EXPECT_EQ(out[2], tolm::GlassesEstimation::SunGlasses);
}

// FewValues takes one score from the glasses output, so the run itself succeeds but its result is
// too short to read. The call reports Internal, and the untouched entries show that the shortage
// was found before any item was written, the first one included.
TEST_F(FrameSyncPerCall, AShortResultWritesNothing) {
    auto estimator = make(korvane_test::ContractVariant::FewValues);
    std::vector<tolm::GlassesEstimation> out(3, tolm::GlassesEstimation::EstimationError);
    EXPECT_EQ(estimator->estimate(warps_, out), tolm::TOLMError::Internal);
    for (auto o : out) EXPECT_EQ(o, tolm::GlassesEstimation::EstimationError);
}

}  // namespace
}  // namespace tolm_internal
