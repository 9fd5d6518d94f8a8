#pragma once

#include <gtest/gtest.h>
#include <nurlo/Runtime.h>

namespace korvane_test {

// Checks that a run used the runtime's default launch options {0, -1, -1, 0,
// true}, whatever the estimator was created with.
inline void expectDefaultLaunchOptions(const nurlo::runtime::LaunchOptions& options) {
    EXPECT_EQ(options.batchDivisionSize, 0);
    EXPECT_EQ(options.deviceId, -1);
    EXPECT_EQ(options.npuDeviceId, -1);
    EXPECT_EQ(options.reserved, 0);
    EXPECT_TRUE(options.concurrentLaunchOnCpu);
}

}  // namespace korvane_test
