/*
 * Keeps the armed faults and the call records behind the test hooks. The functions in testing arm
 * a fault or switch recording; the runtime asks takeFault at an operation and hands its calls to
 * recordCall. Faults and records have separate mutexes, and two atomics let both paths return
 * without a lock while nothing is armed or recorded.
 */
#include "Faults.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace nurlo {
namespace detail {
namespace {

struct Armed {
    int count = 0;
    int skip = 0;  // calls still to let pass before the armed ones
    Status status = Status::Success;
};

std::mutex g_faultMutex;
Armed g_faults[static_cast<int>(Fault::Count)];
// Fast path: no lock is taken while nothing is armed.
std::atomic<int> g_armedTotal{0};

std::atomic<bool> g_recording{false};
std::mutex g_recordMutex;
std::vector<testing::RunRecord> g_records;

void arm(Fault kind, Status status, int count, int skip) {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    Armed& a = g_faults[static_cast<int>(kind)];
    const int added = count > 0 ? count : 0;
    // Counts add up while skip and status are replaced: two calls with count 1 leave two shots,
    // and both report the status of the later call.
    a.count += added;
    a.skip = skip > 0 ? skip : 0;
    a.status = status;
    g_armedTotal += added;
}

Tensor deepCopy(const Tensor& source) {
    // Data that is absent or not in host memory cannot be copied with memcpy, so such a tensor is
    // handed back as it is.
    if (!source.buf(0) || source.residence() != MemoryResidence::Host) return source;
    Tensor copy(source.dataType(), source.format(), source.shape());
    if (copy.bufMut(0)) std::memcpy(copy.bufMut(0), source.buf(0), source.byteSize());
    return copy;
}

}  // namespace

bool takeFault(Fault kind, Status* status) noexcept {
    if (g_armedTotal.load() == 0) return false;
    std::lock_guard<std::mutex> lock(g_faultMutex);
    Armed& a = g_faults[static_cast<int>(kind)];
    // The total covers all kinds, so a fault armed for another kind also gets this far.
    if (a.count == 0) return false;
    if (a.skip > 0) {
        --a.skip;
        return false;
    }
    --a.count;
    --g_armedTotal;
    if (status) *status = a.status;
    return true;
}

std::atomic<uint64_t> g_helpersStarted{0};

void countHelperStarted() noexcept { g_helpersStarted.fetch_add(1); }

bool recordingEnabled() noexcept { return g_recording.load(); }

void recordCall(testing::RunRecord::Kind kind, const Plan* plan,
                const runtime::LaunchOptions& options, const BindContext& bind) {
    if (!g_recording.load()) return;
    testing::RunRecord record;
    record.kind = kind;
    record.plan = plan;
    if (plan) record.planPath = plan->path();
    record.launchOptions = options;
    for (const auto& entry : bind.entries())
        record.inputs.emplace_back(entry.first, deepCopy(entry.second));
    std::lock_guard<std::mutex> lock(g_recordMutex);
    // Checked again under the lock that setRecording takes, so a call still copying its inputs
    // when recording stops adds nothing afterwards.
    if (g_recording.load()) g_records.push_back(std::move(record));
}

}  // namespace detail

namespace testing {

using detail::Fault;

void failNextInit(Status status, int count) { detail::arm(Fault::Init, status, count, 0); }
void refuseNextPushAsync(int count, int skip) {
    detail::arm(Fault::PushAsync, Status::Error, count, skip);
}
void refuseNextAllocate(int count) { detail::arm(Fault::Allocate, Status::OutOfMemory, count, 0); }
void failNextRun(Status status, int count, int skip) {
    detail::arm(Fault::Run, status, count, skip);
}
void failNextPush(Status status, int count, int skip) {
    detail::arm(Fault::Push, status, count, skip);
}
void failNextPushComputation(Status status, int count) {
    detail::arm(Fault::PushComputation, status, count, 0);
}

uint64_t helperThreadsStarted() noexcept { return detail::g_helpersStarted.load(); }

void resetFaults() {
    // The total is zeroed under the same lock as the entries, so it stays equal to the sum of
    // their counts.
    std::lock_guard<std::mutex> lock(detail::g_faultMutex);
    for (auto& a : detail::g_faults) a = detail::Armed();
    detail::g_armedTotal = 0;
}

const Tensor* RunRecord::input(const std::string& name) const noexcept {
    for (const auto& entry : inputs)
        if (entry.first == name) return &entry.second;
    return nullptr;
}

void setRecording(bool enabled) {
    std::lock_guard<std::mutex> lock(detail::g_recordMutex);
    // Stopping leaves the records in place, so takeRecords can still fetch them.
    if (enabled) detail::g_records.clear();
    detail::g_recording = enabled;
}

std::vector<RunRecord> takeRecords() {
    std::lock_guard<std::mutex> lock(detail::g_recordMutex);
    std::vector<RunRecord> out;
    out.swap(detail::g_records);
    return out;
}

}  // namespace testing
}  // namespace nurlo
