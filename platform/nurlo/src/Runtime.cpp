/*
 * Runs checked plans on OpenCV networks, on the calling thread or on a shared pool of workers.
 * init creates the pool and term stops it; work offered without a pool ends in NotInitialized.
 * Direct and pushed runs meet in runPlan, which validates the bound tensors, leases a network from
 * the plan, runs it and copies the results out. A pushed call keeps its arguments in state shared
 * with its task and delivers results or errors through a promise. The allocation functions at the
 * end need no running pool.
 */
#include <nurlo/Runtime.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <thread>

#include "Faults.h"
#include "Internal.h"
#include "PlanImpl.h"
#include "RuntimeInternal.h"
#include "WorkerPool.h"

namespace nurlo {
namespace detail {
namespace {

// init and term are serialised by the lifecycle mutex; the pool pointer has
// its own, briefly held one, so that tasks can queue work while term waits
// for them.
std::mutex g_lifecycleMutex;
std::mutex g_poolMutex;
// Null before init and after term; users take a copy through currentPool.
std::shared_ptr<WorkerPool> g_pool;
// Atomic so that initialized can read it without a lock; writes happen under the lifecycle mutex.
std::atomic<bool> g_running{false};

constexpr int kMaxWorkers = 256;

// Returns a copy, so the pool stays alive for the caller even if term resets the pointer right
// after the lock is dropped.
std::shared_ptr<WorkerPool> currentPool() {
    std::lock_guard<std::mutex> lock(g_poolMutex);
    return g_pool;
}

const char* planName(const std::shared_ptr<Plan>& plan) {
    return plan ? plan->path().c_str() : "(null plan)";
}

std::string describeDims(const std::vector<int64_t>& dims) {
    std::string text;
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) text += "x";
        // A negative dimension is an open one: {-1, 3, 224, 224} prints as "?x3x224x224".
        text += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
    }
    return text;
}

// Checks the bound inputs against the plan's declared ones, so the compute
// library never sees a mismatch (it would assert deep inside).
Status validateInputs(const std::shared_ptr<Plan>& plan, const BindContext& bind) {
    const char* name = planName(plan);
    // Unknown names are refused first, so a misspelt input is reported under the name the caller
    // used and not as a missing one.
    for (const auto& entry : bind.entries()) {
        bool declared = false;
        for (const auto& in : plan->inputs()) declared = declared || in.name == entry.first;
        if (!declared) {
            NURLO_LOG(Error, "[nurlo] run(%s): the plan has no input '%s'", name,
                      entry.first.c_str());
            return Status::ArgumentsError;
        }
    }
    for (const auto& in : plan->inputs()) {
        const Tensor* t = bind.find(in.name);
        if (!t) {
            NURLO_LOG(Error, "[nurlo] run(%s): input '%s' is not bound", name, in.name.c_str());
            return Status::ArgumentsError;
        }
        if (!t->buf(0) || t->residence() != MemoryResidence::Host ||
            (t->dataType() != DataType::Float32 && t->dataType() != DataType::UInt8)) {
            NURLO_LOG(Error,
                      "[nurlo] run(%s): input '%s' must be a float32 or uint8 host tensor with "
                      "a buffer",
                      name, in.name.c_str());
            return Status::ArgumentsError;
        }
        const TensorShape& s = t->shape();
        // Ranks must agree before the loop runs, since it indexes the declared list by the
        // tensor's rank. A negative declared dimension takes any positive size: with ?x3x224x224
        // declared, 8x3x224x224 passes and 8x1x224x224 fails at the second dimension. A size of 0
        // fails even where the dimension is open.
        bool match = static_cast<size_t>(s.rank()) == in.dims.size();
        for (int i = 0; match && i < s.rank(); ++i)
            match = s[i] > 0 && (in.dims[static_cast<size_t>(i)] < 0 ||
                                 in.dims[static_cast<size_t>(i)] == s[i]);
        if (!match) {
            std::vector<int64_t> bound;
            for (int i = 0; i < s.rank(); ++i) bound.push_back(s[i]);
            NURLO_LOG(Error, "[nurlo] run(%s): input '%s' has shape %s, the plan declares %s", name,
                      in.name.c_str(), describeDims(bound).c_str(), describeDims(in.dims).c_str());
            return Status::ArgumentsError;
        }
    }
    return Status::Success;
}

// Copies a network output into a float tensor that owns its memory (the
// network reuses its output buffers on the next forward).
bool outputToTensor(const cv::Mat& out, Tensor& tensor) {
    // Copies the matrix header, not the data, so the conversions below give m a new buffer and
    // leave the network's own untouched.
    cv::Mat m = out;
    if (m.depth() != CV_32F) m.convertTo(m, CV_32F);
    // The memcpy below reads one unbroken block, so a matrix with gaps between its rows is packed
    // first.
    if (!m.isContinuous()) m = m.clone();
    if (m.channels() != 1 || m.dims < 1 || m.dims > TensorShape::kMaxDims) return false;
    TensorShape shape;
    shape.numDims = m.dims;
    for (int i = 0; i < m.dims; ++i) shape.dimensions[i] = m.size[i];
    Tensor t(DataType::Float32, shape);
    if (!t.bufMut(0)) return false;
    std::memcpy(t.bufMut(0), m.ptr(), t.byteSize());
    // Assigned last, so the caller's tensor stays unchanged on failure.
    tensor = std::move(t);
    return true;
}

}  // namespace

