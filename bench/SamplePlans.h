#pragma once

// The CPU plan of a plan contract from a data directory, for benchmarks that
// time the raw runs beside an estimator.
#include <nurlo/Plan.h>

#include <memory>
#include <string>

#include "Estimator/Frame/PlanContracts.h"

namespace korvane_bench {

// "<dir>/<name>_cpu.plan" loaded for the CPU class; null when it cannot be.
inline std::shared_ptr<nurlo::Plan> loadSamplePlan(const std::string& dir,
                                                   const tolm_plans::PlanContract& contract) {
    nurlo::PlanLibrary library;
    std::shared_ptr<nurlo::Plan> plan;
    if (library.open(dir + "/" + contract.name + "_cpu.plan") == nurlo::Status::Success)
        library.loadPlan(nurlo::DeviceClass::CPU, plan);
    return plan;
}

}  // namespace korvane_bench
