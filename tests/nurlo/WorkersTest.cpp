/*
 * Drives the runtime's worker threads through start, use and stop, and checks its host memory
 * allocator. The worker cases share one process-wide runtime, so the fixture stops it before and
 * after each case and resets injected faults last. Tasks report through atomics or mutex-guarded
 * locals captured by reference, so a case stops the runtime or waits for its tasks before those
 * locals go out of scope. The allocator case needs no workers and therefore no fixture.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/ComputeThreads.h"

namespace {

using nurlo::Status;
namespace rt = nurlo::runtime;

// The count is passed on unchecked, so that a negative value reaches init and is judged there.
rt::InitOptions withThreads(int n) {
    rt::InitOptions o = korvane_test::initOptions();
    o.numThreads = n;
    return o;
}

// Waits until `done` holds. The bound only keeps a broken runtime from hanging the run: it is
// far beyond any scheduling delay of a loaded machine, so the outcome never depends on timing.
template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 120000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asked once more, so a condition that turned true during the last sleep still counts; `done`
    // must stay callable after it has returned true.
    return done();
}

class NurloWorkers : public ::testing::Test {
protected:
    // Every case starts from a stopped runtime, whatever ran before it in the same process.
    void SetUp() override { rt::term(); }
    void TearDown() override {
        rt::term();
        nurlo::testing::resetFaults();
    }
};

TEST_F(NurloWorkers, InitTermAndRestart) {
    EXPECT_FALSE(rt::initialized());
    EXPECT_EQ(rt::pushAsync([] {}), Status::NotInitialized);
    rt::term();  // nothing to stop
    EXPECT_EQ(rt::init(withThreads(-2)), Status::ArgumentsError);
    EXPECT_FALSE(rt::initialized());
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(rt::init(withThreads(round)), Status::Success);  // 0: one per core
        EXPECT_TRUE(rt::initialized());
        EXPECT_EQ(rt::init(withThreads(3)), Status::Success);  // already running
        std::atomic<int> ran{0};
        ASSERT_EQ(rt::pushAsync([&] { ++ran; }), Status::Success);
        rt::term();
        EXPECT_EQ(ran.load(), 1);  // term lets the queue finish
        EXPECT_FALSE(rt::initialized());
    }
    // The runtime is stopped here, so this result shows that an empty function is rejected before
    // the running state is looked at; otherwise it would be NotInitialized.
    EXPECT_EQ(rt::pushAsync(std::function<void()>()), Status::ArgumentsError);
}

TEST_F(NurloWorkers, ConcurrentInitAndTermFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // At any one step some threads stop while others start: thread 0 stops at i = 0,
                // 3, 6, thread 1 at i = 2, 5, 8.
                if ((t + i) % 3 == 0) {
                    rt::term();
                } else if (rt::init(withThreads(2)) != Status::Success) {
                    ++failures;
                }
                // The answer is not checked because another thread may change it at once; the call
                // only adds a concurrent reader.
                rt::initialized();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(NurloWorkers, OneWorkerRunsTasksInQueueOrder) {
    ASSERT_EQ(rt::init(withThreads(1)), Status::Success);
    std::mutex mutex;
    std::vector<int> order;
    std::thread::id worker;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(rt::pushAsync([&, i] {
                      std::lock_guard<std::mutex> lock(mutex);
                      // Task 0 sets the id the later tasks compare with, so this already depends
                      // on queue order.
                      if (i == 0) worker = std::this_thread::get_id();
                      EXPECT_EQ(worker, std::this_thread::get_id());
                      order.push_back(i);
                  }),
                  Status::Success);
    }
    // Once term has returned, all tasks have run, so `order` and `worker` can be read without the
    // mutex.
    rt::term();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST_F(NurloWorkers, NestedWorkThatIsWaitedForDoesNotDeadlockOneWorker) {
    ASSERT_EQ(rt::init(withThreads(1)), Status::Success);
    // Only growth from here on is compared, so helpers started by earlier cases do not count.
    const uint64_t helpers = nurlo::testing::helperThreadsStarted();
    std::mutex mutex;
    std::condition_variable cv;
    bool done[4] = {};
    std::atomic<bool> outerDone{false};
    // The only worker blocks until work it queued itself has run, three deep.
    std::function<void(int)> task = [&](int depth) {
        // Depths 0, 1 and 2 each queue the next depth and block; depth 3 only marks itself, and
        // the waits then end in the order 2, 1, 0.
        if (depth < 3) {
            ASSERT_EQ(rt::pushAsync([&, depth] { task(depth + 1); }), Status::Success);
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(
                cv.wait_for(lock, std::chrono::seconds(10), [&] { return done[depth + 1]; }));
        }
        std::lock_guard<std::mutex> lock(mutex);
        done[depth] = true;
        cv.notify_all();
    };
    ASSERT_EQ(rt::pushAsync([&] {
                  task(0);
                  outerDone = true;
              }),
              Status::Success);
    EXPECT_TRUE(eventually([&] { return outerDone.load(); }));
    EXPECT_GE(nurlo::testing::helperThreadsStarted(), helpers + 1)
        << "each blocked level was rescued by a helper thread";
}

TEST_F(NurloWorkers, TermFinishesWorkQueuedByRunningTasksAndRefusesOutsideWork) {
    ASSERT_EQ(rt::init(withThreads(2)), Status::Success);
    std::atomic<int> ran{0};
    std::atomic<bool> release{false};
    ASSERT_EQ(rt::pushAsync([&] {
                  while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  // Queued while term is waiting: still runs.
                  EXPECT_EQ(rt::pushAsync([&] { ++ran; }), Status::Success);
                  ++ran;
              }),
              Status::Success);
    // term blocks until the first task ends, and that task waits for `release`, which this thread
    // sets; calling term here directly would deadlock.
    std::thread stopper([] { rt::term(); });
    EXPECT_TRUE(eventually([] { return !rt::initialized(); }));
    // The 100 makes a wrongly accepted task show up in the final count, which would no longer be
    // 2.
    EXPECT_EQ(rt::pushAsync([&] { ran += 100; }), Status::NotInitialized);
    release = true;
    stopper.join();
    EXPECT_EQ(ran.load(), 2);
}

TEST_F(NurloWorkers, TermFromAWorkerIsRefused) {
    ASSERT_EQ(rt::init(withThreads(1)), Status::Success);
    std::atomic<bool> done{false};
    ASSERT_EQ(rt::pushAsync([&] {
                  rt::term();
                  done = true;
              }),
              Status::Success);
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_TRUE(rt::initialized());
}

TEST_F(NurloWorkers, FaultHooksRefuseInitAndPushAsyncOnce) {
    nurlo::testing::failNextInit(Status::DeviceInitializationError);
    EXPECT_EQ(rt::init(withThreads(1)), Status::DeviceInitializationError);
    EXPECT_FALSE(rt::initialized());
    ASSERT_EQ(rt::init(withThreads(1)), Status::Success);

    struct Flag {
        std::atomic<int>* destroyed = nullptr;
        ~Flag() {
            if (destroyed) ++*destroyed;
        }
    };
    std::atomic<int> destroyed{0}, ran{0};
    nurlo::testing::refuseNextPushAsync();
    auto flag = std::make_shared<Flag>();
    flag->destroyed = &destroyed;
    EXPECT_EQ(rt::pushAsync([flag, &ran] { ++ran; }), Status::Error);
    // The lambda held a second reference, so the count reaches 1 here only if the runtime kept no
    // copy of the refused function.
    flag.reset();
    EXPECT_EQ(destroyed.load(), 1);  // the refused function is destroyed, never run
    EXPECT_EQ(rt::pushAsync([&] { ++ran; }), Status::Success);
    rt::term();
    EXPECT_EQ(ran.load(), 1);
}

TEST(NurloMemory, HostBlocksAreAlignedAndOtherResidencesRefused) {
    using nurlo::MemoryResidence;
    for (size_t alignment : {0u, 1u, 32u, 128u, 4096u}) {
        void* p = rt::allocate(MemoryResidence::Host, 100, alignment, -1);
        ASSERT_NE(p, nullptr) << alignment;
        // Alignment 0 means the default of 32, and smaller requests are raised to pointer size:
        // with 8-byte pointers, 1 is checked as 8.
        const size_t expected = alignment == 0 ? 32 : std::max<size_t>(alignment, sizeof(void*));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % expected, 0u) << alignment;
        static_cast<char*>(p)[99] = 1;
        rt::deallocate(MemoryResidence::Host, p, -1);
    }
    // Three refusals: an empty block, an alignment that is no power of two, and a size so near
    // SIZE_MAX that adding room for alignment would overflow.
    EXPECT_EQ(rt::allocate(MemoryResidence::Host, 0, 32, -1), nullptr);
    EXPECT_EQ(rt::allocate(MemoryResidence::Host, 64, 48, -1), nullptr);
    EXPECT_EQ(rt::allocate(MemoryResidence::Host, SIZE_MAX - 8, 32, -1), nullptr);
    for (auto r : {MemoryResidence::GPU, MemoryResidence::NPU, MemoryResidence::NPU_DPP,
                   static_cast<MemoryResidence>(2)})
        EXPECT_EQ(rt::allocate(r, 64, 128, 0), nullptr);
    rt::deallocate(MemoryResidence::Host, nullptr, 0);

    nurlo::testing::refuseNextAllocate();
    EXPECT_EQ(rt::allocate(MemoryResidence::Host, 64, 32, -1), nullptr);
    void* p = rt::allocate(MemoryResidence::Host, 64, 32, -1);
    EXPECT_NE(p, nullptr);
    rt::deallocate(MemoryResidence::Host, p, -1);
}

}  // namespace
