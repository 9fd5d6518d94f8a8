/*
 * Checks promises and futures through their public calls: misuse errors, broken promises, ready
 * futures, blocking reads and chains built with `then`. Most tests take a future from a promise,
 * attach a continuation or a reader, and then complete or destroy the promise, so the order of
 * these steps decides which thread runs the continuation. Two helpers turn a thrown error into a
 * plain value, so one comparison checks both that an action throws and what it throws.
 * Continuations report back through locals captured by reference, so a test that completes a
 * promise on another thread joins that thread before it reads them.
 */
#include <gtest/gtest.h>
#include <orix/Future.h>
#include <orix/Promise.h>
#include <tolm/Result.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using orix::future;
using orix::promise;
using orix::Try;

// Runs the action and reduces its std::future_error to the code. A missing throw is recorded as a
// failure here and the test goes on; an exception of another type is not caught and reaches the
// caller.
std::future_errc futureErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::future_error& e) {
        return static_cast<std::future_errc>(e.code().value());
    }
    ADD_FAILURE() << "no std::future_error";
    // Zero is not a value of any future_errc enumerator, so the caller's comparison fails as well.
    return std::future_errc{};
}

// Returns the message of a std::logic_error. A missing throw yields a marker text that matches no
// expected message, so the caller's comparison is what fails. std::future_error derives from
// std::logic_error and would land here too, told apart only by its text.
std::string logicErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "<no std::logic_error>";
}

// Each block builds its own promise, because a promise that was satisfied, moved from or asked for
// its future cannot go back to a fresh state.
TEST(Promise, ErrorsOfMisuse) {
    {
        promise<int> p;
        auto f = p.get_future();
        EXPECT_EQ(futureErrorOf([&] { p.get_future(); }),
                  std::future_errc::future_already_retrieved);
    }
    {
        promise<int> p;
        auto f = p.get_future();
        p.set_exception(std::make_exception_ptr(std::runtime_error("first")));
        // A stored exception satisfies the promise just as a value does, so both ways of setting a
        // value are refused afterwards.
        EXPECT_EQ(futureErrorOf([&] { p.set_value(2); }),
                  std::future_errc::promise_already_satisfied);
        EXPECT_EQ(futureErrorOf([&] { p.set_with([] { return 3; }); }),
                  std::future_errc::promise_already_satisfied);
        EXPECT_THROW(f.get(), std::runtime_error);  // the first result stays
    }
    {
        promise<int> p;
        // The move hands the state to `taken`, which stays alive to the end of the block; `p` is
        // left without one.
        promise<int> taken(std::move(p));
        future<int> none;
        // A moved-from promise and a default future have no state.
        EXPECT_EQ(futureErrorOf([&] { p.throwIfFulfilled(); }), std::future_errc::no_state);
        EXPECT_EQ(futureErrorOf([&] { p.set_value(1); }), std::future_errc::no_state);
        // Unlike the setters, get_future on a promise without state does not throw: it returns a
        // future that is not valid.
        EXPECT_FALSE(p.get_future().valid());
        EXPECT_EQ(futureErrorOf([&] { none.get(); }), std::future_errc::no_state);
        EXPECT_EQ(futureErrorOf([&] { none.value(); }), std::future_errc::no_state);
        EXPECT_EQ(futureErrorOf([&] { none.setCallback([](Try<int>&&) {}); }),
                  std::future_errc::no_state);
        EXPECT_EQ(futureErrorOf([&] { none.then([](int v) { return v; }); }),
                  std::future_errc::no_state);
    }
    {
        promise<int> p;
        auto f = p.get_future();
        // value() does not wait as get() does; before the result is there it throws.
        EXPECT_EQ(logicErrorOf([&] { f.value(); }), "Future is not ready");
        p.set_value(6);
        EXPECT_EQ(f.value(), 6);
        // The result is already present, so the first callback completes the exchange at once and
        // the second one is refused. Reading value() beforehand did not use up the result.
        EXPECT_EQ(logicErrorOf([&] {
                      f.setCallback([](Try<int>&&) {});
                      f.setCallback([](Try<int>&&) {});
                  }),
                  "Invalid state");
    }
}

TEST(Promise, SetWithStoresWhatTheCallableThrows) {
    promise<int> p;
    auto f = p.get_future();
    // The return type is spelled out because a lambda that only throws would deduce void, which
    // does not fit a promise of int.
    p.set_with([]() -> int { throw tolm::Exception(tolm::TOLMError::InvalidInput); });
    try {
        f.get();
        // FAIL returns from the test after recording the failure, so a get() that does not throw
        // cannot pass.
        FAIL() << "no throw";
    } catch (const tolm::Exception& e) {
        EXPECT_EQ(e.getError(), tolm::TOLMError::InvalidInput);
    }
}

