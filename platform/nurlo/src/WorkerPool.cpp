/*
 * Runs queued tasks on a fixed set of threads and adds temporary ones when those are all blocked.
 * The queue and its counters are shared under mutex_, while the tasks themselves run with the lock
 * released. A watchdog thread reads taken_ to tell progress from a stall and starts the helpers.
 * Shutdown has a fixed order: workers first, then the watchdog, then the helpers.
 */
#include "WorkerPool.h"

#include "Faults.h"
#include "Internal.h"

namespace nurlo {
namespace detail {
namespace {

// How long queued work may wait with every thread busy and nothing taken
// before a helper starts, and how many helpers may run at once.
constexpr std::chrono::milliseconds kStallTime{20};
constexpr size_t kMaxHelpers = 64;

// Set for as long as a thread is in workerLoop, which is how enqueue recognises a running task
// that queues more work during a stop.
thread_local const WorkerPool* t_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(int threads) {
    workers_.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { workerLoop(false); });
    watchdog_ = std::thread([this] { watchdogLoop(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::isOwnThread() const noexcept { return t_pool == this; }

bool WorkerPool::enqueue(std::function<void()>& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !isOwnThread()) return false;
    queue_.push_back(std::move(task));
    // With no idle worker, the watchdog is woken instead so that it can start timing a possible
    // stall.
    if (idle_ > 0)
        workCv_.notify_one();
    else
        watchCv_.notify_one();
    return true;
}

void WorkerPool::workerLoop(bool helper) {
    t_pool = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            // A helper ends at the first empty queue. A stopping worker stays while another task
            // runs, because that task may still queue work.
            if (helper || (stopping_ && busy_ == 0)) break;
            ++idle_;
            workCv_.wait(lock, [this] { return !queue_.empty() || (stopping_ && busy_ == 0); });
            --idle_;
            continue;
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++taken_;
        ++busy_;
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            NURLO_LOG(Error, "[nurlo] a queued task threw: %s", e.what());
        } catch (...) {
            NURLO_LOG(Error, "[nurlo] a queued task threw an unknown exception");
        }
        task = nullptr;  // destroyed outside the lock: it may queue or complete work
        lock.lock();
        --busy_;
        // Idle workers wait for busy_ to reach 0 during a stop; without this wake-up they would
        // sleep on and stop would hang in join.
        if (stopping_ && drained()) workCv_.notify_all();
    }
    t_pool = nullptr;
}

void WorkerPool::watchdogLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!watchdogExit_) {
        watchCv_.wait(lock, [this] { return watchdogExit_ || (!queue_.empty() && idle_ == 0); });
        if (watchdogExit_) break;
        const uint64_t seen = taken_;
        // The wait releases the lock, so threads can go on taking tasks. One task taken within the
        // 20 ms changes taken_, and the timing starts afresh.
        watchCv_.wait_for(lock, kStallTime, [&] {
            return watchdogExit_ || queue_.empty() || idle_ > 0 || taken_ != seen;
        });
        if (watchdogExit_ || queue_.empty() || idle_ > 0 || taken_ != seen) continue;
        for (auto it = helpers_.begin(); it != helpers_.end();) {
            if (it->done->load()) {
                // done is set after workerLoop has returned, so that thread no longer needs mutex_
                // and joining it under the lock cannot deadlock.
                it->thread.join();
                it = helpers_.erase(it);
            } else {
                ++it;
            }
        }
        if (helpers_.size() >= kMaxHelpers) continue;
        auto done = std::make_shared<std::atomic<bool>>(false);
        detail::countHelperStarted();
        helpers_.push_back(Helper{std::thread([this, done] {
                                      workerLoop(true);
                                      done->store(true);
                                  }),
                                  done});
    }
}

void WorkerPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (workers_.empty() && !watchdog_.joinable()) return;
        stopping_ = true;
        workCv_.notify_all();
    }
    // The watchdog is still running here, so workers blocked on queued tasks can get a helper
    // while they are being joined.
    for (auto& t : workers_) t.join();
    workers_.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watchdogExit_ = true;
        watchCv_.notify_all();
    }
    if (watchdog_.joinable()) watchdog_.join();
    // With the watchdog joined, no other thread changes helpers_, so no lock is needed. Holding
    // mutex_ here would block helpers that need it to finish.
    for (auto& h : helpers_) h.thread.join();
    helpers_.clear();
    // Nothing can be left once the workers are drained; should anything be,
    // it is destroyed unrun here, which breaks the promises it holds.
    std::deque<std::function<void()>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(queue_);
    }
}

}  // namespace detail
}  // namespace nurlo
