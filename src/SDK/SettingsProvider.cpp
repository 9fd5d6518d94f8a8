/*
 * Holds the value types of a settings store and the thin overloads that build keys and entries and
 * pass them on. Section, parameter and description texts sit in fixed arrays and are cut to fit. A
 * value is four 32-bit words plus a type tag: the numeric setters all end in setWords, while a
 * text is a heap copy whose pointer lives in those same words, so the tag decides whether anything
 * must be freed. Readers compare the tag exactly and never convert between int and float.
 */
#include <tolm/ISettingsProvider.h>

#include <cstring>
#include <new>

namespace tolm {

namespace {

// Copies at most size - 1 bytes of `text`, stopping at its NUL, and writes a
// NUL after them; bytes behind that NUL are not touched.
template <size_t N>
void storeText(char (&target)[N], const char* text) noexcept {
    // A null text leaves n at 0 and so stores an empty string. With a target of 4 bytes, "abcdef"
    // stops at n = 3 and is stored as "abc".
    size_t n = 0;
    if (text) {
        while (n < N - 1 && text[n] != '\0') ++n;
        std::memcpy(target, text, n);
    }
    target[n] = '\0';
}

int compareText(const char* a, const char* b) noexcept {
    // strcmp compares as unsigned char, a proper prefix first.
    return std::strcmp(a, b);
}

using Type = ISettingsProvider::Value::Type;

}  // namespace

// ---- Key ----

ISettingsProvider::Key::Key() noexcept : section_{}, parameter_{} {}

ISettingsProvider::Key::Key(const char* section, const char* parameter) noexcept
    : section_{}, parameter_{} {
    setSection(section);
    setParameter(parameter);
}

void ISettingsProvider::Key::setSection(const char* section) noexcept {
    storeText(section_, section);
}

void ISettingsProvider::Key::setParameter(const char* parameter) noexcept {
    storeText(parameter_, parameter);
}

// The section decides and the parameter only breaks ties, so keys of one section sort together:
// ("a", "z") comes before ("b", "a"). Bytes left behind the NUL by an earlier, longer name play no
// part.
bool ISettingsProvider::Key::operator<(const Key& other) const noexcept {
    const int bySection = compareText(section_, other.section_);
    if (bySection != 0) return bySection < 0;
    return compareText(parameter_, other.parameter_) < 0;
}

// ---- Desc ----

ISettingsProvider::Desc::Desc() noexcept : text_{} {}

ISettingsProvider::Desc::Desc(const char* text) noexcept : text_{} { setDesc(text); }

void ISettingsProvider::Desc::setDesc(const char* text) noexcept { storeText(text_, text); }

// ---- Value ----

ISettingsProvider::Value::Value() noexcept : payload_{}, type_(Type::Null) {}

// The converting constructors first delegate to Value(), because the setters call reset(), which
// reads the tag: without a Null tag already in place it could delete an indeterminate pointer.
ISettingsProvider::Value::Value(int x) noexcept : Value() { setInt(x); }
ISettingsProvider::Value::Value(int x, int y) noexcept : Value() { setInt(x, y); }
ISettingsProvider::Value::Value(int x, int y, int z) noexcept : Value() { setInt(x, y, z); }
ISettingsProvider::Value::Value(int x, int y, int z, int w) noexcept : Value() {
    setInt(x, y, z, w);
}
ISettingsProvider::Value::Value(float x) noexcept : Value() { setFloat(x); }
ISettingsProvider::Value::Value(float x, float y) noexcept : Value() { setFloat(x, y); }
ISettingsProvider::Value::Value(float x, float y, float z) noexcept : Value() { setFloat(x, y, z); }
ISettingsProvider::Value::Value(float x, float y, float z, float w) noexcept : Value() {
    setFloat(x, y, z, w);
}
ISettingsProvider::Value::Value(const BaseRect<int>& rect) noexcept : Value() { setRect(rect); }
ISettingsProvider::Value::Value(const Vector2<int>& size) noexcept : Value() { setSize(size); }
ISettingsProvider::Value::Value(const Vector2<float>& point) noexcept : Value() {
    setPoint2f(point);
}
ISettingsProvider::Value::Value(bool value) noexcept : Value() { setBool(value); }
ISettingsProvider::Value::Value(const char* text) noexcept : Value() { setString(text); }

// The text pointer moves with the payload, and the source becomes Null so that its destructor does
// not free the text a second time.
ISettingsProvider::Value::Value(Value&& other) noexcept
    : payload_(other.payload_), type_(other.type_) {
    other.payload_ = Payload{};
    other.type_ = Type::Null;
}

ISettingsProvider::Value& ISettingsProvider::Value::operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    // The old text is set aside and freed last, once both values hold their new state. The source
    // ends up Null rather than receiving the old content.
    const Payload oldPayload = payload_;
    const Type oldType = type_;
    payload_ = other.payload_;
    type_ = other.type_;
    other.payload_ = Payload{};
    other.type_ = Type::Null;
    if (oldType == Type::String) {
        char* oldText;
        std::memcpy(&oldText, oldPayload.i, sizeof oldText);
        delete[] oldText;
    }
    return *this;
}

