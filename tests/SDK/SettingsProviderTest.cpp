/*
 * Tests the settings store from the bottom up: first the fixed-size records (key, description,
 * value, entry) by themselves, then a provider that files entries under keys. The record tests
 * cover cut texts, key order, typed reads and who owns a stored text; the provider tests write
 * through one call and read back through another. They get their own store from makeProvider(), so
 * no entries pass between tests. A lookup that finds nothing yields a shared empty entry, so a
 * read needs no existence check first.
 */
#include <gtest/gtest.h>
#include <tolm/ISettingsProvider.h>

#include <cstring>
#include <string>
#include <utility>

#include "Settings/Config.h"

namespace {

using Provider = tolm::ISettingsProvider;
using Key = Provider::Key;
using Value = Provider::Value;
using Desc = Provider::Desc;
using Entry = Provider::Entry;
using Type = Value::Type;

// Returns the concrete Config as an interface pointer, so the tests can call nothing but what
// ISettingsProvider declares. A new store must start without entries: one test expects isEmpty()
// straight after this call.
tolm::ISettingsProviderPtr makeProvider() {
    return tolm_internal::Config::create();
}

TEST(SettingsRecords, HaveTheirFixedSizesOnEveryPlatform) {
    // Two 128-byte texts; one 256-byte text; four payload words and the tag
    // (a text pointer lives in the payload words); a value followed by a
    // description.
    static_assert(sizeof(Key) == 256);
    static_assert(sizeof(Desc) == 256);
    // Four 4-byte words plus a 4-byte tag. On a 64-bit platform a plain pointer member would raise
    // the alignment to 8 and the size to 24, so the text pointer has to be kept as raw words.
    static_assert(sizeof(Value) == 20);
    static_assert(sizeof(Entry) == 276);
    static_assert(sizeof(Value::Type) == 4);
    EXPECT_STREQ(Value("kept in the payload").asString(nullptr), "kept in the payload");
}

// 127 characters and the NUL fill one 128-byte text of the key. Setter and getter cut their
// arguments in the same way, so the 200-character names and their first 127 characters reach the
// same entry. It follows that two names differing only after character 127 share an entry too.
TEST(SettingsKey, LongTextsAreCutTo127AndStillFindTheEntry) {
    const std::string section(200, 's');
    const std::string parameter(200, 'p');
    const Key key(section.c_str(), parameter.c_str());
    EXPECT_EQ(std::string(key.getSection()), section.substr(0, 127));
    EXPECT_EQ(std::string(key.getParameter()), parameter.substr(0, 127));

    auto provider = makeProvider();
    provider->setValue(section.c_str(), parameter.c_str(), Value(7));
    EXPECT_EQ(provider->getValue(section.c_str(), parameter.c_str()).asInt(0), 7);
    EXPECT_EQ(provider->getValue(section.substr(0, 127).c_str(), parameter.substr(0, 127).c_str())
                  .asInt(0),
              7);
}

TEST(SettingsKey, OrdersBySectionThenParameterAsUnsignedBytes) {
    struct Case {
        Key a, b;
        bool less;
    };
    // Two of the pairs also appear reversed, which catches a comparison that answers true both
    // ways, and the equal pair must give false, as a strict order requires. In the unsigned row
    // 0xE9 is 233 against 122 for 'z'; as a signed char it would be -23 and sort first.
    const Case cases[] = {
        {Key("A", "z"), Key("AB", "a"), true},    // a proper prefix sorts first
        {Key("AB", "z"), Key("B", "a"), true},    // section decides before parameter
        {Key("B", "a"), Key("AB", "z"), false},   //
        {Key("S", "a"), Key("S", "b"), true},     // equal sections: parameter decides
        {Key("S", "b"), Key("S", "a"), false},    //
        {Key("S", "p"), Key("S", "p"), false},    // equal keys
        {Key("z", "p"), Key("\xe9", "p"), true},  // bytes compare unsigned
        {Key(), Key("", "a"), true},              // default key is empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a.getSection()) + "/" + c.a.getParameter() + " < " +
                     c.b.getSection() + "/" + c.b.getParameter());
        EXPECT_EQ(c.a < c.b, c.less);
    }
}

