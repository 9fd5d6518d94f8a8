/*
 * Checks that settings survive the trip between memory and an XML file, and that bad input is
 * refused without harm. Most tests write XML into a temporary directory, load it through the
 * provider interface, then compare values, descriptions, error codes and captured log lines. Saved
 * output is compared byte for byte, so a change of order, spacing, escaping or number format shows
 * up here. The default path links the calls: a successful load sets it, a failed load or a clear
 * leaves it alone, and a save given null writes to it. The two number parsers are also tested
 * directly, without a file.
 */
#include <gtest/gtest.h>
#include <tolm/ISettingsProvider.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Settings/Config.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm_internal::Config;
using Error = Config::Error;
using Value = Config::Value;
using Desc = Config::Desc;
using Type = Value::Type;

// Binary mode keeps line endings as they are on disk, which the byte comparisons depend on. A file
// that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class ConfigFile : public ::testing::Test {
protected:
    // Gives a name inside the directory without writing anything, which suits save targets and
    // files that must not exist; file() below writes the content as well.
    std::string path(const char* name) const { return dir_.file(name); }
    std::string file(const char* name, const std::string& content) const {
        return dir_.write(name, content);
    }
    // Returns the interface pointer rather than the concrete class, so the tests using it go
    // through the public calls.
    static tolm::ISettingsProviderPtr makeConfig() {
        return Config::create();
    }

    korvane_test::TempDir dir_;
};

// The exact text expected from a save. Floats carry six significant digits, and in attribute
// values '<', '&' and the double quote are escaped while '>' stays as it is. The entry that has a
// description but no value is written without a type.
constexpr const char* kSavedFormat =
    "<?xml version=\"1.0\"?>\n"
    "<settings>\n"
    "\t<section name=\"a\">\n"
    "\t\t<param name=\"empty\" desc=\"no value\" />\n"
    "\t\t<param name=\"y\" type=\"Value::Int1\" x=\"-2147483648\" desc=\"\" />\n"
    "\t</section>\n"
    "\t<section name=\"b\">\n"
    "\t\t<param name=\"f1\" type=\"Value::Float1\" x=\"0.123457\" desc=\"six digits\" />\n"
    "\t\t<param name=\"f2\" type=\"Value::Float2\" x=\"0.66\" y=\"1.23457e+06\" desc=\"\" />\n"
    "\t\t<param name=\"f3\" type=\"Value::Float3\" x=\"1\" y=\"-2.5\" z=\"1e-07\" desc=\"\" />\n"
    "\t\t<param name=\"f4\" type=\"Value::Float4\" x=\"1\" y=\"2\" z=\"3\" w=\"4\" desc=\"\" />\n"
    "\t\t<param name=\"i2\" type=\"Value::Int2\" x=\"1\" y=\"2\" desc=\"\" />\n"
    "\t\t<param name=\"i3\" type=\"Value::Int3\" x=\"1\" y=\"2\" z=\"3\" desc=\"\" />\n"
    "\t\t<param name=\"i4\" type=\"Value::Int4\" x=\"10\" y=\"20\" z=\"30\" w=\"40\" desc=\"\" />\n"
    "\t\t<param name=\"s\" type=\"Value::String\" text=\"a &lt;b> &amp; &quot;c&quot;\" "
    "desc=\"&lt;>\" />\n"
    "\t\t<param name=\"x\" type=\"Value::Int1\" x=\"7\" desc=\"\" />\n"
    "\t</section>\n"
    "</settings>\n";