ISettingsProvider::Value::~Value() { reset(); }

// With 8-byte pointers a text takes two of the four words. The whole value is 16 + 4 = 20 bytes,
// no multiple of 8, so it need not be aligned for such a pointer and text() copies it out with
// memcpy.
static_assert(sizeof(char*) <= 4 * sizeof(int32_t), "a text pointer fits the payload words");
static_assert(sizeof(ISettingsProvider::Value) == 5 * sizeof(int32_t),
              "four payload words followed by the type tag");

char* ISettingsProvider::Value::text() const noexcept {
    char* p;
    std::memcpy(&p, payload_.i, sizeof p);
    return p;
}

void ISettingsProvider::Value::reset() noexcept {
    if (type_ == Type::String) delete[] text();
    payload_ = Payload{};
    type_ = Type::Null;
}

void ISettingsProvider::Value::setWords(Type type, const int32_t (&words)[4]) noexcept {
    // The old text has to be freed while its pointer and tag are still there, so this comes before
    // the copy. `words` is a reference to an array, which makes sizeof words the full 16 bytes.
    reset();
    std::memcpy(payload_.i, words, sizeof words);
    type_ = type;
}

namespace {

// Keeps the bit pattern instead of converting the number: 1.0f becomes 0x3F800000, not 1.
// copyWords brings the same bits back into a float.
int32_t floatWord(float f) noexcept {
    int32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

}  // namespace

void ISettingsProvider::Value::setInt(int x) noexcept { setWords(Type::Int1, {x, 0, 0, 0}); }
void ISettingsProvider::Value::setInt(int x, int y) noexcept { setWords(Type::Int2, {x, y, 0, 0}); }
void ISettingsProvider::Value::setInt(int x, int y, int z) noexcept {
    setWords(Type::Int3, {x, y, z, 0});
}
void ISettingsProvider::Value::setInt(int x, int y, int z, int w) noexcept {
    setWords(Type::Int4, {x, y, z, w});
}
void ISettingsProvider::Value::setFloat(float x) noexcept {
    setWords(Type::Float1, {floatWord(x), 0, 0, 0});
}
void ISettingsProvider::Value::setFloat(float x, float y) noexcept {
    setWords(Type::Float2, {floatWord(x), floatWord(y), 0, 0});
}
void ISettingsProvider::Value::setFloat(float x, float y, float z) noexcept {
    setWords(Type::Float3, {floatWord(x), floatWord(y), floatWord(z), 0});
}
void ISettingsProvider::Value::setFloat(float x, float y, float z, float w) noexcept {
    setWords(Type::Float4, {floatWord(x), floatWord(y), floatWord(z), floatWord(w)});
}
// A rectangle has no tag of its own: it is an Int4 in the order x, y, width, height, which getRect
// and asRect must follow. Likewise sizes and integer points are both Int2, so either getter
// accepts either one.
void ISettingsProvider::Value::setRect(const BaseRect<int>& rect) noexcept {
    setInt(rect.x, rect.y, rect.width, rect.height);
}
void ISettingsProvider::Value::setSize(const Vector2<int>& size) noexcept {
    setInt(size.x, size.y);
}
void ISettingsProvider::Value::setPoint2i(const Vector2<int>& point) noexcept {
    setInt(point.x, point.y);
}
void ISettingsProvider::Value::setPoint2f(const Vector2<float>& point) noexcept {
    setFloat(point.x, point.y);
}
void ISettingsProvider::Value::setBool(bool value) noexcept { setInt(value ? 1 : 0); }

// Returns false and keeps the old value when the text is null or memory runs out.
bool ISettingsProvider::Value::setString(const char* text) noexcept {
    if (!text) return false;
    const size_t length = std::strlen(text);
    char* copy = new (std::nothrow) char[length + 1];
    if (!copy) return false;
    std::memcpy(copy, text, length + 1);
    // Only now is the old text freed: `text` may point into it, as when a value is set from its
    // own asString(), and the copy has to be complete by then.
    reset();
    std::memcpy(payload_.i, &copy, sizeof copy);
    type_ = Type::String;
    return true;
}

void ISettingsProvider::Value::swap(Value& a, Value& b) noexcept {
    const Payload payload = a.payload_;
    const Type type = a.type_;
    a.payload_ = b.payload_;
    a.type_ = b.type_;
    b.payload_ = payload;
    b.type_ = type;
}

namespace {

// Copies payload word k to outs[k] as T, skipping null outputs.
template <typename T, size_t N>
void copyWords(const int32_t* words, T* const (&outs)[N]) noexcept {
    static_assert(sizeof(T) == sizeof(int32_t), "payload words are 32-bit");
    for (size_t k = 0; k < N; ++k)
        if (outs[k]) std::memcpy(outs[k], &words[k], sizeof(T));
}

}  // namespace

// The outputs are written before the tag is compared, so they can change even when the result is
// false. The count must match exactly: an Int2 of {3, 4} gives this overload x = 3 and false.
bool ISettingsProvider::Value::getInt(int* x) const noexcept {
    copyWords(payload_.i, {x});
    return is(Type::Int1);
}
bool ISettingsProvider::Value::getInt(int* x, int* y) const noexcept {
    copyWords(payload_.i, {x, y});
    return is(Type::Int2);
}
bool ISettingsProvider::Value::getInt(int* x, int* y, int* z) const noexcept {
    copyWords(payload_.i, {x, y, z});
    return is(Type::Int3);
}
bool ISettingsProvider::Value::getInt(int* x, int* y, int* z, int* w) const noexcept {
    copyWords(payload_.i, {x, y, z, w});
    return is(Type::Int4);
}
// No conversion from int takes place: after setInt(1) this returns false and x receives the bits
// of the integer 1, not 1.0f.
bool ISettingsProvider::Value::getFloat(float* x) const noexcept {
    copyWords(payload_.i, {x});
    return is(Type::Float1);
}
bool ISettingsProvider::Value::getFloat(float* x, float* y) const noexcept {
    copyWords(payload_.i, {x, y});
    return is(Type::Float2);
}
bool ISettingsProvider::Value::getFloat(float* x, float* y, float* z) const noexcept {
    copyWords(payload_.i, {x, y, z});
    return is(Type::Float3);
}
bool ISettingsProvider::Value::getFloat(float* x, float* y, float* z, float* w) const noexcept {
    copyWords(payload_.i, {x, y, z, w});
    return is(Type::Float4);
}
bool ISettingsProvider::Value::getRect(BaseRect<int>* rect) const noexcept {
    // Null is handled first because the member addresses below need an object; the call then only
    // asks for the type.
    if (!rect) return is(Type::Int4);
    return getInt(&rect->x, &rect->y, &rect->width, &rect->height);
}
bool ISettingsProvider::Value::getSize(Vector2<int>* size) const noexcept {
    if (!size) return is(Type::Int2);
    return getInt(&size->x, &size->y);
}
bool ISettingsProvider::Value::getPoint2i(Vector2<int>* point) const noexcept {
    return getSize(point);
}
bool ISettingsProvider::Value::getPoint2f(Vector2<float>* point) const noexcept {
    if (!point) return is(Type::Float2);
    return getFloat(&point->x, &point->y);
}
bool ISettingsProvider::Value::getBool(bool* value) const noexcept {
    if (value) *value = payload_.i[0] != 0;
    return is(Type::Int1);
}

bool ISettingsProvider::Value::getString(char* buffer, size_t capacity) const noexcept {
    // Without room for even a NUL this is a pure type test; it also keeps capacity - 1 below from
    // wrapping around at 0.
    if (!buffer || capacity == 0) return is(Type::String);
    size_t n = 0;
    if (is(Type::String)) {
        const char* text = this->text();
        while (n < capacity - 1 && text[n] != '\0') ++n;
        std::memcpy(buffer, text, n);
    }
    // A value of another type gives an empty string and false. The result speaks of the type, not
    // of the fit: "abcdef" read into 4 bytes gives "abc" and true.
    buffer[n] = '\0';
    return is(Type::String);
}

// Unlike the getters, the as... readers fall back to the default on any other tag, so asInt on a
// Float1 of 2.0f gives defaultValue, not 2.
int ISettingsProvider::Value::asInt(int defaultValue) const noexcept {
    return is(Type::Int1) ? payload_.i[0] : defaultValue;
}
bool ISettingsProvider::Value::asBool(bool defaultValue) const noexcept {
    return is(Type::Int1) ? payload_.i[0] != 0 : defaultValue;
}
float ISettingsProvider::Value::asFloat(float defaultValue) const noexcept {
    return is(Type::Float1) ? payload_.f[0] : defaultValue;
}
Vector2<float> ISettingsProvider::Value::asPoint2f(
    const Vector2<float>& defaultValue) const noexcept {
    return is(Type::Float2) ? Vector2<float>(payload_.f[0], payload_.f[1]) : defaultValue;
}
Vector2<int> ISettingsProvider::Value::asSize(const Vector2<int>& defaultValue) const noexcept {
    return is(Type::Int2) ? Vector2<int>(payload_.i[0], payload_.i[1]) : defaultValue;
}
Vector2<int> ISettingsProvider::Value::asPoint2i(const Vector2<int>& defaultValue) const noexcept {
    return asSize(defaultValue);
}
BaseRect<int> ISettingsProvider::Value::asRect(const BaseRect<int>& defaultValue) const noexcept {
    return is(Type::Int4)
               ? BaseRect<int>(payload_.i[0], payload_.i[1], payload_.i[2], payload_.i[3])
               : defaultValue;
}
// The pointer is lent, not copied: it dangles once a setter, an assignment or the destructor frees
// the text. On another type the caller's own defaultValue pointer comes back.
const char* ISettingsProvider::Value::asString(const char* defaultValue) const noexcept {
    return is(Type::String) ? text() : defaultValue;
}

// ---- Entry ----

ISettingsProvider::Entry::Entry(const Desc& desc, Value&& value) noexcept
    : value_(static_cast<Value&&>(value)), desc_(desc) {}

ISettingsProvider::Entry::Entry(Entry&& other) noexcept
    : value_(static_cast<Value&&>(other.value_)), desc_(other.desc_) {}

ISettingsProvider::Entry& ISettingsProvider::Entry::operator=(Entry&& other) noexcept {
    if (this == &other) return *this;
    desc_ = other.desc_;
    value_ = static_cast<Value&&>(other.value_);
    return *this;
}

void ISettingsProvider::Entry::swap(Entry& a, Entry& b) noexcept {
    const Desc desc = a.desc_;
    a.desc_ = b.desc_;
    b.desc_ = desc;
    Value::swap(a.value_, b.value_);
}

// ---- helpers ----

void ISettingsProvider::setDesc(const char* section, const char* parameter, const Desc& desc) {
    setDesc(Key(section, parameter), desc);
}

void ISettingsProvider::setValue(const char* section, const char* parameter, Value&& value) {
    setValue(Key(section, parameter), static_cast<Value&&>(value));
}

void ISettingsProvider::setEntry(const Key& key, const Desc& desc, Value&& value) {
    // The caller's value is emptied into this local entry before setEntry(key, ...) runs, and is
    // Null afterwards whatever that call does.
    Entry entry(desc, static_cast<Value&&>(value));
    setEntry(key, static_cast<Entry&&>(entry));
}

void ISettingsProvider::setEntry(const char* section, const char* parameter, const Desc& desc,
                                 Value&& value) {
    setEntry(Key(section, parameter), desc, static_cast<Value&&>(value));
}

// Hands out a reference to the value inside the entry that getEntry gives, so it is good only as
// long as that entry; getDesc returns a copy instead.
const ISettingsProvider::Value& ISettingsProvider::getValue(const Key& key) const {
    return getEntry(key).getValue();
}

const ISettingsProvider::Value& ISettingsProvider::getValue(const char* section,
                                                            const char* parameter) const {
    return getValue(Key(section, parameter));
}

ISettingsProvider::Desc ISettingsProvider::getDesc(const Key& key) const {
    return getEntry(key).getDesc();
}

ISettingsProvider::Desc ISettingsProvider::getDesc(const char* section,
                                                   const char* parameter) const {
    return getDesc(Key(section, parameter));
}

}  // namespace tolm