// 255 characters plus the NUL make up the 256 bytes of Desc. A null pointer gives the same empty
// text as the default constructor.
TEST(SettingsDesc, LongDescriptionIsCutTo255) {
    const std::string text(300, 'd');
    EXPECT_EQ(std::string(Desc(text.c_str()).getDesc()), text.substr(0, 255));
    EXPECT_STREQ(Desc().getDesc(), "");
    EXPECT_STREQ(Desc(nullptr).getDesc(), "");
}

TEST(SettingsValue, AccessorsReadOnlyTheExactTypeElseDefault) {
    const tolm::Vector2<float> pf{0.25f, 0.75f};
    const tolm::Vector2<int> pi{3, 4};
    const tolm::Rect rect{1, 2, 3, 4};
    // The defaults differ from the stored contents, so a getter that wrongly falls back to its
    // default cannot pass for one that read the payload.
    const tolm::Vector2<float> dpf{-1.f, -1.f};
    const tolm::Vector2<int> dpi{-1, -1};
    const tolm::Rect drect{-1, -1, -1, -1};

    Value i1(5), f1(2.5f), i2(pi), f2(pf), i4(rect), b(true), s("text"), null;
    EXPECT_EQ(i1.asInt(7), 5);
    EXPECT_EQ(f1.asInt(7), 7);
    EXPECT_EQ(b.asInt(7), 1);
    EXPECT_FLOAT_EQ(f1.asFloat(0.5f), 2.5f);
    EXPECT_FLOAT_EQ(Value(1).asFloat(0.5f), 0.5f);  // no int-to-float conversion
    EXPECT_TRUE(b.asBool(false));
    EXPECT_FALSE(Value(0).asBool(true));
    EXPECT_TRUE(f1.asBool(true));
    EXPECT_EQ(i2.asSize(dpi), pi);
    EXPECT_EQ(i2.asPoint2i(dpi), pi);
    EXPECT_EQ(Value(1, 2, 3).asSize(dpi), dpi);  // no conversion between counts
    EXPECT_EQ(f2.asPoint2f(dpf), pf);
    EXPECT_EQ(i2.asPoint2f(dpf), dpf);
    EXPECT_EQ(i4.asRect(drect), rect);
    EXPECT_EQ(Value(1.f, 2.f, 3.f, 4.f).asRect(drect), drect);
    EXPECT_STREQ(s.asString("default"), "text");
    const char* fallback = "default";
    EXPECT_EQ(i1.asString(fallback), fallback);  // the default pointer itself
    EXPECT_EQ(null.asInt(9), 9);
    EXPECT_FALSE(static_cast<bool>(null));
    EXPECT_TRUE(static_cast<bool>(i1));
    EXPECT_TRUE(s.is(Type::String));
    EXPECT_TRUE(i4.is(Type::Int4));
    EXPECT_TRUE(b.is(Value::Int1));
    EXPECT_TRUE(Value(nullptr).is(Type::Null));
}