TEST_F(ConfigFile, SavesInKeyOrderInTheExactFormatAndLoadsBack) {
    auto config = makeConfig();
    // Added out of order: the file is ordered by section, then parameter.
    config->setValue("b", "x", Value(7));
    // INT_MIN is the edge case for reading back: its digits without the sign, 2147483648, do not
    // fit in an int.
    config->setValue("a", "y", Value(INT_MIN));
    config->setDesc("a", "empty", Desc("no value"));
    // Has more digits than the format keeps: 0.123456789 is saved as 0.123457, just as 1234567
    // below becomes 1.23457e+06.
    config->setEntry("b", "f1", Desc("six digits"), Value(0.123456789f));
    config->setValue("b", "f2", Value(0.66f, 1234567.f));
    config->setValue("b", "f3", Value(1.f, -2.5f, 1e-7f));
    config->setValue("b", "f4", Value(1.f, 2.f, 3.f, 4.f));
    config->setValue("b", "i2", Value(1, 2));
    config->setValue("b", "i3", Value(1, 2, 3));
    // A rectangle is stored as a four-integer value, its members going to x, y, z and w in order.
    config->setValue("b", "i4", Value(tolm::Rect{10, 20, 30, 40}));
    config->setEntry("b", "s", Desc("<>"), Value("a <b> & \"c\""));

    const std::string target = path("saved.conf");
    ASSERT_TRUE(config->save(target.c_str()));
    EXPECT_EQ(readFile(target), kSavedFormat);

    auto loaded = makeConfig();
    ASSERT_EQ(loaded->load(target.c_str()), Error::Ok);
    EXPECT_STREQ(loaded->getDefaultPath(), target.c_str());
    EXPECT_EQ(loaded->getValue("b", "x").asInt(0), 7);
    EXPECT_EQ(loaded->getValue("a", "y").asInt(0), INT_MIN);
    // Compared with the rounded number, since the digits beyond the sixth were lost in the save.
    EXPECT_FLOAT_EQ(loaded->getValue("b", "f1").asFloat(0.f), 0.123457f);
    EXPECT_STREQ(loaded->getDesc("b", "f1").getDesc(), "six digits");
    EXPECT_EQ(loaded->getValue("b", "i4").asRect({}), (tolm::Rect{10, 20, 30, 40}));
    EXPECT_STREQ(loaded->getValue("b", "s").asString(""), "a <b> & \"c\"");
    EXPECT_STREQ(loaded->getDesc("b", "s").getDesc(), "<>");
    // A param without a type is dropped on loading.
    EXPECT_TRUE(loaded->getValue("a", "empty").is(Type::Null));
    EXPECT_STREQ(loaded->getDesc("a", "empty").getDesc(), "");

    // Saving without a path writes back to the file last loaded.
    loaded->setValue("b", "x", Value(8));
    ASSERT_TRUE(loaded->save(nullptr));
    // A fresh provider has to take the 8 from disk; asking the one that was just changed would
    // prove nothing about the file.
    auto reread = Config::create(target.c_str());
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->getValue("b", "x").asInt(0), 8);
}

TEST_F(ConfigFile, SampleSettingsFilesSaveBackByteForByte) {
    for (const char* name : {"korvane.conf", "runtime.conf"}) {
        SCOPED_TRACE(name);
        // These sample files must stay in the exact form that save produces. Reordering entries,
        // changing whitespace or adding float digits by hand would fail this test even if the
        // settings still load.
        const std::string source = std::string(KORVANE_SOURCE_DIR) + "/data/" + name;
        auto config = makeConfig();
        ASSERT_EQ(config->load(source.c_str()), Error::Ok);
        // The copy needs its own path: after the load, a save without one would overwrite the
        // sample file itself.
        const std::string copy = path(name);
        ASSERT_TRUE(config->save(copy.c_str()));
        EXPECT_EQ(readFile(copy), readFile(source));
    }
}

