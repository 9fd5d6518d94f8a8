// The creation and run steps that rows and composed components share.
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <string>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/Frame/EstimatorFrame.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;
using tolm_internal::PlanSpec;
namespace frame = tolm_internal::frame;

struct IProbe : tolm::IRefCounted {};
// Keeps what the finish step was handed, so that a test can inspect the loaded plans and the
// device class after creation.
class Probe final : public tolm_internal::PublicObjectImpl<IProbe> {
public:
    frame::LoadedPlans plans;
    nurlo::DeviceClass deviceClass = nurlo::DeviceClass::Invalid;
};

// The order matters: plans load in this order, and the failure test relies on the credibility plan
// coming first. Both entries carry the head and shoulders messages, so the load lines show that
// tag even though the device tag passed in is "Probe".
constexpr PlanSpec kProbePlans[] = {
    tolm_internal::planSpec(tolm_plans::kCredibilityCheckPlan,
                            tolm_internal::creation::kHeadAndShoulders),
    tolm_internal::planSpec(tolm_plans::kNaturalLightPlan,
                            tolm_internal::creation::kHeadAndShoulders)};

class ComponentCreation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // Drops a fault that was armed but not used up, for example when an assertion ended the test
    // early, so that it can't fail a run in a later test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // createComponent over both probe plans; `finishWith` is what finish
    // answers (it makes a Probe on Ok).
    tolm::ResultValue<TOLMError, tolm::Ref<IProbe>> create(const char* deviceTag,
                                                           const char* dumpTag,
                                                           nurlo::DeviceClass deviceClass,
                                                           TOLMError finishWith,
                                                           int deviceId = -1) {
        nurlo::runtime::LaunchOptions options;
        options.deviceId = deviceId;
        // One test may call create several times, so the flag is cleared first. Otherwise a
        // creation that stops before finish would still show the true left by an earlier call.
        finished_ = false;
        // The count of 2 has to match kProbePlans. The lambda captures by reference, which holds
        // because finished_ and finishWith are used while create is still running.
        return frame::createComponent<IProbe>(
            deviceTag, tolm_internal::creation::kHeadAndShoulders.mobileWarning, dumpTag,
            kProbePlans, 2, dir_.path().c_str(), deviceClass, options,
            [&](frame::LoadedPlans&& plans, nurlo::DeviceClass resolved)
                -> tolm::ResultValue<TOLMError, tolm::Ref<IProbe>> {
                finished_ = true;
                // Leaves before a Probe exists, so made_ keeps the value it had before. Tests may
                // read made_ only when the returned value is set.
                if (finishWith != TOLMError::Ok) return finishWith;
                tolm::Ref<Probe> probe = tolm::acquire(new Probe());
                probe->plans = std::move(plans);
                probe->deviceClass = resolved;
                // A borrowed pointer, taken before the reference is moved into the result. It
                // stays valid only as long as the caller holds the returned value.
                made_ = probe.get();
                return {TOLMError::Ok, tolm::Ref<IProbe>(std::move(probe))};
            });
    }

    korvane_test::TempDir dir_;
    bool finished_ = false;
    Probe* made_ = nullptr;
};

