/*
 * Checks two test helpers by scope: each is used in an inner block, and its effect must be gone
 * after the block.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

TEST(TestSupport, LogCaptureSeesLinesAndRestoresDefault) {
    {
        korvane_test::LogCapture capture;
        tolm::log::warn("[Probe] %d", 7);
        EXPECT_EQ(capture.count("[Probe] 7"), 1u);
        EXPECT_EQ(capture.countAtLevel(2), 1u);
    }
    EXPECT_EQ(tolm::log::getPrintFunction(), tolm::log::getDefaultPrintFunction());
}

TEST(TestSupport, TempDirIsRemoved) {
    std::string path;
    {
        korvane_test::TempDir dir;
        path = dir.write("a.txt", "x");
        // Without this check the last one would also pass if no file had been written.
        EXPECT_TRUE(std::ifstream(path).good());
    }
    EXPECT_FALSE(std::ifstream(path).good());
}

}  // namespace
