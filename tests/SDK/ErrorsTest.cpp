/*
 * Checks the text tolm::Exception gives for an error code, and how ResultValue pairs a code with a
 * value.
 */
#include <gtest/gtest.h>
#include <tolm/Result.h>

#include <cstring>

namespace {

using tolm::TOLMError;

struct ErrorTextCase {
    uint32_t code;
    const char* text;
};

TEST(TOLMErrorText, MatchesTableIncludingIrregularPunctuationAndOutOfRange) {
    // Texts are compared character by character, so punctuation and spelling have to stay as
    // listed. Code 41 is the first above the defined range and 4294967295 the largest 32-bit
    // value; both must get the fallback text.
    const ErrorTextCase cases[] = {
        {0, "Ok"},
        {1, "Internal error"},
        {10, "Invalid transformation."},
        {12, "Invalid descriptor batch."},
        {13, "Invalid settings provider.."},
        {25, "Invalid Batch"},
        {28, "Cant aggregate descriptors - all images'a GSs are less the threashold"},
        {34, "Invalid config"},
        {39, "Failed validation."},
        {40, "Not implemented."},
        {41, "Unknown error"},
        {4294967295u, "Unknown error"},
    };
    for (const auto& c : cases) {
        tolm::Exception e(static_cast<TOLMError>(c.code));
        EXPECT_STREQ(e.what(), c.text) << "code " << c.code;
        EXPECT_EQ(static_cast<uint32_t>(e.getError()), c.code);
    }
}

TEST(TOLMErrorText, EveryDefinedCodeHasItsOwnText) {
    for (uint32_t code = 0; code <= 40; ++code) {
        // The codes skipped here are 19 and 35 to 38. Of the 41 values from 0 to 40, 36 are
        // checked.
        if (code == 19 || (code >= 35 && code <= 38)) continue;
        const char* text = tolm::Exception(static_cast<TOLMError>(code)).what();
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, "Unknown error") << code;
        EXPECT_GT(std::strlen(text), 1u) << code;
    }
}

TEST(ResultValue, FailureKeepsDefaultValue) {
    tolm::ResultValue<TOLMError, int> failed(TOLMError::InvalidInput);
    EXPECT_TRUE(failed.isError());
    // A failure built without a value holds a value-initialized int, which is 0.
    EXPECT_EQ(failed.getValue(), 0);
    tolm::ResultValue<TOLMError, int> ok(TOLMError::Ok, 7);
    EXPECT_TRUE(ok.isOk());
    EXPECT_EQ(ok.getValue(), 7);
    EXPECT_EQ(ok, TOLMError::Ok);
}

}  // namespace