TEST(Promise, BrokenWhenDestroyedAfterGetFuture) {
    // A waiting continuation runs on the destroying thread with broken_promise.
    auto p = std::make_unique<promise<int>>();
    auto f = p->get_future();
    std::thread::id ranOn;
    std::future_errc code{};
    // The callback must be attached before the promise dies, so that it is still waiting when
    // broken_promise is stored.
    f.setCallback([&](Try<int>&& t) {
        ranOn = std::this_thread::get_id();
        code = futureErrorOf([&] { t.throwIfFailure(); });
    });
    std::thread destroyer([&] { p.reset(); });
    // The id has to be read before the join; a joined thread reports the id of no thread.
    const auto destroyerId = destroyer.get_id();
    destroyer.join();
    EXPECT_EQ(ranOn, destroyerId);
    EXPECT_EQ(code, std::future_errc::broken_promise);

    // A blocked get wakes with broken_promise; a chain passes it on.
    auto q = std::make_unique<promise<int>>();
    auto g = q->get_future().then([](int v) { return v + 1; });
    // The thread may destroy the promise before or after get() starts to block. Both orders must
    // end in broken_promise.
    std::thread later([&] { q.reset(); });
    EXPECT_EQ(futureErrorOf([&] { g.get(); }), std::future_errc::broken_promise);
    later.join();

    // Without get_future nothing is stored.
    auto state = std::make_unique<promise<void>>();
    EXPECT_NO_THROW(state.reset());
}

TEST(Future, ReadyFutures) {
    EXPECT_EQ(future<int>(3).get(), 3);
    // A const lvalue forces the constructor that copies; the other cases pass temporaries.
    const std::string text = "copied";
    EXPECT_EQ(future<std::string>(text).get(), "copied");
    EXPECT_EQ(orix::make_future(std::vector<int>{1, 2}).get().size(), 2u);
    EXPECT_NO_THROW(orix::make_future().get());
    EXPECT_EQ(orix::make_future(Try<int>(5)).get(), 5);
    EXPECT_THROW(orix::make_future<int>(std::make_exception_ptr(std::out_of_range("x"))).get(),
                 std::out_of_range);
    EXPECT_THROW(orix::make_future<void>(std::make_exception_ptr(std::out_of_range("x"))).get(),
                 std::out_of_range);
    // A future made from an empty Try is complete but holds neither value nor exception, so get()
    // reports the Try as uninitialized.
    EXPECT_THROW(future<int>(Try<int>()).get(), orix::TryUninitialized);

    // The callable's exception does not leave make_future_with; it becomes the result of the
    // returned future. A callable that returns a future gives that future's value, not a future
    // inside a future, as the value 8 below shows.
    auto thrown = orix::make_future_with([]() -> future<int> { throw std::domain_error("d"); });
    EXPECT_TRUE(thrown.isReady());
    EXPECT_THROW(thrown.get(), std::domain_error);
    EXPECT_EQ(orix::make_future_with([] { return future<int>(8); }).get(), 8);

    auto added = [](int a, int b) { return a + b; };
    EXPECT_EQ(orix::apply(added, std::make_tuple(2, 3)), 5);
}

TEST(Future, GetBlocksUntilAnotherThreadSetsTheValue) {
    promise<std::unique_ptr<int>> p;
    auto f = p.get_future();
    // The pointer type cannot be copied, so the value has to be moved from the producer through to
    // the reader. The thread uses `p` by reference and must be joined before `p` goes out of
    // scope.
    std::thread producer([&] { p.set_value(std::make_unique<int>(12)); });
    EXPECT_EQ(*f.get(), 12);
    producer.join();
}

