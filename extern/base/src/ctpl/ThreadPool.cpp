/*
 * Runs queued tasks on worker threads that sleep on one condition variable. A worker pops tasks
 * until the queue is empty, then waits for a new task or for the order to end. That order is its
 * own entry in flags_ or the shared done_, followed by wakeAll and a join.
 */
#include "ctpl/ThreadPool.h"

namespace ctpl {

thread_pool::thread_pool(int threads) { resize(threads); }

thread_pool::~thread_pool() { stop(true); }

void thread_pool::resize(int threads) {
    if (aborted_ || done_) return;
    const int current = size();
    if (current <= threads) {
        threads_.resize(threads);
        flags_.resize(threads);
        for (int i = current; i < threads; ++i) {
            flags_[i] = std::make_shared<std::atomic<bool>>(false);
            try {
                set_thread(i);
            } catch (...) {
                threads_.resize(i);
                flags_.resize(i);
                throw;
            }
        }
        return;
    }
    // Shrinking: the removed threads end after their current task. They are
    // joined here, so none of them outlives the pool's state.
    for (int i = current - 1; i >= threads; --i) *flags_[i] = true;
    wakeAll();
    for (int i = current - 1; i >= threads; --i) {
        if (threads_[i]->joinable()) threads_[i]->join();
    }
    threads_.resize(threads);
    flags_.resize(threads);
}

void thread_pool::clear_queue() {
    std::unique_ptr<Task> task;
    while (tasks_.pop(task)) task.reset();
}

void thread_pool::stop(bool wait) {
    if (!wait) {
        if (aborted_) return;
        aborted_ = true;
        for (auto& flag : flags_) *flag = true;
        clear_queue();
    } else {
        if (done_ || aborted_) return;
        done_ = true;
    }
    wakeAll();
    for (auto& thread : threads_) {
        if (thread->joinable()) thread->join();
    }
    // Drops what no worker took, such as tasks pushed while the pool had 0 threads.
    clear_queue();
    threads_.clear();
    flags_.clear();
}

void thread_pool::wakeAll() {
    // Holding the mutex keeps the notification from falling between a worker's check and its
    // sleep; a missed one would leave the join waiting forever.
    std::lock_guard<std::mutex> lock(mutex_);
    condition_.notify_all();
}

void thread_pool::set_thread(int i) {
    std::shared_ptr<std::atomic<bool>> flag(flags_[i]);
    auto loop = [this, i, flag] {
        std::atomic<bool>& stopThis = *flag;
        std::unique_ptr<Task> task;
        bool taken = tasks_.pop(task);
        for (;;) {
            while (taken) {
                (*task)(i);
                task.reset();
                if (stopThis) return;
                taken = tasks_.pop(task);
            }
            std::unique_lock<std::mutex> lock(mutex_);
            ++waiting_;
            condition_.wait(lock, [&] {
                // The pop comes first, so with done_ set the queue is drained before a worker
                // finds taken false and ends.
                taken = tasks_.pop(task);
                return taken || done_ || stopThis;
            });
            --waiting_;
            if (!taken) return;
        }
    };
    threads_[i] = std::make_unique<std::thread>(loop);
}

}  // namespace ctpl
