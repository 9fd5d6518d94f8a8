#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncContext.h"
#include "support/LogCapture.h"

namespace {

using tolm_internal::AsyncContext;

// A gate that tasks wait on until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

void waitUntil(const std::atomic<int>& value, int target) {
    while (value.load() < target) std::this_thread::yield();
}

TEST(AsyncContext, CreateRefusesCountsBelowOne) {
    for (int8_t count : {int8_t(0), int8_t(-3)}) {
        korvane_test::LogCapture log;
        EXPECT_EQ(AsyncContext::create(count), nullptr);
        EXPECT_EQ(log.countAtLevel(4), 1u);
        EXPECT_EQ(log.countAtLevel(1), 1u);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      "Creating async context with tcount=" + std::to_string(count),
                                      "Failed to create async context: tcount less than 1"}));
    }
}

TEST(AsyncContext, ResizeUpAndDownThenStop) {
    korvane_test::LogCapture log;
    tolm::IAsyncContextPtr context = AsyncContext::create(4);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->getRefCount(), 1);
    EXPECT_TRUE(context->valid());
    EXPECT_EQ(context->threads(), 4);

    EXPECT_TRUE(context->resize(2));
    EXPECT_EQ(context->threads(), 2);
    EXPECT_TRUE(context->resize(6));
    EXPECT_EQ(context->threads(), 6);

    log.take();
    EXPECT_FALSE(context->resize(0));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"AsyncContext::resize with tcount=0",
                                        "Failed to resize async context: new tcount less than 1"}));
    EXPECT_EQ(context->threads(), 6);
    EXPECT_TRUE(context->valid());

    EXPECT_TRUE(context->stop());
    EXPECT_FALSE(context->valid());
    EXPECT_EQ(context->threads(), 0);
    EXPECT_TRUE(context->stop());
    EXPECT_TRUE(context->resize(3));  // stopped: nothing changes
    EXPECT_EQ(context->threads(), 0);
    EXPECT_TRUE(log.contains("AsyncContext::stop"));
}

// Threads removed by a shrink are joined before resize returns: each finishes
// the task it was running and ends, and none can touch the pool afterwards.
TEST(AsyncContext, ShrinkJoinsTheRemovedThreads) {
    // Declared before the pool, so that they outlive the tasks the two
    // remaining threads may still be running when the test ends.
    std::atomic<int> running{0};
    std::vector<std::atomic<bool>> finished(4);
    tolm::Ref<AsyncContext> context = AsyncContext::create(4);
    ASSERT_TRUE(context);
    for (int t = 0; t < 4; ++t) {
        context->pool().push([&](int index) {
            ++running;
            waitUntil(running, 4);  // one task per thread
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished[index] = true;
        });
    }
    waitUntil(running, 4);
    EXPECT_TRUE(context->resize(2));
    EXPECT_TRUE(finished[2]);
    EXPECT_TRUE(finished[3]);
    context = nullptr;  // joins the other threads before the flags they set go
}

TEST(AsyncContext, ClearTaskQueueAndStopDiscardQueuedWork) {
    for (bool viaStop : {false, true}) {
        SCOPED_TRACE(viaStop ? "stop" : "clearTaskQueue");
        tolm::Ref<AsyncContext> context = AsyncContext::create(1);
        ASSERT_TRUE(context);
        Gate gate;
        std::atomic<int> started{0};
        std::atomic<int> queuedRan{0};
        context->pool().push([&](int) {
            ++started;
            gate.wait();
        });
        waitUntil(started, 1);  // the only thread is busy
        for (int i = 0; i < 3; ++i) context->pool().push([&](int) { ++queuedRan; });

        if (viaStop) {
            std::thread opener([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                gate.open();
            });
            EXPECT_TRUE(context->stop());  // waits for the running task
            opener.join();
            EXPECT_EQ(context->threads(), 0);
        } else {
            EXPECT_TRUE(context->clearTaskQueue());
            gate.open();
        }
        context = nullptr;  // the last release joins the threads
        EXPECT_EQ(queuedRan.load(), 0);
    }
}

TEST(AsyncContext, LastReleaseRunsQueuedWorkAndJoinsThreads) {
    std::atomic<int> ran{0};
    {
        tolm::IAsyncContextPtr context = AsyncContext::create(3);
        auto* impl = static_cast<AsyncContext*>(context.get());
        for (int i = 0; i < 50; ++i) impl->pool().push([&](int) { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