TEST_F(ConfigFile, ReadsParamsByTheFormatRules) {
    const std::string source =
        file("rules.conf",
             "<?xml version=\"1.0\"?>\n"
             "<settings>\n"
             " <section name=\"S\">\n"
             "  <param name=\"onlyX\" type=\"Value::Int2\" x=\"1\" />\n"
             "  <param name=\"badType\" type=\"Value::Bool\" x=\"1\" />\n"
             "  <param name=\"lowerCase\" type=\"value::int1\" x=\"1\" />\n"
             "  <param type=\"Value::Int1\" x=\"1\" />\n"
             "  <param name=\"noType\" x=\"1\" />\n"
             "  <param name=\"noText\" type=\"Value::String\" />\n"
             "  <param name=\"floatLetters\" type=\"Value::Float1\" x=\"abc\" />\n"
             "  <param name=\"intLetters\" type=\"Value::Int1\" x=\"abc\" />\n"
             "  <param name=\"hex\" type=\"Value::Int1\" x=\"0x10\" extra=\"ignored\" />\n"
             "  <param name=\"dup\" type=\"Value::Int1\" x=\"1\" desc=\"first\" />\n"
             "  <other name=\"ignored\" type=\"Value::Int1\" x=\"1\" />\n"
             " </section>\n"
             " <section>\n"
             "  <param name=\"inUnnamed\" type=\"Value::Int1\" x=\"1\" />\n"
             " </section>\n"
             " <section name=\"S\">\n"
             "  <param name=\"dup\" type=\"Value::Int1\" x=\"2\" />\n"
             "  <param name=\"merged\" type=\"Value::Float2\" x=\"0.5\" y=\"-1e40\" desc=\"m\" />\n"
             " </section>\n"
             "</settings>\n");
    auto config = makeConfig();
    // Faulty params do not fail the load. They are skipped one by one and the rest of the file
    // still counts.
    ASSERT_EQ(config->load(source.c_str()), Error::Ok);

    // Reasons in order: Int2 without its y, an unknown type, a type in the wrong case, no name, no
    // type, a string without text, and an element that is not a param.
    for (const char* dropped : {"onlyX", "badType", "lowerCase", "", "noType", "noText", "ignored"})
        EXPECT_TRUE(config->getValue("S", dropped).is(Type::Null)) << dropped;
    // A section without a name is skipped, not filed under the empty name.
    EXPECT_TRUE(config->getValue("", "inUnnamed").is(Type::Null));

    // Unlike the dropped params, unreadable numbers are stored. The result is the parser's
    // fallback, FLT_MAX or INT_MAX, and not the 0 passed here as default.
    EXPECT_EQ(config->getValue("S", "floatLetters").asFloat(0.f), FLT_MAX);
    EXPECT_EQ(config->getValue("S", "intLetters").asInt(0), INT_MAX);
    EXPECT_EQ(config->getValue("S", "hex").asInt(0), 16);
    // Two sections of one name merge; a later duplicate param wins, description included.
    EXPECT_EQ(config->getValue("S", "dup").asInt(0), 2);
    // The later duplicate has no description, so the earlier "first" is replaced by an empty one
    // instead of being kept.
    EXPECT_STREQ(config->getDesc("S", "dup").getDesc(), "");
    const auto merged = config->getValue("S", "merged").asPoint2f({});
    EXPECT_EQ(merged.x, 0.5f);
    // -1e40 is beyond the float range and becomes minus infinity, while the readable x next to it
    // is unaffected.
    EXPECT_TRUE(std::isinf(merged.y) && merged.y < 0);
    EXPECT_STREQ(config->getDesc("S", "merged").getDesc(), "m");
}

