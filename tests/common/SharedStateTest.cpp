/*
 * Checks the parts beneath the futures: the intrusive reference count, the contents of a Try, and
 * the state object in which a result and a continuation meet. Of setResult and setCallback, the
 * call that comes second runs the continuation on its own thread and leaves the state at Done. The
 * tests fix each order of arrival, race the two calls, and then cover refused calls, moved values,
 * abandoned continuations, exceptions and waiting. They read the state's members directly, the
 * mutex included, so they depend on its layout as well as on its calls.
 */
#include <gtest/gtest.h>
#include <orix/Refcounted.h>
#include <orix/Try.h>
#include <orix/detail/SharedState.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using orix::IntrusivePtr;
using orix::make_intrusive;
using orix::Try;
using State = orix::detail::FutureObject<int>;

// Counts destructions in an int owned by the test, since a counter inside the object would be gone
// with it. That int must outlive every handle.
struct Tracked : orix::Refcounted {
    explicit Tracked(int* destroyed) : destroyed(destroyed) {}
    ~Tracked() override { ++*destroyed; }
    int* destroyed;
};

TEST(IntrusivePtr, CountsHandlesAndDestroysWithTheLast) {
    int destroyed = 0;
    IntrusivePtr<Tracked> a = make_intrusive<Tracked>(&destroyed);
    EXPECT_EQ(a->useCount(), 1);
    {
        IntrusivePtr<Tracked> b = a;
        EXPECT_EQ(a->useCount(), 2);
        // A move passes the reference on, so the count stays at 2 and `b` is left empty.
        IntrusivePtr<Tracked> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(a->useCount(), 2);
        c = c;  // self-assignment keeps the reference
        EXPECT_EQ(a->useCount(), 2);
    }
    // Only `c` still held a reference at the end of the block; the emptied `b` releases nothing.
    EXPECT_EQ(a->useCount(), 1);

    int otherDestroyed = 0;
    IntrusivePtr<Tracked> other = make_intrusive<Tracked>(&otherDestroyed);
    // The copy raises the count of `a` to 2; the assignment below brings it back to 1.
    IntrusivePtr<Tracked> d = a;
    d = other;  // d drops a's reference and takes other's
    EXPECT_EQ(a->useCount(), 1);
    EXPECT_EQ(other->useCount(), 2);

    a.reset();
    EXPECT_EQ(destroyed, 1);
    // This lowers the count of `other` from 2 to 1; the reset after it destroys the object.
    d.reset();
    other.reset();
    EXPECT_EQ(otherDestroyed, 1);

    // The cast gives the null a pointer type, so the handle is built from a raw pointer that is
    // null.
    IntrusivePtr<Tracked> null(static_cast<Tracked*>(nullptr));
    EXPECT_FALSE(null);
    null.reset();  // releases nothing
}

