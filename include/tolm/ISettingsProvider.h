#pragma once

#include <tolm/Defines.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tolm {

// A keyed store of typed settings, each with a description. Keys are
// (section, parameter) pairs; components read their values with a built-in
// default, which they also get for a missing key or a value of another type.
//
// Ownership: the provider holds its entries by value. getEntry and getValue
// return references into the provider that stay valid until that entry is
// next changed or the provider is cleared or destroyed.
//
// Thread safety: no lock. Concurrent reads are safe while nobody writes;
// a write must not overlap any other access to the same provider.
struct TOLM_API ISettingsProvider : IRefCounted {
    // Result code of load (0 is success). The XML parser's failures map to
    // 1..9 and 11..17 by kind; 10 means the document has no top-level
    // "settings" element; 18 means a text value could not be copied.
    enum Error : uint32_t {
        Ok = 0,
        IOError = 1,
        OutOfMemory = 2,
        InternalError = 3,
        BadProcessingInstruction = 4,
        UnrecognizedTag = 5,
        BadCdata = 6,
        FileNotFound = 7,
        BadPcdata = 8,
        BadDoctype = 9,
        NoSettingsRoot = 10,
        BadComment = 11,
        BadAttribute = 12,
        BadEndElement = 13,
        AppendInvalidRoot = 14,
        NoDocumentElement = 15,
        EndElementMismatch = 16,
        BadStartElement = 17,
        StringAllocationFailed = 18,
    };

    // (section, parameter), each a NUL-terminated text of at most 127
    // characters; longer texts are cut to their first 127 bytes. Ordered by
    // section, then parameter, both compared as unsigned byte strings.
    struct TOLM_API Key {
        static constexpr size_t kTextSize = 128;

        Key() noexcept;
        Key(const char* section, const char* parameter) noexcept;

        // A null text stores an empty text.
        void setSection(const char* section) noexcept;
        void setParameter(const char* parameter) noexcept;
        const char* getSection() const noexcept { return section_; }
        const char* getParameter() const noexcept { return parameter_; }

        bool operator<(const Key& other) const noexcept;

    private:
        char section_[kTextSize];
        char parameter_[kTextSize];
    };

    // A NUL-terminated description of at most 255 characters (longer texts
    // are cut).
    struct TOLM_API Desc {
        static constexpr size_t kTextSize = 256;

        Desc() noexcept;
        Desc(const char* text) noexcept;

        // A null text stores an empty text.
        void setDesc(const char* text) noexcept;
        const char* getDesc() const noexcept { return text_; }

    private:
        char text_[kTextSize];
    };

    // A typed payload of four 32-bit words followed by its type tag. A
    // String value owns a copy of its text. Values are move-only; a moved-from
    // value is Null. A Null value's payload is all zeros, and every setter
    // zeroes the words its type does not use.
    //
    // Typed reads never convert: a value reads only as exactly its own type.
    // The getters with out-parameters copy the payload words into the outputs
    // whatever the type (zeros for Null) and return whether the type matches;
    // null output pointers are skipped. The as* accessors return the stored
    // content when the type matches and the default otherwise.
    struct TOLM_API Value {
        // Unscoped: the names read as in the settings file (Value::Int1).
        enum Type : uint32_t {
            Null = 0,
            Int1 = 1,  // also a bool, as 1 or 0
            Int2 = 2,  // a size or an integer point (x, y)
            Int3 = 3,
            Int4 = 4,  // a rectangle as x, y, width, height
            Float1 = 5,
            Float2 = 6,  // a float point (x, y)
            Float3 = 7,
            Float4 = 8,
            String = 9,  // an owned, NUL-terminated copy of a text
        };

        Value() noexcept;
        Value(int x) noexcept;
        Value(int x, int y) noexcept;
        Value(int x, int y, int z) noexcept;
        Value(int x, int y, int z, int w) noexcept;
        Value(float x) noexcept;
        Value(float x, float y) noexcept;
        Value(float x, float y, float z) noexcept;
        Value(float x, float y, float z, float w) noexcept;
        Value(const BaseRect<int>& rect) noexcept;
        Value(const Vector2<int>& size) noexcept;
        Value(const Vector2<float>& point) noexcept;
        Value(bool value) noexcept;
        // Null when the copy cannot be allocated or `text` is null.
        Value(const char* text) noexcept;

        Value(Value&& other) noexcept;
        Value& operator=(Value&& other) noexcept;
        Value(const Value&) = delete;
        Value& operator=(const Value&) = delete;
        ~Value();

        // Each setter replaces the content, releasing a text held before.
        void setInt(int x) noexcept;
        void setInt(int x, int y) noexcept;
        void setInt(int x, int y, int z) noexcept;
        void setInt(int x, int y, int z, int w) noexcept;
        void setFloat(float x) noexcept;
        void setFloat(float x, float y) noexcept;
        void setFloat(float x, float y, float z) noexcept;
        void setFloat(float x, float y, float z, float w) noexcept;
        void setRect(const BaseRect<int>& rect) noexcept;
        void setSize(const Vector2<int>& size) noexcept;
        void setPoint2i(const Vector2<int>& point) noexcept;
        void setPoint2f(const Vector2<float>& point) noexcept;
        void setBool(bool value) noexcept;
        // Copies `text`; false (value unchanged) when the copy cannot be
        // allocated or `text` is null.
        bool setString(const char* text) noexcept;

        explicit operator bool() const noexcept { return type_ != Type::Null; }
        bool is(Type type) const noexcept { return type_ == type; }
        Type getType() const noexcept { return type_; }
        // Exchanges payloads and tags; no allocation.
        static void swap(Value& a, Value& b) noexcept;