// Asks for GPU_MOBILE but writes only "cpu" plans, so creation can succeed only if the class falls
// back to CPU before the plan paths are formed.
TEST_F(ComponentCreation, FinishSeesThePlansAndTheResolvedClassAndTheDumpFollowsIt) {
    for (const char* suffix : {"cpu"}) {
        korvane_test::writeContractPlan(dir_, tolm_plans::kCredibilityCheckPlan, suffix);
        korvane_test::writeContractPlan(dir_, tolm_plans::kNaturalLightPlan, suffix);
    }
    // The last case passes a dump tag and still expects no dump: the options are printed only once
    // finish has answered Ok.
    const struct {
        const char* name;
        const char* dumpTag;
        TOLMError finishWith;
        bool dumped;
    } cases[] = {
        {"made, dumped under its tag", "Dumped", TOLMError::Ok, true},
        {"made, no dump", nullptr, TOLMError::Ok, false},
        {"finish refuses", "Dumped", TOLMError::InvalidConfig, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvane_test::LogCapture log;
        auto made = create("Probe", c.dumpTag, nurlo::DeviceClass::GPU_MOBILE, c.finishWith);
        EXPECT_EQ(made.getError(), c.finishWith);
        EXPECT_EQ(static_cast<bool>(made.value), c.finishWith == TOLMError::Ok);
        EXPECT_TRUE(finished_);
        // The dump has to name CPU although GPU_MOBILE was requested, so it is made from the
        // resolved class. The count below also rules out a second dump or one under another tag.
        EXPECT_EQ(log.contains("[Dumped] LaunchOptions are :\n\tdeviceClass=CPU"), c.dumped);
        EXPECT_EQ(log.count("LaunchOptions are"), c.dumped ? 1u : 0u);
        if (made.value) {
            ASSERT_EQ(made_->plans.size(), 2u);
            EXPECT_EQ(made_->plans[0]->path(), dir_.file("credibility_check_cpu.plan"));
            EXPECT_EQ(made_->plans[1]->path(), dir_.file("natural_light_cpu.plan"));
            EXPECT_EQ(made_->deviceClass, nurlo::DeviceClass::CPU) << "after the fallback";
        }
    }
}

// Covers the two ways out before finish: a plan that can't be opened, and a device id that is
// refused. Only the first plan is written, so loading gets one success and then one failure.
TEST_F(ComponentCreation, AFailedPlanOrDeviceCheckEndsCreationBeforeFinish) {
    korvane_test::writeContractPlan(dir_, tolm_plans::kCredibilityCheckPlan, "gpu");
    {
        // The inner block ends this capture before the next one starts, so the lines of the first
        // creation don't count in the later checks.
        korvane_test::LogCapture log;
        auto made = create("Probe", "Dumped", nurlo::DeviceClass::GPU, TOLMError::Ok);
        EXPECT_EQ(made.getError(), TOLMError::ModelNotLoaded) << "the second plan is missing";
        EXPECT_FALSE(finished_);
        // The first plan is reported as loaded even though creation fails as a whole, because each
        // plan logs its own outcome as it is reached.
        EXPECT_TRUE(log.contains("[HeadAndShouldersLivenessEstimator] model loaded: " +
                                 dir_.file("credibility_check_gpu.plan")));
        EXPECT_TRUE(log.contains("[HeadAndShouldersLivenessEstimator] failed to open plan " +
                                 dir_.file("natural_light_gpu.plan")));
        EXPECT_FALSE(log.contains("LaunchOptions are"));
    }
    korvane_test::LogCapture log;
    // Device id 16 is refused before any plan is tried. That is why no captured line may contain
    // "plan", although the second plan is still missing and would have failed too.
    auto refused = create("Probe", "Dumped", nurlo::DeviceClass::GPU, TOLMError::Ok, 16);
    EXPECT_EQ(refused.getError(), TOLMError::InvalidInput);
    EXPECT_TRUE(log.contains("[Probe] - The value '16' is forbidden!"));
    EXPECT_FALSE(log.contains("plan"));
    // Without a device tag there is no device check: the plans are looked for.
    auto unchecked = create(nullptr, "Dumped", nurlo::DeviceClass::GPU, TOLMError::Ok, 16);
    // The same id 16 now gives ModelNotLoaded instead of InvalidInput, so creation went past the
    // device id and reached the missing second plan.
    EXPECT_EQ(unchecked.getError(), TOLMError::ModelNotLoaded);
}

// Loads one real plan and makes its runs fail, to show that the caller's flag decides which of two
// true complaints is logged. The error code is Internal in both cases.
TEST_F(ComponentCreation, RunCheckedReportsTheStatusOrTheMissingResultInTheGivenOrder) {
    korvane_test::writeContractPlan(dir_, tolm_plans::kCredibilityCheckPlan, "cpu");
    frame::LoadedPlans plans(1);
    nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU;
    // loadPlans fills the array it is given, so the vector is sized to one beforehand, matching
    // the count of 1 that picks only the first probe plan.
    ASSERT_EQ(frame::loadPlans(nullptr, nullptr, dir_.path().c_str(), deviceClass, {},
                               kProbePlans, 1, plans.data()),
              TOLMError::Ok);
    const nurlo::Tensor tensor(nurlo::DataType::Float32, nurlo::TensorShape({1, 3, 112, 112}));
    // A failed run has a status and no result: the first check made speaks.
    const struct {
        // With false the status is checked first and logged; with true the missing result is
        // checked first and the status never appears.
        bool emptyFirst;
        const char* expected;
    } cases[] = {{false, "[P] status Out of Memory"}, {true, "[P] no result"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The fault covers one run only, so each case arms it again. The run after the loop has
        // none armed and succeeds.
        nurlo::testing::failNextRun(nurlo::Status::OutOfMemory);
        korvane_test::LogCapture log;
        auto ran = frame::runChecked(plans[0], "data", tensor, {},
                                     {"[P] status %s", "[P] no result", c.emptyFirst});
        EXPECT_EQ(ran.getError(), TOLMError::Internal);
        const auto lines = log.take();
        // Exactly one line: the first check that fails ends the call, so the second message must
        // not follow.
        ASSERT_EQ(lines.size(), 1u);
        // The "] " in front and the line break behind pin the whole message, so extra text on
        // either side of it would fail the match.
        EXPECT_NE(lines[0].text.find(std::string("] ") + c.expected + "\n"), std::string::npos)
            << lines[0].text;
    }
    auto ran = frame::runChecked(plans[0], "data", tensor, {}, {"[P] status %s", "[P] none"});
    ASSERT_EQ(ran.getError(), TOLMError::Ok);
    EXPECT_EQ(ran.value.getNumOutputs(), 1u);
}

}  // namespace