TEST(IntrusivePtr, ReleasesFromManyThreadsDestroyOnce) {
    int destroyed = 0;
    {
        IntrusivePtr<Tracked> root = make_intrusive<Tracked>(&destroyed);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // Each thread owns a handle and makes and drops 10000 more, so 40000 copies contend
            // for one count. A lost update would leave the count wrong or destroy the object
            // early.
            threads.emplace_back([copy = root] {
                for (int i = 0; i < 10000; ++i) IntrusivePtr<Tracked> local = copy;
            });
        }
        for (auto& t : threads) t.join();
        // The handle captured by each thread is released before its join returns, so `root` alone
        // remains. `destroyed` needs no atomic, because the last release happens on this thread.
        EXPECT_EQ(root->useCount(), 1);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(Try, ThrowIfFailureByContent) {
    Try<int> empty;
    try {
        empty.throwIfFailure();
        FAIL() << "no throw";
    } catch (const orix::TryUninitialized& e) {
        EXPECT_STREQ(e.what(), "Try is not initialized");
    }
    // TryUninitialized is a TryException is a std::logic_error.
    EXPECT_THROW(Try<int>().value(), orix::TryException);
    EXPECT_THROW(Try<int>().value(), std::logic_error);

    Try<int> failed(std::make_exception_ptr(std::out_of_range("boom")));
    EXPECT_TRUE(failed.hasException());
    EXPECT_THROW(failed.throwIfFailure(), std::out_of_range);

    Try<int> value(7);
    EXPECT_NO_THROW(value.throwIfFailure());
    EXPECT_EQ(value.value(), 7);

    // The exception moves with the Try, so the new object must rethrow the same type.
    Try<int> moved(std::move(failed));
    EXPECT_TRUE(moved.hasException());
    EXPECT_THROW(moved.throwIfFailure(), std::out_of_range);

    // A default Try<void> is a success, while a default Try<int> is empty and throws: void has no
    // value that could be missing.
    Try<void> success;
    EXPECT_TRUE(success.hasValue());
    EXPECT_NO_THROW(success.throwIfFailure());
    Try<void> voidFailed(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_FALSE(voidFailed.hasValue());
    EXPECT_THROW(voidFailed.throwIfFailure(), std::runtime_error);
}

TEST(SharedState, ResultFirstRunsContinuationInsideSetCallback) {
    auto state = make_intrusive<State>();
    state->setResult(Try<int>(5));
    EXPECT_EQ(state->state.load(), orix::detail::HasResult);

    int seen = 0;
    std::thread::id ranOn;
    state->setCallback([&](Try<int>&& t) {
        seen = t.value();
        ranOn = std::this_thread::get_id();
    });
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(state->state.load(), orix::detail::Done);
    EXPECT_FALSE(state->callback);  // emptied after running
}

TEST(SharedState, CallbackFirstRunsContinuationInsideSetResultOnProducer) {
    auto state = make_intrusive<State>();
    std::atomic<int> seen{0};
    std::thread::id ranOn;
    state->setCallback([&](Try<int>&& t) {
        ranOn = std::this_thread::get_id();
        seen = t.value();
    });
    EXPECT_EQ(state->state.load(), orix::detail::HasCallback);
    EXPECT_EQ(seen, 0);

    std::thread::id producer;
    // -1 can come neither from the initial 0 nor from the result 9, so it would show that the
    // assignment was never reached.
    int seenWhenSetResultReturned = -1;
    std::thread t([&] {
        producer = std::this_thread::get_id();
        state->setResult(Try<int>(9));
        // Read on the producer straight after the call. This proves that the continuation finished
        // inside setResult; a check after the join could not tell.
        seenWhenSetResultReturned = seen;
    });
    t.join();
    EXPECT_EQ(seenWhenSetResultReturned, 9);
    EXPECT_EQ(ranOn, producer);
    EXPECT_EQ(state->state.load(), orix::detail::Done);
}

TEST(SharedState, RacingResultAndCallbackRunContinuationExactlyOnce) {
    for (int round = 0; round < 1000; ++round) {
        auto state = make_intrusive<State>();
        std::atomic<int> runs{0};
        std::atomic<int> value{0};
        // A start gate: each thread adds one and spins until both have arrived, so the two calls
        // begin close together and either may come first.
        std::atomic<int> go{0};
        std::thread producer([&] {
            ++go;
            while (go.load() < 2) {
            }
            state->setResult(Try<int>(round));
        });
        ++go;
        while (go.load() < 2) {
        }
        state->setCallback([&](Try<int>&& t) {
            value = t.value();
            ++runs;
        });
        // The producer may be the thread that runs the continuation, which writes to locals of
        // this round. The join also has to precede the assertions, as they may return from the
        // test and a joinable thread must not be destroyed.
        producer.join();
        ASSERT_EQ(runs.load(), 1) << "round " << round;
        ASSERT_EQ(value.load(), round);
        ASSERT_EQ(state->state.load(), orix::detail::Done);
    }
}

TEST(SharedState, SecondResultOrContinuationIsInvalidAndChangesNothing) {
    auto expectInvalid = [](auto&& action) {
        try {
            action();
            ADD_FAILURE() << "no throw";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Invalid state");
        }
    };

    // Second result over HasResult: the first stays.
    auto ready = make_intrusive<State>();
    ready->setResult(Try<int>(1));
    expectInvalid([&] { ready->setResult(Try<int>(2)); });
    EXPECT_EQ(ready->result.value(), 1);

    // Second continuation over HasCallback: the first stays and runs.
    auto waiting = make_intrusive<State>();
    int first = 0, second = 0;
    waiting->setCallback([&](Try<int>&& t) { first = t.value(); });
    // The refusal must happen before the stored continuation is replaced; otherwise `first` would
    // stay 0 below.
    expectInvalid([&] { waiting->setCallback([&](Try<int>&&) { second = 1; }); });
    waiting->setResult(Try<int>(3));
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 0);

    // Anything over Done.
    expectInvalid([&] { waiting->setResult(Try<int>(4)); });
    expectInvalid([&] { waiting->setCallback([](Try<int>&&) {}); });
    EXPECT_EQ(waiting->result.value(), 3);
}

TEST(SharedState, ContinuationMayMoveTheValueOut) {
    auto state = make_intrusive<orix::detail::FutureObject<std::unique_ptr<int>>>();
    std::unique_ptr<int> taken;
    // The continuation receives the state's own Try, not a copy, so moving out of it empties the
    // pointer that the state holds.
    state->setCallback([&](Try<std::unique_ptr<int>>&& t) { taken = std::move(t).value(); });
    state->setResult(Try<std::unique_ptr<int>>(std::make_unique<int>(11)));
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 11);
    EXPECT_TRUE(state->result.hasValue());
    EXPECT_EQ(state->result.value(), nullptr);  // moved-from, still held
}

