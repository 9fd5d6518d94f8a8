/*
 * Joins several void futures into one that completes after the last input and then holds either a
 * given value or the failure that arrived first. Promises completed by hand, from threads or by
 * destruction drive it.
 */
#include <gtest/gtest.h>
#include <orix/Promise.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Crop/JoinAll.h"

namespace tolm_internal {
namespace {

TEST(JoinAll, WaitsForEveryInputAndKeepsTheFirstFailure) {
    orix::promise<void> first, second, third;
    std::vector<orix::future<void>> inputs;
    inputs.push_back(first.get_future());
    inputs.push_back(second.get_future());
    inputs.push_back(third.get_future());
    auto joined = joinAll(inputs, std::string("value"));

    // Failing the second input before the first shows that "first" means order in time, not
    // position in the list.
    second.set_exception(std::make_exception_ptr(std::runtime_error("second")));
    EXPECT_FALSE(joined.isReady());  // the others still run
    first.set_exception(std::make_exception_ptr(std::runtime_error("first")));
    EXPECT_FALSE(joined.isReady());
    third.set_value();
    ASSERT_TRUE(joined.isReady());
    try {
        joined.get();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "second");
    }
}

TEST(JoinAll, ValueWhenAllSucceed) {
    std::vector<orix::future<void>> none;
    // Without inputs nothing would ever trigger completion, so the value must be delivered at
    // once.
    EXPECT_EQ(joinAll(none, 5).get(), 5);

    std::vector<orix::promise<void>> promises(8);
    std::vector<orix::future<void>> inputs;
    for (auto& p : promises) inputs.push_back(p.get_future());
    inputs.push_back(orix::future<void>(orix::Try<void>()));  // already complete
    auto joined = joinAll(inputs, 7);
    // The inputs complete concurrently, so a lost count would leave get() waiting.
    std::vector<std::thread> threads;
    for (auto& p : promises) threads.emplace_back([&p] { p.set_value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(joined.get(), 7);
}

TEST(JoinAll, ABrokenInputIsAFailure) {
    std::vector<orix::future<void>> inputs;
    {
        // Destroying the promise without a value stores a broken-promise error in its future.
        orix::promise<void> dropped;
        inputs.push_back(dropped.get_future());
    }
    EXPECT_THROW(joinAll(inputs, 1).get(), std::future_error);
}

}  // namespace
}  // namespace tolm_internal