void quietComputeLibrary() {
    // OpenCV's log level is global to the process. Setting it once means a level the application
    // chooses later survives another init.
    static std::once_flag once;
    std::call_once(once,
                   [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });
}

std::optional<runtime::Result> runPlan(const std::shared_ptr<Plan>& plan, const BindContext& bind,
                                       Status& status) {
    // The plan must not be null here; run and push test it before they call.
    status = validateInputs(plan, bind);
    if (status != Status::Success) return std::nullopt;
    PlanImpl& impl = plan->impl();
    // The lease lasts for the whole run, so concurrent runs of one plan do not share an instance.
    // From here on, each exit either releases the network or lets net destroy it.
    std::unique_ptr<cv::dnn::Net> net = impl.acquire();
    if (!net) {
        status = Status::Error;
        return std::nullopt;
    }
    std::vector<Tensor> outputs;
    try {
        for (const auto& in : plan->inputs()) {
            const Tensor& t = *bind.find(in.name);
            int sizes[TensorShape::kMaxDims];
            for (int i = 0; i < t.shape().rank(); ++i) sizes[i] = t.shape()[i];
            // Wraps the bound buffer without copying, so it must stay alive until forward has
            // returned. The cast is needed because cv::Mat takes a non-const pointer even for data
            // that is just read.
            cv::Mat blob(t.shape().rank(), sizes, t.dataType() == DataType::UInt8 ? CV_8U : CV_32F,
                         const_cast<void*>(t.buf(0)));
            net->setInput(blob, in.name);
        }
        std::vector<cv::Mat> outs;
        // Results are requested in the order of the plan's output names, which becomes the index
        // order of Result::getOutput.
        net->forward(outs, impl.outputNames());
        if (outs.size() != impl.outputNames().size()) {
            NURLO_LOG(Error, "[nurlo] run(%s): the network gave %zu outputs for %zu",
                      planName(plan), outs.size(), impl.outputNames().size());
            status = Status::Error;
            return std::nullopt;  // the instance is dropped, not pooled
        }
        outputs.resize(outs.size());
        for (size_t i = 0; i < outs.size(); ++i) {
            if (!outputToTensor(outs[i], outputs[i])) {
                NURLO_LOG(Error, "[nurlo] run(%s): output '%s' cannot be returned", planName(plan),
                          impl.outputNames()[i].c_str());
                status = Status::OutOfMemory;
                // The network finished its run and only the copying failed, so the instance can be
                // used again.
                impl.release(std::move(net));
                return std::nullopt;
            }
        }
    } catch (const std::exception& e) {
        // An exception may leave the network in an unknown state, so net is destroyed on return
        // and not released for reuse.
        NURLO_LOG(Error, "[nurlo] run(%s): the network failed: %s", planName(plan), e.what());
        status = Status::Error;
        return std::nullopt;
    }
    impl.release(std::move(net));
    status = Status::Success;
    return runtime::Result(std::move(outputs));
}

bool enqueueTask(std::function<void()>& task) {
    // The local copy holds the pool through the call. False means there is no pool or it refused
    // the task.
    std::shared_ptr<WorkerPool> pool = currentPool();
    return pool && pool->enqueue(task);
}

}  // namespace detail

