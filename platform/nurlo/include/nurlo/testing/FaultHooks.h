#pragma once

// Test-only controls of the runtime: injected failures and a record of what
// every run and push received. Not for production code.
//
// All functions are thread-safe. Faults are process-wide and one-shot: each
// arms the next `count` calls of its operation, after letting the first
// `skip` calls pass (so skip 2 fails the third call, not only the next);
// resetFaults() disarms all.

#include <nurlo/BindContext.h>
#include <nurlo/Runtime.h>

#include <string>
#include <vector>

namespace nurlo {
namespace testing {

// The next `count` init calls return `status` without starting anything
// (also when the runtime is already running).
NURLO_API void failNextInit(Status status, int count = 1);
// The next `count` pushAsync calls (and so pushF, and the crop tasks built on
// it) are refused with status Error; their functions are destroyed unrun.
NURLO_API void refuseNextPushAsync(int count = 1, int skip = 0);
// The next `count` allocate calls return null.
NURLO_API void refuseNextAllocate(int count = 1);
// The next `count` run calls (not pushes) fail with `status` and no result.
NURLO_API void failNextRun(Status status, int count = 1, int skip = 0);
// The next `count` pushes complete their futures with a RunError of `status`.
NURLO_API void failNextPush(Status status, int count = 1, int skip = 0);
// The next `count` pushComputation calls (and so pushComputationF, and the
// image transfers built on it) return their futures failed with a RunError
// of `status`; their computations are destroyed unrun.
NURLO_API void failNextPushComputation(Status status, int count = 1);
// Disarms every fault.
NURLO_API void resetFaults();

// How many helper threads the runtime's watchdog has started since the
// process began: it starts one when queued work waits while every worker is
// busy for a while, as when a task blocks on work queued behind it. A test
// takes the count before and after a call; a chain that never blocks a
// worker leaves it unchanged.
NURLO_API uint64_t helperThreadsStarted() noexcept;

// One run or push as the runtime received it: the plan, the launch options
// and a deep copy of every bound input (taken before the network ran).
struct NURLO_API RunRecord {
    enum class Kind { Run, Push };

    Kind kind = Kind::Run;
    const Plan* plan = nullptr;
    std::string planPath;
    runtime::LaunchOptions launchOptions;
    std::vector<BindContext::Entry> inputs;

    // The copy of the input bound as `name`, or null.
    const Tensor* input(const std::string& name) const noexcept;
};

// Starts recording (clearing earlier records) or stops it. A push is
// recorded once, when it is queued; its run on the worker is not recorded
// again. Injected run and push failures are recorded too.
NURLO_API void setRecording(bool enabled);
// Returns the records so far, in the order the calls were made, and clears
// them.
NURLO_API std::vector<RunRecord> takeRecords();

// Records for the lifetime of the object:
//   nurlo::testing::ScopedRecording recording;
//   ... run the component ...
//   auto records = recording.take();
//   const float* x = static_cast<const float*>(records[0].input("data")->buf(0));
class ScopedRecording {
public:
    ScopedRecording() { setRecording(true); }
    ~ScopedRecording() { setRecording(false); }
    ScopedRecording(const ScopedRecording&) = delete;
    ScopedRecording& operator=(const ScopedRecording&) = delete;

    std::vector<RunRecord> take() { return takeRecords(); }
};

// Runs the file reader and the plan checker over `size` bytes without
// loading a network: Success or InvalidPlan. For fuzzing the reader.
NURLO_API Status checkPlanBytes(const void* data, size_t size);

}  // namespace testing
}  // namespace nurlo
