/*
 * Tests orix::collect, which joins a range of futures into one. The tests hold the promises behind
 * the inputs, complete or break them in a chosen order, and check when the joined future becomes
 * ready and what it returns or throws. Value, void and bool inputs are covered, as are empty
 * ranges and completion from several threads.
 */
#include <gtest/gtest.h>
#include <orix/Collect.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using orix::future;
using orix::promise;

// Promises completed by the test in the order it chooses.
template <typename T>
struct Inputs {
    // futures[i] belongs to promises[i], which lets a test complete input i by its index.
    explicit Inputs(size_t n) : promises(n) {
        for (auto& p : promises) futures.push_back(p.get_future());
    }
    std::vector<promise<T>> promises;
    std::vector<future<T>> futures;
};

TEST(Collect, KeepsInputOrderWhateverTheCompletionOrder) {
    Inputs<std::string> in(4);
    auto joined = orix::collect(in.futures.begin(), in.futures.end());
    // Completes the inputs from last to first, 3 down to 0. The decrement inside the condition
    // ends the loop at zero without wrapping the unsigned index. The join must stay pending until
    // input 0, the last one, is set.
    for (size_t i = in.promises.size(); i-- > 0;) {
        EXPECT_FALSE(joined.isReady());
        in.promises[i].set_value(std::to_string(i));
    }
    ASSERT_TRUE(joined.isReady());
    EXPECT_EQ(joined.get(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(Collect, EmptyAndAlreadyCompleteRangesAreReadyAtOnce) {
    std::vector<future<int>> none;
    auto empty = orix::collect(none.begin(), none.end());
    ASSERT_TRUE(empty.isReady());
    EXPECT_TRUE(empty.get().empty());

    // With void inputs there are no values to return, so the join is only a signal and get() must
    // simply not throw.
    std::vector<future<void>> noneVoid;
    auto emptyVoid = orix::collect(noneVoid.begin(), noneVoid.end());
    ASSERT_TRUE(emptyVoid.isReady());
    EXPECT_NO_THROW(emptyVoid.get());

    std::vector<future<int>> ready;
    // Builds futures that already hold a value, with no promise involved: 0, 2 and 4.
    for (int i = 0; i < 3; ++i) ready.emplace_back(i * 2);
    auto joined = orix::collect(ready.begin(), ready.end());
    ASSERT_TRUE(joined.isReady());
    EXPECT_EQ(joined.get(), (std::vector<int>{0, 2, 4}));
}

TEST(Collect, FailsAtTheFirstFailureWithoutWaiting) {
    Inputs<int> in(3);
    auto joined = orix::collect(in.futures.begin(), in.futures.end());
    in.promises[0].set_value(1);
    in.promises[2].set_exception(std::make_exception_ptr(std::out_of_range("first")));
    ASSERT_TRUE(joined.isReady());  // input 1 is still pending
    // Completing an input after the join has failed must do no harm, and the later domain_error
    // must not replace the stored out_of_range.
    in.promises[1].set_exception(std::make_exception_ptr(std::domain_error("second")));
    EXPECT_THROW(joined.get(), std::out_of_range);

    // A pending input whose promise is destroyed fails the join.
    Inputs<int> broken(2);
    auto joinedBroken = orix::collect(broken.futures.begin(), broken.futures.end());
    broken.promises[0].set_value(1);
    // Destroys promise 1 before it was given a value, which leaves broken_promise in its future;
    // the join has to pass that error on.
    broken.promises.pop_back();
    try {
        joinedBroken.get();
        FAIL() << "no throw";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(Collect, VoidInputs) {
    Inputs<void> in(2);
    auto joined = orix::collect(in.futures.begin(), in.futures.end());
    // Again out of order: one of two inputs is not enough, even when it is the last in the range.
    in.promises[1].set_value();
    EXPECT_FALSE(joined.isReady());
    in.promises[0].set_value();
    EXPECT_NO_THROW(joined.get());

    Inputs<void> failing(2);
    auto joinedFailing = orix::collect(failing.futures.begin(), failing.futures.end());
    // Input 0 is never completed, so get() returns here only because one failure is enough to
    // finish the join.
    failing.promises[1].set_exception(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_THROW(joinedFailing.get(), std::runtime_error);
}

TEST(Collect, InputWithoutStateThrowsNoState) {
    std::vector<future<int>> inputs;
    inputs.emplace_back(1);
    // A default-constructed future has no shared state. The error must come from collect() itself,
    // since the joined future is never read.
    inputs.emplace_back();
    try {
        orix::collect(inputs.begin(), inputs.end());
        FAIL() << "no throw";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::no_state);
    }
}

// Inputs completed concurrently from several threads (booleans included,
// which must not share storage between slots).
TEST(Collect, InputsCompletedOnManyThreads) {
    constexpr size_t kInputs = 64;
    // Repeated because each round gives the threads another chance to interleave differently.
    for (int round = 0; round < 50; ++round) {
        Inputs<bool> in(kInputs);
        auto joined = orix::collect(in.futures.begin(), in.futures.end());
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 4; ++t) {
            threads.emplace_back([&in, t] {
                // Thread t takes inputs t, t + 4, t + 8 and so on, 16 each, so no promise is set
                // twice while neighbouring slots are filled by different threads.
                for (size_t i = t; i < kInputs; i += 4) in.promises[i].set_value(i % 3 == 0);
            });
        }
        // The threads hold a reference to in, so they must finish before the round ends and
        // destroys it.
        for (auto& t : threads) t.join();
        const std::vector<bool> values = joined.get();
        ASSERT_EQ(values.size(), kInputs);
        // True at every third index, so a value that lands in a neighbouring slot shows up as a
        // mismatch.
        for (size_t i = 0; i < kInputs; ++i) ASSERT_EQ(values[i], i % 3 == 0) << i;
    }
}

}  // namespace