namespace runtime {

const Tensor& Result::getOutput(uint64_t i) const {
    // Compared in 64 bits before the cast, so a large index cannot wrap into range where size_t is
    // narrower. The returned reference points into this Result and lasts no longer than it does.
    if (i >= outputs_.size())
        throw std::out_of_range("nurlo::runtime::Result::getOutput: output " + std::to_string(i) +
                                " of " + std::to_string(outputs_.size()));
    return outputs_[static_cast<size_t>(i)];
}

RunError::RunError(Status status)
    : std::runtime_error(std::string("nurlo run failed: ") + getStatusString(status)),
      status_(status) {}

Status init(const InitOptions& options) {
    std::lock_guard<std::mutex> lock(detail::g_lifecycleMutex);
    Status injected = Status::Success;
    if (detail::takeFault(detail::Fault::Init, &injected)) return injected;
    // A repeated call succeeds without looking at its options, so new thread counts take effect
    // only after term.
    if (detail::g_running.load()) return Status::Success;
    if (options.numThreads < -1) {
        NURLO_LOG(Error, "[nurlo] init: numThreads %d is not supported", options.numThreads);
        return Status::ArgumentsError;
    }
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    // The standard lets hardware_concurrency return 0 when the count is unknown.
    if (cores <= 0) cores = 1;
    // 0 and -1 both mean one worker per core. On 8 cores, 0 gives 8 workers, 4 gives 4, and 1000
    // is cut to 256 below.
    int workers = options.numThreads > 0 ? options.numThreads : cores;
    if (workers > detail::kMaxWorkers) workers = detail::kMaxWorkers;
    detail::quietComputeLibrary();
    // OpenCV's own thread count is separate from the number of workers; zero or a negative value
    // falls back to the core count.
    cv::setNumThreads(options.mklThreads > 0 ? options.mklThreads : cores);
    try {
        // Built before the pool mutex is taken, so starting threads does not hold up currentPool.
        // If it throws, g_pool and g_running are unchanged and init can be tried again.
        auto pool = std::make_shared<detail::WorkerPool>(workers);
        std::lock_guard<std::mutex> poolLock(detail::g_poolMutex);
        detail::g_pool = std::move(pool);
    } catch (const std::exception& e) {
        NURLO_LOG(Error, "[nurlo] init: cannot start the workers: %s", e.what());
        return Status::Error;
    }
    // Set after the pool is published, so whoever sees initialized return true finds a pool unless
    // term has begun since.
    detail::g_running = true;
    NURLO_LOG(Debug, "[nurlo] runtime started with %d workers", workers);
    return Status::Success;
}

bool initialized() noexcept { return detail::g_running.load(); }

void term() {
    std::lock_guard<std::mutex> lock(detail::g_lifecycleMutex);
    std::shared_ptr<detail::WorkerPool> pool = detail::currentPool();
    if (!pool) return;
    // stop waits for running tasks, and a worker cannot wait for its own. The refusal comes before
    // any state changes, so the runtime keeps running.
    if (pool->isOwnThread()) {
        NURLO_LOG(Error, "[nurlo] term: refused on a runtime worker thread");
        return;
    }
    // Dropped before stop, so initialized already reports false while the remaining tasks finish.
    detail::g_running = false;
    pool->stop();
    {
        std::lock_guard<std::mutex> poolLock(detail::g_poolMutex);
        detail::g_pool.reset();
    }
    NURLO_LOG(Debug, "[nurlo] runtime stopped");
}

std::optional<Result> run(const std::shared_ptr<Plan>& plan, BindContext bind,
                          const LaunchOptions& launchOptions, Status* status,
                          const ProgramLinkOptions&) {
    Status outcome = Status::Success;
    std::optional<Result> result;
    if (!plan) {
        NURLO_LOG(Error, "[nurlo] run: null plan");
        outcome = Status::ArgumentsError;
    } else {
        // Recorded before the fault check, so a run that is made to fail still shows up, while a
        // call with a null plan does not. The launch options go to the recorder and do not affect
        // the run.
        detail::recordCall(testing::RunRecord::Kind::Run, plan.get(), launchOptions, bind);
        if (!detail::takeFault(detail::Fault::Run, &outcome))
            result = detail::runPlan(plan, bind, outcome);
    }
    if (status) *status = outcome;
    return result;
}

orix::future<Result> push(const std::shared_ptr<Plan>& plan, BindContext bind,
                          const LaunchOptions& launchOptions, const ProgramLinkOptions&) {
    // std::function needs a copyable callable; keeping everything behind a shared_ptr provides one
    // even if the promise cannot be copied.
    struct Pushed {
        std::shared_ptr<Plan> plan;
        BindContext bind;
        Status injected = Status::Success;
        orix::promise<Result> promise;
    };
    auto pushed = std::make_shared<Pushed>();
    auto future = pushed->promise.get_future();
    // Settles the promise and moves the local future out, so a path may use it once, as its return
    // value.
    auto fail = [&](Status s) {
        pushed->promise.set_exception(std::make_exception_ptr(RunError(s)));
        return std::move(future);
    };
    if (!plan) {
        NURLO_LOG(Error, "[nurlo] push: null plan");
        return fail(Status::ArgumentsError);
    }
    detail::recordCall(testing::RunRecord::Kind::Push, plan.get(), launchOptions, bind);
    // The fault travels with the task and is not reported here, so it reaches the caller from a
    // worker through the future, as a failed run would.
    detail::takeFault(detail::Fault::Push, &pushed->injected);
    pushed->plan = plan;
    pushed->bind = std::move(bind);
    std::function<void()> task = [pushed] {
        Status status = pushed->injected;
        std::optional<Result> result;
        if (status == Status::Success) result = detail::runPlan(pushed->plan, pushed->bind, status);
        // The bound inputs are released before the continuations run.
        pushed->bind = BindContext();
        if (result)
            pushed->promise.set_value(std::move(*result));
        else
            pushed->promise.set_exception(std::make_exception_ptr(RunError(status)));
    };
    // A refused task will not run, so the promise has to be settled here or the future would stay
    // pending.
    if (!detail::enqueueTask(task)) {
        NURLO_LOG(Error, "[nurlo] push(%s): the runtime is not running", plan->path().c_str());
        return fail(Status::NotInitialized);
    }
    return future;
}

orix::future<void> pushComputation(const ComputationOptions& options,
                                   std::function<void(ComputationContext&)>&& computation) {
    struct Queued {
        ComputationOptions options;
        std::function<void(ComputationContext&)> computation;
        orix::promise<void> promise;
    };
    auto queued = std::make_shared<Queued>();
    auto future = queued->promise.get_future();
    if (!computation) {
        queued->promise.set_exception(std::make_exception_ptr(RunError(Status::ArgumentsError)));
        return future;
    }
    // Unlike in push, an injected fault settles the future at once and nothing is queued.
    Status injected = Status::Success;
    if (detail::takeFault(detail::Fault::PushComputation, &injected)) {
        queued->promise.set_exception(std::make_exception_ptr(RunError(injected)));
        return future;
    }
    queued->options = options;
    queued->computation = std::move(computation);
    std::function<void()> task = [queued] {
        // Built on the worker and destroyed when the task ends, so the computation must not keep a
        // reference to it.
        ComputationContext context;
        context.deviceId = queued->options.deviceId;
        context.npuDeviceId = queued->options.npuDeviceId;
        queued->promise.set_with([&] { queued->computation(context); });
    };
    if (!detail::enqueueTask(task))
        queued->promise.set_exception(std::make_exception_ptr(RunError(Status::NotInitialized)));
    return future;
}

// There is no future here: Success means the task was queued and says nothing about how it ends.
Status pushAsync(std::function<void()> task) {
    if (!task) return Status::ArgumentsError;
    if (detail::takeFault(detail::Fault::PushAsync)) return Status::Error;
    return detail::enqueueTask(task) ? Status::Success : Status::NotInitialized;
}

void* allocate(MemoryResidence residence, size_t size, size_t alignment, int) {
    if (alignment == 0) alignment = 32;
    // Clearing the lowest set bit leaves 0 only for a power of two: 32 & 31 is 0, while 24 & 23 is
    // 16 and is refused.
    if (residence != MemoryResidence::Host || size == 0 || (alignment & (alignment - 1)) != 0)
        return nullptr;
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    // Keeps the rounding below from wrapping around. For 100 bytes at alignment 32, 131 / 32 * 32
    // gives 128.
    if (size > SIZE_MAX - alignment) return nullptr;
    if (detail::takeFault(detail::Fault::Allocate)) return nullptr;
    // aligned_alloc wants a multiple of the alignment.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void deallocate(MemoryResidence residence, void* pointer, int) {
    if (!pointer) return;
    if (residence != MemoryResidence::Host) {
        NURLO_LOG(Error, "[nurlo] deallocate: residence %d has no memory here",
                  static_cast<int>(residence));
        return;
    }
    // Memory from aligned_alloc is returned with free, which makes this the counterpart of
    // allocate.
    std::free(pointer);
}

}  // namespace runtime
}  // namespace nurlo