TEST(SharedState, StateFreedWhileWaitingDestroysContinuationUnrun) {
    auto captured = std::make_shared<int>(0);
    bool ran = false;
    {
        auto state = make_intrusive<State>();
        // `captured` is held by value so that its count shows when the continuation is destroyed;
        // `ran` is a reference so that a call would be visible.
        state->setCallback([captured, &ran](Try<int>&&) { ran = true; });
        EXPECT_EQ(captured.use_count(), 2);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(captured.use_count(), 1);
}

TEST(SharedState, ExceptionFromContinuationLeavesThroughRunningThread) {
    auto state = make_intrusive<State>();
    auto captured = std::make_shared<int>(0);
    state->setCallback([captured](Try<int>&&) { throw std::runtime_error("from continuation"); });
    // The continuation runs inside setResult, so its exception comes out of that call. The result
    // has been accepted all the same, and the state ends at Done.
    EXPECT_THROW(state->setResult(Try<int>(1)), std::runtime_error);
    EXPECT_EQ(state->state.load(), orix::detail::Done);
    EXPECT_EQ(captured.use_count(), 1);  // the continuation is destroyed anyway
}

TEST(SharedState, ReadyStateWaitDoesNotTouchTheMutex) {
    auto state = make_intrusive<State>(Try<int>(4));
    EXPECT_TRUE(state->isReady());
    std::unique_lock<std::mutex> held(state->mutex);
    // The wait needs a thread of its own, because this one holds the mutex. The async policy also
    // rules out a deferred start, which wait_for would not run.
    auto waited = std::async(std::launch::async, [&] { state->wait(); });
    // The outcome is only stored here. The mutex must be released before get(), or a wait that
    // needs it would hang the test instead of failing it.
    const bool returned = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held.unlock();
    waited.get();
    EXPECT_TRUE(returned);
}

TEST(SharedState, WaitBlocksUntilResult) {
    auto state = make_intrusive<State>();
    std::atomic<bool> woke{false};
    std::thread reader([&] {
        state->wait();
        woke = true;
    });
    // Nothing makes the reader wait first, so this covers both a wait that blocks and one that
    // finds the result ready.
    state->setResult(Try<int>(8));
    reader.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(state->result.value(), 8);
}

}  // namespace