// Where a continuation of `then` runs: at once on the attaching thread when the
// source is complete, else on the thread that completes it.
TEST(Then, ContinuationPlacement) {
    std::thread::id ranOn;
    auto ready = future<int>(1).then([&](int v) {
        ranOn = std::this_thread::get_id();
        return v * 10;
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(ready.isReady());
    EXPECT_EQ(ready.get(), 10);

    promise<int> p;
    bool ran = false;
    auto pending = p.get_future().then([&](int v) {
        ran = true;
        ranOn = std::this_thread::get_id();
        return v * 10;
    });
    // Attaching to an incomplete source only stores the continuation.
    EXPECT_FALSE(ran);
    EXPECT_FALSE(pending.isReady());
    std::thread producer([&] { p.set_value(2); });
    const auto producerId = producer.get_id();
    producer.join();
    EXPECT_EQ(ranOn, producerId);
    EXPECT_EQ(pending.get(), 20);
}

TEST(Then, EveryShapeCarriesValues) {
    promise<int> source;
    promise<std::string> inner;
    std::vector<std::string> order;

    // With source 1 and inner "n" the values are 2, then "n" + "2" = "n2", then nothing, then 4.5,
    // and at last 4.5 * 2 = 9.
    auto last = source.get_future()
                    .then([&](int v) {  // value in, value out
                        order.push_back("value");
                        return v + 1;
                    })
                    .then([&](int v) {  // value in, future out
                        order.push_back("future");
                        return inner.get_future().then(
                            [v](std::string s) { return s + std::to_string(v); });
                    })
                    .then([&](std::string&& s) {  // value in, nothing out
                        order.push_back("void:" + s);
                    })
                    .then([&] {  // void in, value out
                        order.push_back("from void");
                        return 4.5;
                    })
                    .then([&](Try<double>&& t) {  // Try in, value out
                        order.push_back("try");
                        return t.value() * 2;
                    });

    source.set_value(1);
    // The second step has run but its inner future is still open, so the three steps after it wait
    // for `inner`, not for `source`.
    EXPECT_EQ(order, (std::vector<std::string>{"value", "future"}));
    EXPECT_FALSE(last.isReady());
    inner.set_value("n");
    EXPECT_EQ(order, (std::vector<std::string>{"value", "future", "void:n2", "from void", "try"}));
    EXPECT_DOUBLE_EQ(last.get(), 9.0);
}

TEST(Then, FailuresPassThroughEveryShape) {
    const auto expectCode = [](future<int>& f, tolm::TOLMError code) {
        try {
            f.get();
            ADD_FAILURE() << "no throw";
        } catch (const tolm::Exception& e) {
            EXPECT_EQ(e.getError(), code);
        }
    };
    int valueCalls = 0;

    // A failing source skips the value shapes; the Try shape sees the failure.
    promise<int> source;
    bool trySawFailure = false;
    auto last = source.get_future()
                    .then([&](int v) {
                        ++valueCalls;
                        return v;
                    })
                    .then([&](int v) {
                        ++valueCalls;
                        return future<int>(v);
                    })
                    .then([&](Try<int>&& t) {
                        // The Try shape is called even on failure. Rethrowing hands the failure on
                        // to `last`; returning 0 instead would turn it into a success.
                        trySawFailure = t.hasException();
                        t.throwIfFailure();
                        return 0;
                    });
    source.set_exception(std::make_exception_ptr(tolm::Exception(tolm::TOLMError::NotImplemented)));
    EXPECT_EQ(valueCalls, 0);
    EXPECT_TRUE(trySawFailure);
    expectCode(last, tolm::TOLMError::NotImplemented);

    // What each shape throws becomes the next future's result.
    const auto fail = [] { throw tolm::Exception(tolm::TOLMError::InvalidImage); };
    auto valueShape = future<int>(1).then([&](int) -> int {
        fail();
        return 0;
    });
    auto futureShape = future<int>(1).then([&](int) -> future<int> {
        fail();
        return {};
    });
    auto tryShape = future<int>(1).then([&](Try<int>&&) -> int {
        fail();
        return 0;
    });
    auto voidShape = orix::make_future().then([&]() -> int {
        fail();
        return 0;
    });
    // An initializer list holds const copies, so pointers are used to reach the futures
    // themselves, on which get() is called.
    for (future<int>* f : {&valueShape, &futureShape, &tryShape, &voidShape})
        expectCode(*f, tolm::TOLMError::InvalidImage);

    // A future-returning continuation that returns no state; an inner future
    // that fails later.
    auto noState = future<int>(1).then([](int) { return future<int>(); });
    EXPECT_EQ(futureErrorOf([&] { noState.get(); }), std::future_errc::no_state);
    promise<int> inner;
    // The outer source is ready, so the continuation runs at once, yet the result stays open until
    // `inner` fails below.
    auto innerFails = future<int>(1).then([&](int) { return inner.get_future(); });
    inner.set_exception(std::make_exception_ptr(tolm::Exception(tolm::TOLMError::ModelNotLoaded)));
    expectCode(innerFails, tolm::TOLMError::ModelNotLoaded);
}

TEST(Then, ChainOwnsItselfAfterTheLastFutureIsDropped) {
    promise<int> source;
    int seen = 0;
    // Both futures are temporaries that die at the end of this statement, before the source is
    // set. The value still passes through both steps: 5 * 3 = 15.
    source.get_future().then([](int v) { return v * 3; }).then([&](int v) { seen = v; });
    source.set_value(5);
    EXPECT_EQ(seen, 15);

    // A continuation that can never run releases what it captured, and the
    // future of its step is broken.
    auto captured = std::make_shared<int>(0);
    future<int> next;
    {
        promise<int> neverSet;
        auto f = neverSet.get_future();
        next = f.then([captured](int v) { return v; });
        // One reference is the local, the other the copy inside the waiting continuation.
        EXPECT_EQ(captured.use_count(), 2);
    }
    // `next` is still alive here, so it must not keep the continuation or its captures alive.
    EXPECT_EQ(captured.use_count(), 1);
    EXPECT_EQ(futureErrorOf([&] { next.get(); }), std::future_errc::broken_promise);
}

TEST(Then, MoveOnlyValuesAndCallables) {
    promise<std::unique_ptr<int>> p;
    auto owned = std::make_unique<int>(100);
    // The captured pointer makes the lambda itself move-only, so `then` must store callables
    // without copying them. The result is 1 + 100.
    auto f = p.get_future().then(
        [add = std::move(owned)](std::unique_ptr<int>&& v) { return *v + *add; });
    p.set_value(std::make_unique<int>(1));
    EXPECT_EQ(f.get(), 101);
}

}  // namespace
