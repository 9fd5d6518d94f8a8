#pragma once

#include <tolm/DescriptorType.h>
#include <tolm/IDataStorageObject.h>

#include <cstdint>

namespace tolm {

// A face (or human) descriptor: a fixed-length byte vector computed by the
// network of one model version. Made by the engine's createDescriptor; the
// length is fixed by the model version's configuration.
//
// Record (see ISerializableObject): signature 0x7064 (absent with
// NoSignature), the model version, then getDescriptorLength() bytes. The
// record carries no length: a reader knows it from the version.
//
// Thread safety: reading one descriptor from several threads is safe;
// writing it (setDescriptor, load, clear) while another thread reads it, or
// while a batch that shares its bytes is changed, is not.
struct IDescriptor : IDataStorageObject {
    // getSize adds 4 (signature, unless NoSignature) + 4 + length.
    //
    // load: InputArchive for a null archive; Signature when the signature
    // word is not 0x7064; ArchiveRead when the archive runs short; Size when
    // the record's version has a descriptor length other than this one's (or
    // none known). On failure the descriptor is unchanged; on success it takes
    // the record's version and bytes.
    //
    // save: InputArchive for a null archive; ArchiveWrite when the archive
    // refuses a write.
    //
    // clear: all bytes zero and version 0.

    virtual uint32_t getModelVersion() const = 0;
    virtual DescriptorType getDescriptorType() const = 0;
    // Length in bytes.
    virtual uint32_t getDescriptorLength() const = 0;
    // Copies getDescriptorLength() bytes to `buffer`; false (nothing copied)
    // for a null buffer.
    virtual bool getDescriptor(uint8_t* buffer) const = 0;
    // Copies getDescriptorLength() bytes from `buffer`; a null buffer is
    // refused (logged, the descriptor unchanged).
    virtual void setDescriptor(const uint8_t* buffer) = 0;
};

using IDescriptorPtr = Ref<IDescriptor>;

}  // namespace tolm
