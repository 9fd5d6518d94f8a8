#pragma once

#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// An object with a serialised record that is written to and read from a
// caller's IArchive. Every word of a record is an unsigned 32-bit
// little-endian value; each field is moved in one archive call.
//
// Flags of getSize, load and save: bit 0 (NoSignature) leaves out the
// record's leading signature word. A record must be read with the flags it
// was written with.
struct ISerializableObject : IRefCounted {
    static constexpr uint32_t NoSignature = 1u << 0;

    // Result of load and save.
    enum class Error : uint32_t {
        Ok = 0,
        Size = 1,          // the target cannot hold the stored record
        Signature = 2,     // the signature word is not the expected one
        ArchiveRead = 3,   // the archive failed to deliver the requested bytes
        InputArchive = 4,  // the archive pointer is null
        ArchiveWrite = 5,  // the archive refused a write
    };

    // Adds the size of this object's record, in bytes, to `sizer`.
    virtual void getSize(Sizer& sizer, uint32_t flags = 0) const = 0;
    // Replaces this object's contents with one record read from `archive`.
    virtual Result<Error> load(IArchive* archive, uint32_t flags = 0) = 0;
    // Writes this object's record to `archive`, announcing its size first
    // through setSizeHint.
    virtual Result<Error> save(IArchive* archive, uint32_t flags = 0) const = 0;
};

}  // namespace tolm