TEST(SettingsNumbers, IntegersAndFloatsFollowTheFileRules) {
    struct IntCase {
        const char* text;
        int value;
    };
    // Parsing stops at the first character that does not fit, so "12abc" gives 12 and "0xg" gives
    // the 0 before the x. Out-of-range numbers stick to the nearest limit instead of wrapping.
    // Text without a leading number gives INT_MAX, the same result as overflow, and a plus sign
    // counts as such text.
    const IntCase ints[] = {
        {"42", 42},
        {"  \t-17", -17},
        {"0x10", 16},
        {"0XfF", 255},
        {"-0x10", -16},
        {"12abc", 12},
        {"0xg", 0},
        {"2147483648", INT_MAX},
        {"99999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"0x1FFFFFFFF", INT_MAX},
        {"abc", INT_MAX},
        {"", INT_MAX},
        {"-", INT_MAX},
        {"+5", INT_MAX},
    };
    for (const IntCase& c : ints)
        EXPECT_EQ(tolm_internal::parseSettingsInt(c.text), c.value) << c.text;

    struct FloatCase {
        const char* text;
        float value;
    };
    const float inf = INFINITY;
    // Floats differ from integers in two ways: a leading plus is accepted, and overflow gives
    // infinity, which keeps it distinct from the FLT_MAX returned for text that is no number.
    const FloatCase floats[] = {
        {"0.5", 0.5f},
        {" -2.25", -2.25f},
        {"1e3x", 1000.f},
        {"0x1p3", 8.f},
        {"1e39", inf},
        {"-1e39", -inf},
        {"abc", FLT_MAX},
        {"", FLT_MAX},
        {"+1.5", 1.5f},
        // Rounded to the nearest float: just above the largest float is still
        // finite; from the midpoint to 2^128 on it is infinite.
        {"3.4028235e38", FLT_MAX},
        {"-3.4028235e38", -FLT_MAX},
        {"3.40282357e38", inf},
        {"0x1.ffffffp127", inf},
        {"0x1.fffffefp127", FLT_MAX},
    };
    for (const FloatCase& c : floats)
        EXPECT_EQ(tolm_internal::parseSettingsFloat(c.text), c.value) << c.text;
    // Kept out of the table because NaN is unequal even to itself, so EXPECT_EQ could not match
    // it.
    EXPECT_TRUE(std::isnan(tolm_internal::parseSettingsFloat("nan")));
}

TEST_F(ConfigFile, MalformedFilesMapToTheirCodesAndLogTheParseError) {
    struct Case {
        const char* content;
        Error code;
    };
    // The third case is well-formed XML with the wrong root, so it is told apart from the syntax
    // errors. Its section S must not be loaded either.
    const Case cases[] = {
        {"", Error::NoDocumentElement},
        {"<!-- only a comment -->", Error::NoDocumentElement},
        {"<other><section name=\"S\"/></other>", Error::NoSettingsRoot},
        {"<settings><!x></settings>", Error::UnrecognizedTag},
        {"<? ?><settings/>", Error::BadProcessingInstruction},
        {"<settings><!-- open</settings>", Error::BadComment},
        {"<settings><![CDATA[ open</settings>", Error::BadCdata},
        {"<!DOCTYPE x <settings/>", Error::BadDoctype},
        {"<settings", Error::BadStartElement},
        {"<settings a=1/>", Error::BadAttribute},
        {"<settings></settings", Error::BadEndElement},
        {"<settings></other>", Error::EndElementMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string source = file("bad.conf", c.content);
        auto config = makeConfig();
        // Created anew for each case, so the message count below covers a single load.
        korvane_test::LogCapture log;
        EXPECT_EQ(config->load(source.c_str()), c.code);
        EXPECT_TRUE(config->isEmpty());
        const auto messages = log.messages();
        // A wrong root is reported through the code alone; the log lines belong to files that fail
        // to parse.
        if (c.code == Error::NoSettingsRoot) {
            EXPECT_TRUE(messages.empty());
        } else {
            // Has to be an ASSERT, as the lines below index into the list and would run past its
            // end if messages were lacking.
            ASSERT_EQ(messages.size(), 3u);
            EXPECT_EQ(messages[0], "[Config] XML file '" + source + "' parsed with errors!");
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix. The wording after it is left open.
            EXPECT_EQ(messages[1].rfind("[Config] Error description: ", 0), 0u) << messages[1];
            EXPECT_EQ(messages[1].back(), ' ');
            EXPECT_EQ(messages[2].rfind("[Config] Error offset: ", 0), 0u) << messages[2];
        }
    }
}

TEST_F(ConfigFile, FailedLoadLeavesProviderAndFileUnchanged) {
    const std::string good = file(
        "good.conf",
        "<settings><section name=\"S\">"
        "<param name=\"p\" type=\"Value::Int1\" x=\"5\" desc=\"kept\" /></section></settings>");
    auto config = makeConfig();
    ASSERT_EQ(config->load(good.c_str()), Error::Ok);

    // Breaks off inside section S, after its start tag has been read. A loader that changed the
    // provider while still parsing could lose or alter the good S here.
    const std::string malformed = "<settings><section name=\"S\"><param name=\"q\" type=";
    const std::string bad = file("bad.conf", malformed);
    const std::string noRoot = file("noroot.conf", "<other/>");
    const std::string missing = path("missing.conf");
    {
        korvane_test::LogCapture log;
        EXPECT_EQ(config->load(bad.c_str()), Error::BadAttribute);
        EXPECT_EQ(config->load(noRoot.c_str()), Error::NoSettingsRoot);
        EXPECT_EQ(config->load(missing.c_str()), Error::FileNotFound);
        EXPECT_EQ(config->load(nullptr), Error::FileNotFound);
        const auto messages = log.messages();
        ASSERT_GE(messages.size(), 2u);
        // Counted from the end because the malformed file logs lines of its own first. The null
        // load comes last and adds one line after this one.
        EXPECT_EQ(messages[messages.size() - 2], "[Config] Could not open file '" + missing + "'!");
    }
    EXPECT_EQ(config->getValue("S", "p").asInt(0), 5);
    EXPECT_STREQ(config->getDesc("S", "p").getDesc(), "kept");
    EXPECT_STREQ(config->getDefaultPath(), good.c_str());

    // A save without a path still goes to the file that loaded.
    ASSERT_TRUE(config->save(nullptr));
    // Had the failed load moved the default path, the save would have overwritten this file.
    EXPECT_EQ(readFile(bad), malformed);
    auto reread = Config::create(good.c_str());
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->getValue("S", "p").asInt(0), 5);
}

TEST_F(ConfigFile, ClearKeepsTheDefaultPath) {
    const std::string good =
        file("good.conf",
             "<settings><section name=\"S\"><param name=\"p\" type=\"Value::Int1\" x=\"5\" />"
             "</section></settings>");
    auto config = makeConfig();
    ASSERT_EQ(config->load(good.c_str()), Error::Ok);
    // Clearing and then saving empties the file on disk too, since the path is kept: the result is
    // a bare settings element.
    config->clear();
    EXPECT_TRUE(config->isEmpty());
    EXPECT_STREQ(config->getDefaultPath(), good.c_str());
    ASSERT_TRUE(config->save(nullptr));
    EXPECT_EQ(readFile(good), "<?xml version=\"1.0\"?>\n<settings />\n");
}

TEST_F(ConfigFile, SaveReportsFilesThatCannotBeOpenedOrWritten) {
    auto config = makeConfig();
    config->setValue("S", "p", Value(1));
    korvane_test::LogCapture log;
    // The parent directories do not exist, so opening the file for writing fails.
    const std::string unopenable = path("no/such/dir.conf");
    EXPECT_FALSE(config->save(unopenable.c_str()));
    EXPECT_FALSE(config->save(nullptr));  // no default path yet
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "[Config] Could not open file '" + unopenable + "'!");
    EXPECT_EQ(messages[1], "[Config] Could not open file ''!");

    // The device that is always full accepts the open and fails the write.
    if (::access("/dev/full", W_OK) == 0) {
        // A small file may sit in a buffer until flush or close, so a successful open does not
        // prove that anything was written. The log tells this failure from a failed open.
        EXPECT_FALSE(config->save("/dev/full"));
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"[Config] Could not write file '/dev/full'!"});
    }
}

