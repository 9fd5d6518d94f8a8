// Plan library files: PlanLibrary::open refuses what the byte checker
// refuses, with the same status; what the checker accepts opens, or is
// refused as InvalidPlan when the compute library cannot build the network.
// An opened library holds its one plan.

#include <nurlo/Plan.h>
#include <nurlo/testing/FaultHooks.h>

#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const korvane_fuzz::ScratchFile file("input.plan");
    const nurlo::Status checked = nurlo::testing::checkPlanBytes(data, size);
    FUZZ_CHECK(checked == nurlo::Status::Success || checked == nurlo::Status::InvalidPlan);

    nurlo::PlanLibrary library;
    const nurlo::Status opened = library.open(file.write(data, size));
    if (checked != nurlo::Status::Success)
        FUZZ_CHECK(opened == checked);
    else
        FUZZ_CHECK(opened == nurlo::Status::Success || opened == nurlo::Status::InvalidPlan);
    FUZZ_CHECK(library.openedPlans().size() == (opened == nurlo::Status::Success ? 1u : 0u));
    return 0;
}
