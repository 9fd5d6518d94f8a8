// The creation lines of the liveness components, each as the component
// prints it, for a missing first or second plan, GPU_MOBILE and an unknown
// class.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Estimator/Credibility/CredibilityCheckEstimator.h"
#include "Estimator/DepthEstimator/DepthEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/HeadAndShouldersLivenessEstimator/HeadAndShouldersLivenessEstimator.h"
#include "Estimator/LivenessIREstimator/LivenessIREstimator.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;

// Creates the component; whether an object came back.
using Create = std::function<TOLMError(const char* dataPath, nurlo::DeviceClass, bool& made)>;

// A template because each component's create returns its own result type. The code and the
// presence of an object are reported separately, so the test can check that they agree.
template <typename Made>
TOLMError result(const Made& made, bool& object) {
    object = static_cast<bool>(made.value);
    return made.getError();
}

// One component with the exact text it prints. The tags are stored per message because they can
// differ within a component: the infrared row warns as LivenessIREstimator but reports its plan
// and its dump as IREstimator.
struct CreationRow {
    const char* name;
    Create create;
    // In loading order; a case's missing index counts into this list.
    std::vector<const tolm_plans::PlanContract*> plans;
    const char* warning;
    const char* openFailure;  // "%s": the path
    const char* loaded;       // "%s": the path
    const char* dumpTag;      // null: no dump
};

// Fills a row's format with a path. snprintf cuts a line that would exceed 1023 characters and
// still terminates it, so a very long temporary path would give a shortened text to search for.
std::string printed(const char* format, const std::string& path) {
    char line[1024];
    std::snprintf(line, sizeof line, format, path.c_str());
    return line;
}