TEST_F(ConfigFile, CreateFunctionsGiveAProviderOnlyForLoadableFiles) {
    const std::string good =
        file("good.conf",
             "<settings><section name=\"S\"><param name=\"p\" type=\"Value::String\" text=\"v\" />"
             "</section></settings>");
    const std::string bad = file("bad.conf", "<settings>");
    korvane_test::LogCapture log;

    // The public function returns an error code together with the pointer, whereas Config::create
    // signals failure by a null pointer alone.
    auto created = tolm::createSettingsProvider(good.c_str());
    ASSERT_EQ(created, tolm::TOLMError::Ok);
    ASSERT_TRUE(created.value);
    // The result holds the sole reference, so the provider goes away with it unless the caller
    // takes another.
    EXPECT_EQ(created.value->getRefCount(), 1);
    EXPECT_STREQ(created.value->getValue("S", "p").asString(""), "v");

    // The cast gives the list one element type; a bare nullptr beside const char pointers would
    // not let the compiler deduce it.
    for (const char* p : {static_cast<const char*>(nullptr), bad.c_str(), "/no/such/file.conf"}) {
        auto failed = tolm::createSettingsProvider(p);
        // The detailed load error is not passed on: a null path, an unclosed root and a missing
        // file all come back as InvalidConfig.
        EXPECT_EQ(failed, tolm::TOLMError::InvalidConfig);
        EXPECT_FALSE(failed.value);
        EXPECT_EQ(Config::create(p), nullptr);
    }

    tolm::Ref<Config> made = Config::create(good.c_str());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getRefCount(), 1);
}

}  // namespace
