/*
 * Turns an XML settings document into an ordered map of typed, described entries and back. Loading
 * picks each param's type from a table of type texts, parses its numbers with locale-proof parsers
 * into a fresh map, and swaps that map in once the whole document has been read. Saving walks the
 * map in key order and uses the same table to write type texts that loading accepts. A successful
 * load also records its path, which saving falls back on when it is given none. Exceptions are
 * caught within load, save and the setters, so callers see error codes, false, or an unreported
 * failed set.
 */
#include "Settings/Config.h"

#include <locale.h>
#include <tolm/Log.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <pugixml.hpp>
#include <utility>

#include "SDK/ExceptionHandler.h"

namespace tolm_internal {

namespace {

using Error = Config::Error;
using Type = Config::Value::Type;

// The nine type texts of the file format; a param of any other type text is
// dropped.
struct TypeInfo {
    // Matched exactly, including case, against the "type" attribute on load and written unchanged
    // on save.
    const char* name;
    Type type;
    int count;  // numbers in x, y, z, w
    bool isFloat;
};

// A type needs a row here to survive in either direction: without one, load drops the param and
// writeValue writes neither type nor value.
constexpr TypeInfo kTypes[] = {
    {"Value::Int1", Type::Int1, 1, false},     {"Value::Int2", Type::Int2, 2, false},
    {"Value::Int3", Type::Int3, 3, false},     {"Value::Int4", Type::Int4, 4, false},
    {"Value::Float1", Type::Float1, 1, true},  {"Value::Float2", Type::Float2, 2, true},
    {"Value::Float3", Type::Float3, 3, true},  {"Value::Float4", Type::Float4, 4, true},
    {"Value::String", Type::String, 0, false},
};

// Index i here matches ints[i] and floats[i] in readValue and writeValue, so the order fixes which
// attribute feeds which component.
constexpr const char* kComponents[] = {"x", "y", "z", "w"};

const TypeInfo* findType(const char* name) {
    for (const TypeInfo& info : kTypes)
        if (std::strcmp(info.name, name) == 0) return &info;
    return nullptr;
}

// Null for a type without a row, which is how writeValue recognises a Null value.
const TypeInfo* findType(Type type) {
    for (const TypeInfo& info : kTypes)
        if (info.type == type) return &info;
    return nullptr;
}

// The parser's statuses in their own order (ok, file not found, I/O error,
// out of memory, internal error, unrecognised tag, bad processing
// instruction, bad comment, bad CDATA, bad doctype, bad PCDATA, bad start
// element, bad attribute, bad end element, end element mismatch, append
// invalid root, no document element) and the load codes they become.
constexpr Error kStatusCodes[] = {
    Error::Ok,
    Error::FileNotFound,
    Error::IOError,
    Error::OutOfMemory,
    Error::InternalError,
    Error::UnrecognizedTag,
    Error::BadProcessingInstruction,
    Error::BadComment,
    Error::BadCdata,
    Error::BadDoctype,
    Error::BadPcdata,
    Error::BadStartElement,
    Error::BadAttribute,
    Error::BadEndElement,
    Error::EndElementMismatch,
    Error::AppendInvalidRoot,
    Error::NoDocumentElement,
};

// The status is used directly as an index, so kStatusCodes must keep the parser's numbering:
// status 1 gives FileNotFound and 16, the last, NoDocumentElement. A status of 17 or a negative
// one is logged and becomes InternalError.
Error mapStatus(int status) {
    if (status >= 0 && status < static_cast<int>(std::size(kStatusCodes)))
        return kStatusCodes[status];
    tolm::log::error("Unknown error %d", status);
    return Error::InternalError;
}

// Numbers in the file are locale-independent: parsing and printing switch the
// calling thread to the "C" locale for the call.
class CNumericLocale {
public:
    // uselocale returns the locale the thread had before, and the destructor puts it back. Only
    // the calling thread is affected, and nested guards unwind in the right order.
    CNumericLocale() : previous_(uselocale(cLocale())) {}
    ~CNumericLocale() { uselocale(previous_); }
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;

private:
    // Made on first use, then shared by all threads and never freed, since a guard on some thread
    // may still have it installed.
    static locale_t cLocale() {
        // A null locale makes uselocale a pure query: the thread keeps its own.
        static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
        return locale;
    }
    locale_t previous_;
};

// A fixed set, so the result does not vary with the locale as std::isspace can. The terminating
// zero is not in it, which ends the skipping loop in parseSettingsInt.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Gives -1 for anything that is no digit of the base, including the terminating zero, so digit
// loops stop at the end of the text. For example 'a' is 10 in base 16 but -1 in base 10.
int digitValue(char c, int base) {
    int d = -1;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    return d < base ? d : -1;
}

// Reads the value of one param; Null when an attribute its type needs is
// absent. Only a failed text copy is an error.
Error readValue(const pugi::xml_node& param, const TypeInfo& info, Config::Value& value) {
    if (info.type == Type::String) {
        const pugi::xml_attribute text = param.attribute("text");
        // Ok with the value left Null is the signal for load to skip this param.
        if (!text) return Error::Ok;
        if (!value.setString(text.value())) {
            tolm::log::error(
                "[Config::Error] memory allocation failed for string %s, with length of %lu!",
                text.value(), static_cast<unsigned long>(std::strlen(text.value())));
            return Error::StringAllocationFailed;
        }
        return Error::Ok;
    }
    int32_t ints[4] = {};
    float floats[4] = {};
    for (int i = 0; i < info.count; ++i) {
        const pugi::xml_attribute a = param.attribute(kComponents[i]);
        // The value is set only after the loop, so a param is taken whole or not at all: a Float3
        // with x and y but no z is dropped.
        if (!a) return Error::Ok;
        if (info.isFloat)
            floats[i] = parseSettingsFloat(a.value());
        else
            ints[i] = parseSettingsInt(a.value());
    }
    switch (info.type) {
        case Type::Int1:
            value.setInt(ints[0]);
            break;
        case Type::Int2:
            value.setInt(ints[0], ints[1]);
            break;
        case Type::Int3:
            value.setInt(ints[0], ints[1], ints[2]);
            break;
        case Type::Int4:
            value.setInt(ints[0], ints[1], ints[2], ints[3]);
            break;
        case Type::Float1:
            value.setFloat(floats[0]);
            break;
        case Type::Float2:
            value.setFloat(floats[0], floats[1]);
            break;
        case Type::Float3:
            value.setFloat(floats[0], floats[1], floats[2]);
            break;
        case Type::Float4:
            value.setFloat(floats[0], floats[1], floats[2], floats[3]);
            break;
        default:
            break;
    }
    return Error::Ok;
}

// Writes type and value attributes of one param; a Null value gets none.
void writeValue(pugi::xml_node& param, const Config::Value& value) {
    // On load a param without a type attribute is skipped, so an entry that has only a description
    // does not come back from a saved file.
    const TypeInfo* info = findType(value.getType());
    if (!info) return;
    param.append_attribute("type") = info->name;
    if (info->type == Type::String) {
        param.append_attribute("text") = value.asString("");
        return;
    }
    int32_t ints[4] = {};
    float floats[4] = {};
    if (info->isFloat)
        (void)value.getFloat(&floats[0], &floats[1], &floats[2], &floats[3]);
    else
        (void)value.getInt(&ints[0], &ints[1], &ints[2], &ints[3]);
    for (int i = 0; i < info->count; ++i) {
        char text[64];
        if (info->isFloat) {
            // With a decimal-comma locale 0.5 would be printed as 0,5, which parseSettingsFloat
            // would read back as 0. The %g format keeps six significant digits: 0.1234567 is
            // written as 0.123457.
            CNumericLocale c;
            std::snprintf(text, sizeof text, "%g", static_cast<double>(floats[i]));
        } else {
            std::snprintf(text, sizeof text, "%d", ints[i]);
        }
        param.append_attribute(kComponents[i]) = text;
    }
}

// Passing a null pointer to %s is undefined, and load logs its path even when it is null.
const char* printable(const char* path) { return path ? path : "(null)"; }

}  // namespace

// Null text and text without a leading number both give INT32_MAX, the same result as a positive
// overflow. Characters after the digits are ignored, so "12abc" is 12 and "-0x10" is -16. A
// leading plus sign is not accepted: "+5" counts as no number.
int parseSettingsInt(const char* text) noexcept {
    constexpr int kNoDigit = std::numeric_limits<int32_t>::max();
    if (!text) return kNoDigit;
    const char* s = text;
    while (isSpace(*s)) ++s;
    const bool negative = *s == '-';
    if (negative) ++s;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        // Without a hex digit after the prefix only the 0 is a number.
        if (digitValue(s[2], 16) < 0) return 0;
        base = 16;
        s += 2;
    }
    // The negative range reaches one further than the positive one, so the limit depends on the
    // sign.
    const uint32_t limit = negative ? 2147483648u : 2147483647u;
    uint32_t magnitude = 0;
    bool anyDigit = false;
    for (int d; (d = digitValue(*s, base)) >= 0; ++s) {
        anyDigit = true;
        // The 64-bit product cannot wrap, because magnitude never exceeds the limit. Once there it
        // stays there: for "2147483650" the last step gives 214748365 * 10 + 0, above 2147483647,
        // so the limit is stored and further digits change nothing.
        const uint64_t next = static_cast<uint64_t>(magnitude) * base + d;
        magnitude = next > limit ? limit : static_cast<uint32_t>(next);
    }
    if (!anyDigit) return kNoDigit;
    if (!negative) return static_cast<int32_t>(magnitude);
    // Negated in 64 bits because 2147483648 has no positive int32_t form.
    return static_cast<int32_t>(-static_cast<int64_t>(magnitude));
}