// Runs every row against every case that applies to it, and checks the code, the object, the
// warning, one line per plan and the dump together.
TEST(LivenessCreation, MessagesSuffixesAndDumpOfEachRow) {
    ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    // Each lambda fixes the component's other settings to values that creation accepts, so the
    // outcome depends only on the device class and the plan files present.
    const CreationRow rows[] = {
        {"credibility check",
         [](const char* dir, nurlo::DeviceClass c, bool& made) {
             return result(tolm_internal::CredibilityCheckEstimator::create(dir, c, {}, 0.5f),
                           made);
         },
         {&tolm_plans::kCredibilityCheckPlan},
         "[CredibilityCheckEstimator] GPU_MOBILE is not supported. CPU is used.",
         "[CredibilityCheckEstimator] failed to open plan %s",
         "[CredibilityCheckEstimator] model loaded: %s", "CredibilityCheckEstimator"},
        {"depth",
         [](const char* dir, nurlo::DeviceClass c, bool& made) {
             return result(tolm_internal::DepthEstimator::create(dir, c, {}, 3000.0f, 100.0f,
                                                                 0.66f, 0.89f),
                           made);
         },
         {&tolm_plans::kDepthPlan},
         "[DepthEstimator] GPU_MOBILE is not supported. CPU is used.",
         "[DepthEstimator] failed to open plan %s", "[DepthEstimator] model loaded: %s",
         "DepthEstimator"},
        {"infrared",
         [](const char* dir, nurlo::DeviceClass c, bool& made) {
             // The name passed here and the plan listed for this row belong together: that plan is
             // the only one written, and creation has to succeed with it.
             return result(
                 tolm_internal::LivenessIREstimator::create(dir, c, {}, "ambarella", 0.76f), made);
         },
         {&tolm_plans::kIRAmbarellaPlan},
         "[LivenessIREstimator] GPU_MOBILE is not supported. CPU is used.",
         "[IREstimator] failed to open plan %s", "[IREstimator] model loaded: %s", "IREstimator"},
        {"head and shoulders",
         [](const char* dir, nurlo::DeviceClass c, bool& made) {
             // The one row with two plans, and so the only one for which the second can be
             // missing.
             return result(
                 tolm_internal::HeadAndShouldersLivenessEstimator::create(dir, c, {}, nullptr),
                 made);
         },
         {&tolm_plans::kHeadLivenessPlan, &tolm_plans::kShouldersLivenessPlan},
         "[HeadAndShouldersLivenessEstimator] GPU_MOBILE is not supported. CPU is used.",
         "[HeadAndShouldersLivenessEstimator] failed to open plan %s",
         "[HeadAndShouldersLivenessEstimator] model loaded: %s",
         "HeadAndShouldersLivenessEstimator"},
    };
    // The class is kept as a plain number so that a row can hold 8, which the test treats as an
    // unknown class. Such a class is not refused: plans with the "unknown" suffix are loaded,
    // creation succeeds, and the dump names the class INVALID.
    const struct {
        const char* name;
        int deviceClass;
        const char* suffix;     // of the plans looked for
        const char* dumpClass;  // the dump's class name
        int missing;            // the plan left out, or -1
    } cases[] = {
        {"first plan missing", 0, "cpu", "CPU", 0},
        {"second plan missing", 0, "cpu", "CPU", 1},
        {"GPU_MOBILE", 6, "cpu", "CPU", -1},
        {"class 8", 8, "unknown", "INVALID", -1},
    };
    for (const CreationRow& row : rows) {
        for (const auto& c : cases) {
            // Skips "second plan missing" for components with one plan, as index 1 is not below
            // the size of 1. The -1 of the complete cases never skips.
            if (c.missing >= static_cast<int>(row.plans.size())) continue;
            SCOPED_TRACE(std::string(row.name) + ", " + c.name);
            // A new directory for each case, so a plan written for an earlier case can't stand in
            // for the one left out here.
            korvane_test::TempDir dir;
            std::vector<std::string> paths;
            for (size_t p = 0; p < row.plans.size(); ++p) {
                // Has to form the same name as writeContractPlan, because these paths are searched
                // for in the log, including that of the plan that is never written.
                paths.push_back(dir.file(std::string(row.plans[p]->name) + "_" + c.suffix +
                                         ".plan"));
                if (static_cast<int>(p) != c.missing)
                    korvane_test::writeContractPlan(dir, *row.plans[p], c.suffix);
            }
            // Starts just before creation and lasts for one case, so the counts below cover a
            // single creation.
            korvane_test::LogCapture log;
            bool made = false;
            const TOLMError code =
                row.create(dir.path().c_str(), static_cast<nurlo::DeviceClass>(c.deviceClass), made);
            const bool ok = c.missing < 0;
            EXPECT_EQ(code, ok ? TOLMError::Ok : TOLMError::ModelNotLoaded);
            EXPECT_EQ(made, ok);
            // Only class 6, GPU_MOBILE, prints the fallback warning; the unknown class passes
            // without it.
            EXPECT_EQ(log.contains(row.warning), c.deviceClass == 6);
            for (size_t p = 0; p < paths.size(); ++p) {
                const bool missing = static_cast<int>(p) == c.missing;
                // Loading stops at the first plan that fails. With two plans and missing = 0, plan
                // 0 logs one failure and plan 1 logs nothing at all; with missing = 1, plan 0 logs
                // its load and plan 1 its failure.
                const bool reached = ok || static_cast<int>(p) <= c.missing;
                EXPECT_EQ(log.count(printed(row.openFailure, paths[p])), missing ? 1u : 0u) << p;
                EXPECT_EQ(log.count(printed(row.loaded, paths[p])), reached && !missing ? 1u : 0u)
                    << p;
            }
            const std::string dump = std::string("[") + row.dumpTag +
                                     "] LaunchOptions are :\n\tdeviceClass=" + c.dumpClass;
            // A failed creation must not dump its options. The count after this catches a dump
            // under some other tag or a repeated one.
            EXPECT_EQ(log.contains(dump), ok);
            EXPECT_EQ(log.count("LaunchOptions are"), ok ? 1u : 0u);
        }
    }
}

}  // namespace
