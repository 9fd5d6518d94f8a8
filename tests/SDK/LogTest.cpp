/*
 * Checks how log lines travel from the tolm::log writers and from the runtime's own logger to one
 * shared print function, and what level and text they carry on arrival. The print function, the
 * severity filter and the runtime's enabled severities are process-wide state, so the fixture
 * saves the last two before a test and puts all three back after it. Most tests install a
 * LogCapture with a filter level, log something, then take the captured lines and compare them.
 * The others swap the print function by hand or watch how the filter changes the runtime's
 * severities.
 */
#include <gtest/gtest.h>
#include <orix/Logging.h>
#include <tolm/Log.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

using korvane_test::LogCapture;
using orix::logging::Severity;

// Ordered by numeric value, Debug as 0 up to Fatal as 4, so an index into this array is also the
// severity number. The tests below rely on that when they compare by position.
constexpr Severity kAllSeverities[] = {Severity::Debug, Severity::Info, Severity::Warning,
                                       Severity::Error, Severity::Fatal};

// Puts the filter, the print functions and the runtime's enabled severities
// back as they were.
class Logging : public ::testing::Test {
protected:
    void SetUp() override {
        filter_ = tolm::log::getSeverityFilter();
        for (int s = 0; s < 5; ++s)
            enabled_[s] = orix::logging::isSeverityEnabled(kAllSeverities[s]);
    }
    void TearDown() override {
        tolm::log::restorePrintFunction();
        tolm::log::setSeverityFilter(filter_);
        // This has to come after the filter is restored: setSeverityFilter itself switches runtime
        // severities on and turns Fatal off, which would overwrite the flags put back here.
        for (int s = 0; s < 5; ++s) orix::logging::enableSeverity(kAllSeverities[s], enabled_[s]);
    }
    static std::vector<bool> enabledSeverities() {
        std::vector<bool> out;
        for (Severity s : kAllSeverities) out.push_back(orix::logging::isSeverityEnabled(s));
        return out;
    }

    int filter_ = 3;
    bool enabled_[5] = {};
};

TEST_F(Logging, LineIsTimestampTagAndMessageWithClampedLevel) {
    struct Case {
        int level;
        int printedLevel;
        const char* tag;
    };
    // Levels outside 0 to 4 are clamped for printing: 7 arrives as 4 and -3 as 0. Four of the tags
    // are padded to seven characters, while "[All]" stays at five.
    const Case cases[] = {
        {1, 1, "[Error]"}, {2, 2, "[Warn] "}, {3, 3, "[Info] "}, {4, 4, "[Debug]"},
        {0, 0, "[All]"},   {7, 4, "[Debug]"}, {-3, 0, "[All]"},
    };
    // A filter of 7 lets the level 7 case through, since only levels above the filter are dropped.
    LogCapture capture(7);
    const std::regex stamp(R"(^\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\] $)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        tolm::log::write(c.level, "[Probe] %s %d", "value", 42);
        // take also empties the capture, so each round sees just its own line.
        const auto lines = capture.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.printedLevel);
        const std::string& line = lines[0].text;
        // The stamp is 21 characters plus a space, so the tag starts at offset 22. Without this
        // check, substr(22) would throw on a shorter line.
        ASSERT_GT(line.size(), 22u);
        EXPECT_TRUE(std::regex_match(line.substr(0, 22), stamp)) << line;
        EXPECT_EQ(line.substr(22), std::string(c.tag) + " [Probe] value 42\n");
    }
    // The named writers use levels 1 to 4.
    tolm::log::error("e");
    tolm::log::warn("w");
    tolm::log::info("i");
    tolm::log::debug("d");
    std::vector<int> levels;
    for (const auto& line : capture.take()) levels.push_back(line.level);
    EXPECT_EQ(levels, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(Logging, FilterDropsLevelsAboveIt) {
    LogCapture capture(3);
    EXPECT_EQ(tolm::log::getSeverityFilter(), 3);
    tolm::log::debug("hidden");
    tolm::log::info("shown");
    tolm::log::write(7, "hidden too");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"shown"});
    tolm::log::setSeverityFilter(1);
    tolm::log::warn("hidden");
    tolm::log::error("shown");
    // The earlier "shown" is absent because the first messages call already drained the capture.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"shown"});
}

TEST_F(Logging, LongMessageIsCutTo991Characters) {
    LogCapture capture(4);
    const std::string message(2000, 'm');
    tolm::log::info("%s", message.c_str());
    const auto lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0].text;
    // Stamp, space, padded tag, space, message and newline: 1022 characters in all. The message
    // therefore starts at 21 + 1 + 7 + 1 = 30, and the newline survives the cut.
    ASSERT_EQ(line.size(), 21u + 1 + 7 + 1 + 991 + 1);
    EXPECT_EQ(line.substr(30, 991), message.substr(0, 991));
    EXPECT_EQ(line.back(), '\n');
}

void silent(int, const char*) {}
void throwingStd(int, const char*) { throw std::runtime_error("boom"); }
void throwingOther(int, const char*) { throw 42; }