// FLT_MAX stands for null text and for text that strtod cannot read as a number. Leading spaces
// are skipped and trailing characters ignored, as strtod does.
float parseSettingsFloat(const char* text) noexcept {
    constexpr float kNothingRead = std::numeric_limits<float>::max();
    if (!text) return kNothingRead;
    char* end = nullptr;
    double d;
    {
        CNumericLocale c;
        d = std::strtod(text, &end);
    }
    if (end == text) return kNothingRead;
    // The double is rounded to the nearest float: only magnitudes from the
    // midpoint between the largest float and 2^128 on become infinite, so the
    // text 3.4028235e38 (just above the largest float as a double) reads as
    // the largest float.
    constexpr double kOverflow = 0x1.ffffffp127;
    // Also catches the infinities strtod returns for "inf" or for text beyond the range of a
    // double.
    if (std::fabs(d) >= kOverflow)
        return std::signbit(d) ? -std::numeric_limits<float>::infinity()
                               : std::numeric_limits<float>::infinity();
    // What remains between FLT_MAX and the midpoint is clamped, so the cast below gets no finite
    // value outside the float range. A NaN fails all these comparisons and is passed on as NaN.
    if (d > FLT_MAX) return FLT_MAX;
    if (d < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(d);
}

// Null for every failure; the error code of load is dropped here.
tolm::Ref<Config> Config::create(const char* path) {
    if (!path) return nullptr;
    tolm::Ref<Config> config = create();
    if (!config || config->load(path).isError()) return nullptr;
    return config;
}

// The nothrow new gives null when memory runs out, which create(path) tests before it calls load.
tolm::Ref<Config> Config::create() { return tolm::acquire(new (std::nothrow) Config()); }

// The pointer is good only until the next successful load, which swaps the string out.
const char* Config::getDefaultPath() const { return defaultPath_.c_str(); }

tolm::Result<Error> Config::load(const char* path) {
    std::ifstream stream;
    // A null path leaves the stream closed and so ends in the same FileNotFound branch as a file
    // that cannot be opened.
    if (path) stream.open(path);
    if (!stream.is_open()) {
        tolm::log::error("[Config] Could not open file '%s'!", printable(path));
        return Error::FileNotFound;
    }
    try {
        pugi::xml_document document;
        const pugi::xml_parse_result parsed =
            document.load(stream, pugi::parse_default, pugi::encoding_auto);
        if (!parsed) {
            tolm::log::error("[Config] XML file '%s' parsed with errors!", path);
            tolm::log::error("[Config] Error description: %s ", parsed.description());
            tolm::log::error("[Config] Error offset: %d", static_cast<int>(parsed.offset));
            return mapStatus(static_cast<int>(parsed.status));
        }
        const pugi::xml_node root = document.child("settings");
        if (!root) return Error::NoSettingsRoot;

        // Read into a fresh store so that a failure leaves this one as it was.
        Entries loaded;
        for (const pugi::xml_node& section : root.children("section")) {
            const pugi::xml_attribute sectionName = section.attribute("name");
            // A section without a name is skipped with all its params, as its keys could not be
            // formed.
            if (!sectionName) continue;
            for (const pugi::xml_node& param : section.children("param")) {
                const pugi::xml_attribute name = param.attribute("name");
                const pugi::xml_attribute type = param.attribute("type");
                if (!name || !type) continue;
                const TypeInfo* info = findType(type.value());
                if (!info) continue;
                Value value;
                const Error error = readValue(param, *info, value);
                if (error != Error::Ok) return error;
                if (!value) continue;
                // try_emplace returns the existing entry for a repeated key, so the last readable
                // param wins for both value and description, even across two sections of the same
                // name. A later duplicate that was skipped above leaves the earlier one in place.
                Entry& entry =
                    loaded.try_emplace(Key(sectionName.value(), name.value())).first->second;
                entry.setValue(std::move(value));
                // An absent attribute reads as empty text in pugixml, so a missing description is
                // no error.
                entry.setDesc(Desc(param.attribute("desc").value()));
            }
        }
        // This copy may throw, so it comes before the swaps; otherwise the entries could be new
        // while the path is still old. The former entries are destroyed on return, which ends
        // references obtained earlier from getEntry.
        std::string newPath(path);
        entries_.swap(loaded);
        defaultPath_.swap(newPath);
        return Error::Ok;
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return Error::InternalError;
    }
}

// A null path means the file of the last successful load. Saving elsewhere does not change that
// default.
bool Config::save(const char* path) const {
    const char* target = path ? path : defaultPath_.c_str();
    try {
        std::ofstream stream(target, std::ios::out | std::ios::trunc);
        if (!stream.is_open()) {
            tolm::log::error("[Config] Could not open file '%s'!", target);
            return false;
        }
        pugi::xml_document document;
        pugi::xml_node root = document.append_child("settings");
        // Entries are in key order, so each section's params are contiguous.
        pugi::xml_node section;
        for (const auto& [key, entry] : entries_) {
            // The section node is carried from one entry to the next and looked up only when the
            // name changes. Keys (A, p), (A, q), (B, p) cause two lookups, at the first and third.
            // The search before appending keeps one element per section name.
            if (!section || std::strcmp(section.attribute("name").value(), key.getSection()) != 0) {
                section = root.find_child_by_attribute("section", "name", key.getSection());
                if (!section) {
                    section = root.append_child("section");
                    section.append_attribute("name") = key.getSection();
                }
            }
            pugi::xml_node param = section.append_child("param");
            param.append_attribute("name") = key.getParameter();
            writeValue(param, entry.getValue());
            param.append_attribute("desc") = entry.getDesc().getDesc();
        }
        document.save(stream, "\t", pugi::format_default, pugi::encoding_auto);
        // Closing flushes the buffered output and records a failure in the stream, so the check
        // has to come after it to catch a late write error such as a full disk.
        stream.close();
        if (stream.fail()) {
            tolm::log::error("[Config] Could not write file '%s'!", target);
            return false;
        }
        return true;
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return false;
    }
}

void Config::clear() { entries_.clear(); }

bool Config::isEmpty() const { return entries_.empty(); }

// Creates the entry when the key is new; an existing one keeps its value.
void Config::setDesc(const Key& key, const Desc& desc) {
    try {
        entries_.try_emplace(key).first->second.setDesc(desc);
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
    }
}

// The counterpart of setDesc: an existing description is kept, whereas setEntry replaces value and
// description together.
void Config::setValue(const Key& key, Value&& value) {
    try {
        entries_.try_emplace(key).first->second.setValue(std::move(value));
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
    }
}

void Config::setEntry(const Key& key, Entry&& entry) {
    try {
        entries_.try_emplace(key).first->second = std::move(entry);
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
    }
}

// A lookup never inserts; absent keys share one empty entry. The reference to a stored entry holds
// until clear or a successful load removes it, and later setters for that key change the same
// object.
const Config::Entry& Config::getEntry(const Key& key) const {
    const auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
    // Created once, safely under concurrent first use, and never destroyed.
    static const Entry* const empty = new Entry();
    return *empty;
}

}  // namespace tolm_internal

namespace tolm {

// Each failure, from a null path to a parse error, comes out as InvalidConfig; a finer reason is
// at most in the log.
ResultValue<TOLMError, ISettingsProviderPtr> createSettingsProvider(const char* path) {
    try {
        if (!path) return TOLMError::InvalidConfig;
        ISettingsProviderPtr provider = tolm_internal::Config::create(path);
        if (!provider) return TOLMError::InvalidConfig;
        return {TOLMError::Ok, std::move(provider)};
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::InvalidConfig;
    }
}

}  // namespace tolm
