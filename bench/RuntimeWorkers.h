#pragma once

// The runtime of a scaling benchmark: a given number of workers, each
// computing with one OpenCV thread.
#include <nurlo/Runtime.h>

namespace korvane_bench {

// Restarts the runtime with `workers` workers and one compute thread per run,
// unless it already runs so; false when it does not start.
inline bool useWorkers(int workers) {
    static int current = 0;
    if (current == workers && nurlo::runtime::initialized()) return true;
    nurlo::runtime::term();
    nurlo::runtime::InitOptions options;
    options.numThreads = workers;
    options.mklThreads = 1;
    current = workers;
    return nurlo::runtime::init(options) == nurlo::Status::Success;
}

}  // namespace korvane_bench