// The return value tells whether the type matched, but the outputs are written either way. Unlike
// with the as* accessors, a caller therefore can't preset a variable to its default: here -1 turns
// into 0 when the value is Null.
TEST(SettingsValue, OutParameterGettersCopyPayloadWordsWhateverTheType) {
    int a = -1, b = -1, c = -1, d = -1;
    // Matching type: true and the content.
    EXPECT_TRUE(Value(1, 2, 3, 4).getInt(&a, &b, &c, &d));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(d, 4);
    // Int1 read as Int2: false, but the words are still copied (unused ones 0).
    EXPECT_FALSE(Value(5).getInt(&a, &b));
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 0);
    // A Null value (a missing key) reads zeros.
    float x = -1.f, y = -1.f, z = -1.f;
    EXPECT_FALSE(Value().getFloat(&x, &y, &z));
    EXPECT_EQ(x, 0.f);
    EXPECT_EQ(y, 0.f);
    EXPECT_EQ(z, 0.f);
    // Float words read as floats, with the type test.
    EXPECT_TRUE(Value(1.5f, 2.5f, 3.5f).getFloat(&x, &y, &z));
    EXPECT_EQ(z, 3.5f);
    EXPECT_FALSE(Value(1.5f, 2.5f).getFloat(&x, &y, &z));
    EXPECT_EQ(y, 2.5f);
    EXPECT_EQ(z, 0.f);

    tolm::Rect rect;
    EXPECT_TRUE(Value(tolm::Rect{5, 6, 7, 8}).getRect(&rect));
    EXPECT_EQ(rect, (tolm::Rect{5, 6, 7, 8}));
    tolm::Vector2<int> size;
    // The size gets 5 and 6, the first two of the rectangle's four words; the result is false
    // because the stored type has four integers, not two.
    EXPECT_FALSE(Value(tolm::Rect{5, 6, 7, 8}).getSize(&size));
    EXPECT_EQ(size, (tolm::Vector2<int>{5, 6}));
    tolm::Vector2<float> point;
    EXPECT_TRUE(Value(tolm::Vector2<float>{0.5f, 1.5f}).getPoint2f(&point));
    EXPECT_EQ(point, (tolm::Vector2<float>{0.5f, 1.5f}));
    bool flag = false;
    EXPECT_TRUE(Value(3).getBool(&flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(Value().getBool(&flag));
    EXPECT_FALSE(flag);
    // Null outputs are skipped.
    EXPECT_TRUE(Value(1, 2).getInt(nullptr, &b));
    EXPECT_EQ(b, 2);
}

TEST(SettingsValue, GetStringNeverWritesPastTheDeclaredBuffer) {
    const Value text("hello world");
    char small[6];
    std::memset(small, 'X', sizeof small);
    EXPECT_TRUE(text.getString(small));  // array: its size is the capacity
    EXPECT_STREQ(small, "hello");

    char buffer[32];
    EXPECT_TRUE(text.getString(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "hello world");
    // The capacity counts the NUL, so 3 leaves room for two characters. The result stays true
    // after a cut, since it reports the type and not whether the text fitted. With capacity 0,
    // below, not even the NUL is written.
    EXPECT_TRUE(text.getString(buffer, 3));
    EXPECT_STREQ(buffer, "he");
    char untouched = 'X';
    EXPECT_TRUE(text.getString(&untouched, 0));
    EXPECT_EQ(untouched, 'X');

    // Another type: false and an empty text.
    std::strcpy(buffer, "stale");
    EXPECT_FALSE(Value(3).getString(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");

    // A pointer of undeclared size gets only the terminating NUL.
    char heap[4] = {'a', 'b', 'c', 'd'};
    // Going through a char* keeps the array overload, which would take 4 as the capacity, from
    // being chosen. heap[1] still being 'b' shows that writing stopped after one byte.
    char* pointer = heap;
    EXPECT_TRUE(text.getString(pointer));
    EXPECT_EQ(heap[0], '\0');
    EXPECT_EQ(heap[1], 'b');
}

TEST(SettingsValue, StringOwnershipFollowsMovesAndSetters) {
    Value source("owned");
    // The address is kept so that later checks can compare pointers: equal texts would not tell a
    // move from a copy.
    const char* text = source.asString(nullptr);
    Value target(std::move(source));
    EXPECT_TRUE(source.is(Type::Null));
    EXPECT_EQ(source.asString(nullptr), nullptr);
    EXPECT_EQ(target.asString(nullptr), text);  // taken over, not copied

    Value other(1);
    other = std::move(target);
    EXPECT_EQ(other.asString(nullptr), text);
    EXPECT_TRUE(target.is(Type::Null));
    // A self-move that freed the old text before taking the new one would leave a dangling
    // pointer. The reference keeps compilers from warning about the self-move.
    Value& alias = other;
    other = std::move(alias);  // self-assignment leaves it unchanged
    EXPECT_EQ(other.asString(nullptr), text);

    other.setInt(4);  // releases the text (the sanitizer build checks the leak)
    EXPECT_EQ(other.asInt(0), 4);
    int word = -1;
    EXPECT_FALSE(Value().getInt(&word));
    EXPECT_EQ(word, 0);

    Value a("a"), b(2.f);
    Value::swap(a, b);
    EXPECT_FLOAT_EQ(a.asFloat(0.f), 2.f);
    EXPECT_STREQ(b.asString(""), "a");

    Value failed(5);
    // A failed setter leaves the old content in place; the value does not become Null.
    EXPECT_FALSE(failed.setString(nullptr));
    EXPECT_EQ(failed.asInt(0), 5);
}

// The value's text changes hands, which leaves the source Null. A description is stored inside the
// entry itself, so there is nothing to hand over: it is copied and the source keeps it.
TEST(SettingsEntry, MoveMovesValueAndCopiesDescription) {
    Entry first(Desc("first"), Value("one"));
    Entry second(std::move(first));
    EXPECT_STREQ(second.getValue().asString(""), "one");
    EXPECT_TRUE(first.getValue().is(Type::Null));
    EXPECT_STREQ(first.getDesc().getDesc(), "first");
    EXPECT_STREQ(second.getDesc().getDesc(), "first");

    Entry third(Desc("third"), Value(3));
    Entry::swap(second, third);
    EXPECT_EQ(second.getValue().asInt(0), 3);
    EXPECT_STREQ(second.getDesc().getDesc(), "third");
    EXPECT_STREQ(third.getValue().asString(""), "one");

    third = std::move(second);
    EXPECT_EQ(third.getValue().asInt(0), 3);
    EXPECT_STREQ(third.getDesc().getDesc(), "third");
}

TEST(SettingsProvider, MissingKeyIsNullWithEmptyDescription) {
    auto provider = makeProvider();
    EXPECT_TRUE(provider->isEmpty());
    EXPECT_STREQ(provider->getDefaultPath(), "");
    const Value& missing = provider->getValue("Nope::Settings", "nothing");
    EXPECT_FALSE(static_cast<bool>(missing));
    EXPECT_EQ(missing.asInt(11), 11);
    EXPECT_STREQ(provider->getDesc("Nope::Settings", "nothing").getDesc(), "");
    // The shared empty entry is one object and lookups never insert.
    EXPECT_EQ(&provider->getEntry(Key("a", "b")), &provider->getEntry(Key("c", "d")));
    EXPECT_TRUE(provider->isEmpty());
}

TEST(SettingsProvider, SettersCreateAndReplaceEntries) {
    auto provider = makeProvider();
    // Setting a description alone creates the entry, with a Null value. A Null read therefore does
    // not prove that the key is absent.
    provider->setDesc("S", "described", Desc("only a description"));
    EXPECT_FALSE(provider->isEmpty());
    EXPECT_TRUE(provider->getValue("S", "described").is(Type::Null));
    EXPECT_STREQ(provider->getDesc("S", "described").getDesc(), "only a description");

    // Replacing the value must leave the description as it was; setEntry below overwrites both.
    provider->setValue("S", "described", Value(2.5f));
    EXPECT_FLOAT_EQ(provider->getValue("S", "described").asFloat(0.f), 2.5f);
    EXPECT_STREQ(provider->getDesc("S", "described").getDesc(), "only a description");

    provider->setValue("S", "text", Value("first"));
    provider->setValue("S", "text", Value("second"));  // the first text is released
    EXPECT_STREQ(provider->getValue("S", "text").asString(""), "second");
    EXPECT_STREQ(provider->getDesc("S", "text").getDesc(), "");

    provider->setEntry("S", "entry", Desc("d"), Value(1, 2));
    EXPECT_EQ(provider->getValue(Key("S", "entry")).asSize({}), (tolm::Vector2<int>{1, 2}));
    EXPECT_STREQ(provider->getDesc(Key("S", "entry")).getDesc(), "d");
    provider->setEntry(Key("S", "entry"), Entry(Desc("e"), Value(true)));
    EXPECT_TRUE(provider->getValue("S", "entry").asBool(false));
    EXPECT_STREQ(provider->getDesc("S", "entry").getDesc(), "e");

    provider->clear();
    EXPECT_TRUE(provider->isEmpty());
}

}  // namespace