        bool getInt(int* x) const noexcept;
        bool getInt(int* x, int* y) const noexcept;
        bool getInt(int* x, int* y, int* z) const noexcept;
        bool getInt(int* x, int* y, int* z, int* w) const noexcept;
        bool getFloat(float* x) const noexcept;
        bool getFloat(float* x, float* y) const noexcept;
        bool getFloat(float* x, float* y, float* z) const noexcept;
        bool getFloat(float* x, float* y, float* z, float* w) const noexcept;
        bool getRect(BaseRect<int>* rect) const noexcept;
        bool getSize(Vector2<int>* size) const noexcept;
        bool getPoint2i(Vector2<int>* point) const noexcept;
        bool getPoint2f(Vector2<float>* point) const noexcept;
        // Stored int not 0.
        bool getBool(bool* value) const noexcept;

        // Copies the text into `buffer` of `capacity` bytes, cut to
        // capacity - 1 characters and always NUL-terminated (nothing is
        // written when capacity is 0). Returns whether the value is a String;
        // for another type an empty text is written.
        bool getString(char* buffer, size_t capacity) const noexcept;
        // Into an array: its size is the capacity.
        template <size_t N>
        bool getString(char (&buffer)[N]) const noexcept {
            return getString(buffer, N);
        }
        // Into a buffer whose size is not declared: no copy could be bounded,
        // so only an empty text (one NUL byte) is written. Returns whether the
        // value is a String. Use the capacity form or asString to read the text.
        template <typename P, std::enable_if_t<std::is_same_v<P, char*>, int> = 0>
        bool getString(P buffer) const noexcept {
            if (buffer) *buffer = '\0';
            return is(Type::String);
        }

        int asInt(int defaultValue) const noexcept;
        bool asBool(bool defaultValue) const noexcept;
        float asFloat(float defaultValue) const noexcept;
        Vector2<float> asPoint2f(const Vector2<float>& defaultValue) const noexcept;
        Vector2<int> asSize(const Vector2<int>& defaultValue) const noexcept;
        Vector2<int> asPoint2i(const Vector2<int>& defaultValue) const noexcept;
        BaseRect<int> asRect(const BaseRect<int>& defaultValue) const noexcept;
        // The value's own text (valid while the value lives and is unchanged),
        // else `defaultValue` itself.
        const char* asString(const char* defaultValue) const noexcept;

    private:
        void reset() noexcept;
        void setWords(Type type, const int32_t (&words)[4]) noexcept;
        // The owned text of a String value, kept in the leading payload words.
        char* text() const noexcept;

        // Four 32-bit words, then the tag: 20 bytes on every platform.
        union Payload {
            int32_t i[4];
            float f[4];
        } payload_;
        Type type_;
    };

    // A value and its description. Moving an entry moves the value and copies
    // the description.
    struct TOLM_API Entry {
        Entry() noexcept = default;
        Entry(const Desc& desc, Value&& value) noexcept;
        Entry(Entry&& other) noexcept;
        Entry& operator=(Entry&& other) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() = default;

        // Exchanges descriptions and values.
        static void swap(Entry& a, Entry& b) noexcept;

        void setDesc(const Desc& desc) noexcept { desc_ = desc; }
        void setValue(Value&& value) noexcept { value_ = static_cast<Value&&>(value); }
        const Desc& getDesc() const noexcept { return desc_; }
        const Value& getValue() const noexcept { return value_; }

    private:
        Value value_;
        Desc desc_;
    };

    // The path of the file last loaded (empty before any load).
    virtual const char* getDefaultPath() const = 0;
    // Replaces all entries by the content of the XML settings file at `path`.
    // On any failure the provider is left as it was.
    virtual Result<Error> load(const char* path) = 0;
    // Writes all entries to `path` (the default path when null). True when the
    // file was opened and completely written.
    virtual bool save(const char* path) const = 0;
    virtual void clear() = 0;
    virtual bool isEmpty() const = 0;
    // The set operations create the entry when it is absent (with a Null
    // value or an empty description). On an internal failure the exception
    // is logged and the provider stays unchanged.
    virtual void setDesc(const Key& key, const Desc& desc) = 0;
    virtual void setValue(const Key& key, Value&& value) = 0;
    virtual void setEntry(const Key& key, Entry&& entry) = 0;
    // The key's entry, or one shared empty entry (Null value, empty
    // description) when the key is absent.
    virtual const Entry& getEntry(const Key& key) const = 0;

    // Helpers over the operations above; texts are cut to 127 characters.
    void setDesc(const char* section, const char* parameter, const Desc& desc);
    void setValue(const char* section, const char* parameter, Value&& value);
    void setEntry(const Key& key, const Desc& desc, Value&& value);
    void setEntry(const char* section, const char* parameter, const Desc& desc, Value&& value);
    const Value& getValue(const Key& key) const;
    const Value& getValue(const char* section, const char* parameter) const;
    Desc getDesc(const Key& key) const;
    Desc getDesc(const char* section, const char* parameter) const;

    virtual ~ISettingsProvider() = default;
};

using ISettingsProviderPtr = Ref<ISettingsProvider>;

// Makes a settings provider from the XML settings file at `path`. A null path
// or any failure to load gives InvalidConfig and a null reference (the
// reason is logged); success gives Ok and the provider, whose one reference
// the caller owns.
TOLM_API ResultValue<TOLMError, ISettingsProviderPtr> createSettingsProvider(const char* path);

}  // namespace tolm
