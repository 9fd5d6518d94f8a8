#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace ctpl {
namespace detail {

// First-in, first-out queue of owned items, guarded by its own mutex.
template <typename T>
class Queue {
public:
    void push(T&& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push(std::move(value));
    }
    // Takes the front item into `value`; false when the queue is empty.
    bool pop(T& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return false;
        value = std::move(queue_.front());
        queue_.pop();
        return true;
    }
    bool empty() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty();
    }

private:
    std::queue<T> queue_;
    mutable std::mutex mutex_;
};

}  // namespace detail

// A pool of plain operating-system threads that wait on one condition
// variable for tasks (functions taking the index of the thread that runs
// them).
//
// Every thread the pool starts is joined by the pool: by a shrinking resize
// (which waits for the removed threads to finish their current task and end),
// by stop, or by the destructor, which runs the queued tasks first.
//
// Thread safety: push may be called from any thread; resize, clear_queue and
// stop must not run concurrently with each other, nor from a task of the pool.
class thread_pool {
public:
    using Task = std::function<void(int)>;

    explicit thread_pool(int threads = 0);
    ~thread_pool();
    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    int size() const { return static_cast<int>(threads_.size()); }
    // Threads currently waiting for a task.
    int n_idle() const { return waiting_.load(); }

    // Grows or shrinks the pool to `threads`; nothing once stopped. A failed
    // thread start leaves the pool with the threads started so far and
    // rethrows.
    void resize(int threads);
    // Discards every queued task.
    void clear_queue();
    // wait false: ends the threads after their current task and discards the
    // queue. wait true: the threads run the queued tasks, then end. Either way
    // every thread is joined and the pool has 0 threads afterwards.
    void stop(bool wait = false);

    template <typename F>
    void push(F&& task) {
        tasks_.push(std::make_unique<Task>(std::forward<F>(task)));
        std::lock_guard<std::mutex> lock(mutex_);
        condition_.notify_one();
    }

private:
    void set_thread(int i);
    void wakeAll();

    std::vector<std::unique_ptr<std::thread>> threads_;
    std::vector<std::shared_ptr<std::atomic<bool>>> flags_;
    detail::Queue<std::unique_ptr<Task>> tasks_;
    std::atomic<bool> done_{false};     // run the queued work, then stop
    std::atomic<bool> aborted_{false};  // stop without the queued work
    std::atomic<int> waiting_{0};
    std::mutex mutex_;
    std::condition_variable condition_;
};

}  // namespace ctpl
