#pragma once

#include <tolm/ISettingsProvider.h>

#include <map>
#include <string>

#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// The settings provider: an ordered in-memory store that loads itself from
// and saves itself to an XML settings file:
//
//   <?xml version="1.0"?>
//   <settings>
//   	<section name="system">
//   		<param name="betaMode" type="Value::Int1" x="0" desc="" />
//   	</section>
//   </settings>
//
// A param's type is one of "Value::Int1".."Value::Int4",
// "Value::Float1".."Value::Float4" (numbers in x, y, z, w as the type needs)
// or "Value::String" (text in `text`); `desc` is optional when reading.
// Entries are kept (and saved) in key order.
//
// Thread safety: none; see ISettingsProvider.
class Config final : public PublicObjectImpl<tolm::ISettingsProvider> {
public:
    using Key = tolm::ISettingsProvider::Key;
    using Value = tolm::ISettingsProvider::Value;
    using Desc = tolm::ISettingsProvider::Desc;
    using Entry = tolm::ISettingsProvider::Entry;
    using Error = tolm::ISettingsProvider::Error;

    // A new provider loaded from `path`; null for a null path or a failed
    // load.
    static tolm::Ref<Config> create(const char* path);
    // A new empty provider (no default path).
    static tolm::Ref<Config> create();

    const char* getDefaultPath() const override;
    // Parses the file into a fresh store and takes it over only when the whole
    // file was read: on any failure the entries and the default path stay as
    // they were.
    tolm::Result<Error> load(const char* path) override;
    bool save(const char* path) const override;
    void clear() override;
    bool isEmpty() const override;
    void setDesc(const Key& key, const Desc& desc) override;
    void setValue(const Key& key, Value&& value) override;
    void setEntry(const Key& key, Entry&& entry) override;
    const Entry& getEntry(const Key& key) const override;

    using tolm::ISettingsProvider::setDesc;
    using tolm::ISettingsProvider::setEntry;
    using tolm::ISettingsProvider::setValue;

    using Entries = std::map<Key, Entry>;

private:
    Config() = default;

    Entries entries_;
    std::string defaultPath_;
};

// Number reading of the settings file, from attribute text.
// Integer: leading white space skipped, an optional minus sign, then "0x" or
// "0X" for hexadecimal, else decimal; the longest valid prefix is converted,
// saturating at the 32-bit limits; 2147483647 when no digit can be read.
int parseSettingsInt(const char* text) noexcept;
// Float: a C decimal or hexadecimal floating-point text (read in the "C"
// locale), as double; beyond the float range +-infinity; 3.4028235e38 (the
// largest float) when nothing can be read.
float parseSettingsFloat(const char* text) noexcept;

}  // namespace tolm_internal
