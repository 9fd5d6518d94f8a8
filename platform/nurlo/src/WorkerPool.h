#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nurlo {
namespace detail {

// The runtime's worker threads over one FIFO queue.
//
// Tasks may queue further tasks, and may even wait for them: when the queue
// holds work, no worker is idle and no task has been taken for a while (all
// workers block, for instance on futures of queued work), a watchdog starts a
// helper thread that drains the queue and then ends. So a single worker never
// deadlocks on nested work.
class WorkerPool {
public:
    explicit WorkerPool(int threads);
    ~WorkerPool();  // stop()

    // False when the pool is stopping and the caller is not one of its own
    // threads: during a stop, running tasks may still queue work.
    bool enqueue(std::function<void()>& task);
    // Refuses new outside work, lets the threads finish the queue and joins
    // them. Must not be called from a pool thread.
    void stop();

    // Whether the calling thread belongs to this pool.
    bool isOwnThread() const noexcept;
    int threadCount() const noexcept { return static_cast<int>(workers_.size()); }

private:
    struct Helper {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void workerLoop(bool helper);
    void watchdogLoop();
    bool drained() const { return queue_.empty() && busy_ == 0; }

    mutable std::mutex mutex_;
    std::condition_variable workCv_;
    std::condition_variable watchCv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    std::list<Helper> helpers_;
    std::thread watchdog_;
    bool stopping_ = false;
    bool watchdogExit_ = false;
    int idle_ = 0;
    int busy_ = 0;
    uint64_t taken_ = 0;
};

}  // namespace detail
}  // namespace nurlo
