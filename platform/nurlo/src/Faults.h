#pragma once

#include <nurlo/testing/FaultHooks.h>

#include <atomic>
#include <cstdint>

// The runtime's side of the test hooks.
namespace nurlo {
namespace detail {

enum class Fault { Init, PushAsync, Allocate, Run, Push, PushComputation, Count };

// True (and one shot used) when a fault of `kind` is armed; `status` then
// receives the injected status.
bool takeFault(Fault kind, Status* status = nullptr) noexcept;

// Counts one helper thread started by the watchdog.
void countHelperStarted() noexcept;
extern std::atomic<uint64_t> g_helpersStarted;

bool recordingEnabled() noexcept;
// Records a call with deep copies of its inputs, when recording is on.
void recordCall(testing::RunRecord::Kind kind, const Plan* plan,
                const runtime::LaunchOptions& options, const BindContext& bind);

}  // namespace detail
}  // namespace nurlo
