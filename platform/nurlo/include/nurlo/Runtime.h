#pragma once

#include <nurlo/BindContext.h>
#include <nurlo/Plan.h>
#include <nurlo/Tensor.h>
#include <nurlo/Types.h>
#include <orix/Future.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// The runtime's entry points: process-wide start and stop, synchronous runs,
// queued work on the runtime's worker threads, and memory.
namespace nurlo {
namespace runtime {

// Options of a run. Only host computation exists here: the device ids and
// the batch division size are carried (and recorded for tests) but change
// nothing; concurrent runs of one plan are always allowed.
struct LaunchOptions {
    int32_t batchDivisionSize = 0;
    int32_t deviceId = -1;     // GPU device
    int32_t npuDeviceId = -1;  // NPU device
    int32_t reserved = 0;
    bool concurrentLaunchOnCpu = true;
};

// Options of init. numThreads -1 or 0: one worker per processor core; other
// values below -1 are refused. mklThreads > 0 sets the compute library's own
// thread count; otherwise it uses one thread per core. The other fields are
// accepted and unused (there is no GPU or NPU here).
struct InitOptions {
    int32_t numThreads = -1;
    int32_t defaultGpuDevice = 0;
    int32_t defaultNpuDevice = 0;
    int32_t numComputeStreams = 1;
    int32_t useGpuDevices[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    int32_t programCacheSize = 128;
    int32_t mklThreads = -1;
    bool reservedFlag = false;
};

// Link options of a run; callers pass default ones. Unused here.
struct ProgramLinkOptions {
    int32_t reserved0 = -1;
    int32_t reserved1 = -1;
    int32_t reserved2 = -1;
    int32_t reserved3 = -1;
    int32_t reservedFlag = 0;
};

// Options of a computation queued with pushComputation.
struct ComputationOptions {
    int32_t deviceId = -1;
    int32_t npuDeviceId = -1;
};

// What a computation receives when it runs on a worker.
struct ComputationContext {
    int32_t deviceId = -1;
    int32_t npuDeviceId = -1;
    MemoryResidence residence = MemoryResidence::Host;
};

// Outputs of a successful run, in the plan's output order. Each output is a
// 32-bit float host tensor that owns its memory (integer outputs of a
// network are returned as float).
class NURLO_API Result {
public:
    Result() = default;
    explicit Result(std::vector<Tensor> outputs) : outputs_(std::move(outputs)) {}

    uint64_t getNumOutputs() const noexcept { return outputs_.size(); }
    // Output i; throws std::out_of_range for i >= getNumOutputs().
    const Tensor& getOutput(uint64_t i) const;

private:
    std::vector<Tensor> outputs_;
};

// Exception stored in the future of a failed push: carries the status.
class NURLO_API RunError : public std::runtime_error {
public:
    explicit RunError(Status status);
    Status status() const noexcept { return status_; }

private:
    Status status_;
};

// Starts the runtime: the worker pool and the compute library's thread
// count. Success also when already running (the options are then ignored).
// ArgumentsError for numThreads below -1. Safe to call from several threads.
NURLO_API Status init(const InitOptions& options);
NURLO_API bool initialized() noexcept;
// Stops the runtime: new work is refused, the workers finish the queue
// (work queued by running tasks included) and are joined. A task that never
// ran is destroyed. Nothing when not running; refused (logged) when called
// from a worker. init may start the runtime again afterwards.
NURLO_API void term();

// Runs `plan` on the calling thread with the bound inputs. Every declared
// input must be bound under its name, with a 32-bit float or 8-bit unsigned
// host tensor of the declared rank and fixed dimensions (symbolic
// dimensions take any size); anything else fails with ArgumentsError and a
// log line, before the network sees it. Returns the outputs, or nothing on
// failure, and writes the status through `status` when not null. Does not
// need init. Any thread may call it; many threads may run one plan at once.
NURLO_API std::optional<Result> run(const std::shared_ptr<Plan>& plan, BindContext bind,
                                    const LaunchOptions& launchOptions = LaunchOptions(),
                                    Status* status = nullptr,
                                    const ProgramLinkOptions& linkOptions = ProgramLinkOptions());

// Queues one run of `plan` for a worker thread and returns its future at
// once. The future completes on the worker with the outputs, or with a
// RunError carrying the status of a failed run (the inputs are checked as
// for run). When the runtime is not running the future is returned failed
// (RunError NotInitialized). Continuations attached before completion run on
// the worker.
NURLO_API orix::future<Result> push(const std::shared_ptr<Plan>& plan, BindContext bind,
                                    const LaunchOptions& launchOptions = LaunchOptions(),
                                    const ProgramLinkOptions& linkOptions = ProgramLinkOptions());

// Queues a computation for a worker thread; it receives a context with the
// options' device ids. The future completes after it ran, with what it threw
// if it threw; it is returned failed (RunError NotInitialized) when the
// runtime is not running, and a computation that never runs breaks it.
NURLO_API orix::future<void> pushComputation(const ComputationOptions& options,
                                             std::function<void(ComputationContext&)>&& task);

// Queues a host task for a worker thread (FIFO with every other queued
// work). Success, or NotInitialized when the runtime is not running, or
// ArgumentsError for an empty function; a refused function is destroyed
// without running.
NURLO_API Status pushAsync(std::function<void()> task);

// Host memory aligned to `alignment` (a power of two; 0 means 32), or null:
// for size 0, for a bad alignment, when memory is exhausted, and for every
// residence other than Host (there are no devices here). The device id is
// not used.
NURLO_API void* allocate(MemoryResidence residence, size_t size, size_t alignment, int deviceId);
// Frees a block of `allocate`; null is ignored.
NURLO_API void deallocate(MemoryResidence residence, void* pointer, int deviceId);

}  // namespace runtime
}  // namespace nurlo
