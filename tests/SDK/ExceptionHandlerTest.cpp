/*
 * Throws several kinds of exception and compares the one message logged by the handler macro with
 * the full expected text.
 */
#include <gtest/gtest.h>
#include <tolm/Result.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "SDK/ExceptionHandler.h"
#include "support/LogCapture.h"

namespace {

TEST(ExceptionHandler, LogsStandardExceptionsWithTheirTextAndAnythingElseWithout) {
    struct Case {
        std::function<void()> thrower;
        const char* what;  // null: not a standard exception
    };
    // An empty text still counts as a standard exception and keeps its "What" part.
    // tolm::Exception is reported as unknown, just like a thrown int.
    const Case cases[] = {
        {[] { throw std::runtime_error("bad thing"); }, "bad thing"},
        {[] { throw std::logic_error(""); }, ""},
        {[] { throw tolm::Exception(tolm::TOLMError::InvalidInput); }, nullptr},
        {[] { throw 42; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what ? c.what : "(other)");
        korvane_test::LogCapture capture;
        // Filled from __LINE__ on the same source line as the macro, because the message contains
        // the macro's line number. Splitting that line would make the two numbers differ.
        int line = 0;
        // clang-format off
        try { c.thrower(); } catch (...) { line = __LINE__; TOLM_HANDLE_CAUGHT_EXCEPTION(); }
        // clang-format on
        const std::string where = std::string("\nFile: \"") + __FILE__ + "\"\nLine: \"" +
                                  std::to_string(line) + "\"\nFunc: \"" + __PRETTY_FUNCTION__ +
                                  "\"";
        const std::string expected =
            c.what ? "Exception caught! " + where + "\nWhat: \"" + c.what + "\""
                   : "Unknown exception caught! " + where;
        EXPECT_EQ(capture.countAtLevel(1), 1u);
        EXPECT_EQ(capture.messages(), std::vector<std::string>{expected});
    }
}

}  // namespace