TEST_F(Logging, PrintFunctionSwapNullAndRestore) {
    EXPECT_EQ(tolm::log::getPrintFunction(), tolm::log::getDefaultPrintFunction());
    tolm::log::setPrintFunction(&silent);
    EXPECT_EQ(tolm::log::getPrintFunction(), &silent);

    tolm::log::setPrintFunction(nullptr);
    EXPECT_EQ(tolm::log::getPrintFunction(), nullptr);
    // With no print function set, a line from either logger has nowhere to go, and both calls must
    // simply return.
    tolm::log::error("dropped");
    orix::logging::log(Severity::Error, "nurlo", "dropped");

    tolm::log::restorePrintFunction();
    EXPECT_EQ(tolm::log::getPrintFunction(), tolm::log::getDefaultPrintFunction());

    // The default prints information and above to standard output, errors and
    // warnings to standard error.
    tolm::log::setSeverityFilter(3);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    tolm::log::info("[Probe] to stdout");
    tolm::log::warn("[Probe] to stderr");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Two spaces follow "[Info]": one pads the tag to seven characters, the other separates it
    // from the message.
    EXPECT_NE(out.find("[Info]  [Probe] to stdout\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("to stderr"), std::string::npos) << out;
    EXPECT_NE(err.find("[Warn]  [Probe] to stderr\n"), std::string::npos) << err;
}

TEST_F(Logging, ExceptionsOfThePrintFunctionAreReportedAndSwallowed) {
    orix::logging::enableSeverity(Severity::Error, true);
    struct Case {
        tolm::log::PrintFunction function;
        const char* report;
    };
    const Case cases[] = {
        {&throwingStd, "Exception caught in print function: boom"},
        {&throwingOther, "Unknown exception caught in print function"},
    };
    for (const Case& c : cases) {
        tolm::log::setPrintFunction(c.function);
        ::testing::internal::CaptureStderr();
        tolm::log::error("x");
        orix::logging::log(Severity::Error, "nurlo", "x");
        // The report appears twice in a row, once for the tolm::log call and once for the
        // runtime's, with no newline between them. An exception that escaped either call would
        // fail the test before this point.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(c.report) + c.report);
    }
}

TEST_F(Logging, RuntimeMessagesReachThePrintFunctionAsLevelFourMinusSeverity) {
    LogCapture capture(4);  // the filter turns runtime severity 4 off: turn all on after it
    for (Severity s : kAllSeverities) orix::logging::enableSeverity(s, true);
    for (Severity s : kAllSeverities)
        orix::logging::log(s, "nurlo", "runtime %d", static_cast<int>(s));
    const auto lines = capture.take();
    ASSERT_EQ(lines.size(), 5u);
    for (int s = 0; s < 5; ++s) {
        // Runtime severities rise with importance while tolm levels fall, so Debug (0) arrives as
        // 4, Error (3) as 1 and Fatal (4) as 0.
        EXPECT_EQ(lines[s].level, 4 - s);
        // The runtime's text unchanged: no timestamp, no tag, no filter test.
        EXPECT_EQ(lines[s].text, "runtime " + std::to_string(s));
    }

    // After a restore the runtime prints on its own again.
    tolm::log::restorePrintFunction();
    orix::logging::log(Severity::Error, "nurlo", "not ours");
    // The capture object still exists, but its function is no longer installed, so it receives
    // nothing.
    EXPECT_TRUE(capture.take().empty());
}

TEST_F(Logging, FilterEnablesRuntimeSeveritiesAndNeverDisablesThem) {
    for (Severity s : kAllSeverities) orix::logging::enableSeverity(s, false);
    struct Step {
        int filter;
        std::vector<bool> enabled;  // runtime severities 0..4 afterwards
    };
    // A filter f turns on the runtime severities from 4 - f up to 3: filter 2 enables 2 and 3,
    // filter 4 enables 0 to 3. The steps build on each other, so their order matters; after filter
    // 4 the low severities stay on even when the filter drops to 0.
    const Step steps[] = {
        {2, {false, false, true, true, false}},
        {1, {false, false, true, true, false}},  // lower filter: nothing disabled
        {4, {true, true, true, true, false}},
        {7, {true, true, true, true, false}},
        {0, {true, true, true, true, false}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.filter);
        tolm::log::setSeverityFilter(step.filter);
        EXPECT_EQ(tolm::log::getSeverityFilter(), step.filter);
        EXPECT_EQ(enabledSeverities(), step.enabled);
    }
    for (Severity s : kAllSeverities) orix::logging::enableSeverity(s, false);
    orix::logging::enableSeverity(Severity::Fatal, true);
    tolm::log::setSeverityFilter(3);  // always turns the runtime's severity 4 off
    EXPECT_EQ(enabledSeverities(), (std::vector<bool>{false, true, true, true, false}));
    // A negative filter enables nothing new and leaves the severities already on untouched.
    tolm::log::setSeverityFilter(-1);
    EXPECT_EQ(enabledSeverities(), (std::vector<bool>{false, true, true, true, false}));
}

}  // namespace
