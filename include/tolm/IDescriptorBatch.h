#pragma once

#include <tolm/DescriptorType.h>
#include <tolm/IDataStorageObject.h>
#include <tolm/IDescriptor.h>
#include <tolm/Result.h>

#include <cstdint>

namespace tolm {

// A fixed-capacity array of descriptors of one model version, stored back to
// back in one contiguous block: slot i holds bytes [i * length, (i + 1) *
// length). Slots 0 to getCount() - 1 are valid. Made by the engine's
// createDescriptorBatch.
//
// Record (see ISerializableObject): signature 0x01007064 (absent with
// NoSignature), the model version, the capacity of the saved batch, the
// count, then count * length bytes. The record carries no length: a reader
// uses its own.
//
// Thread safety: none. One batch must not be changed by two threads at once,
// nor read while it is changed.
struct IDescriptorBatch : IDataStorageObject {
    // Result of the editing operations.
    enum class Error : uint32_t {
        Ok = 0,
        InvalidInput = 1,  // null argument, zero count, offset or range outside the source
        BatchFull = 2,     // not enough free slots
        Incompatible = 3,  // other model version or length, or an unknown record signature
        IoError = 5,       // the archive failed to deliver bytes
        OutOfRange = 6,    // index not below the count
    };

    // getSize adds 4 (signature, unless NoSignature) + 12 + length *
    // getMaxCount(): the size of a full batch, however many it holds.
    //
    // load replaces the contents with one batch record: InputArchive for a
    // null archive; Signature for a wrong signature; ArchiveRead when the
    // archive runs short; Size when the stored capacity or count exceeds this
    // batch's capacity, or when the stored version's descriptor length is not
    // this batch's. On failure the batch is unchanged. On success the count is
    // the stored count and, when it is not 0, the version the stored version.
    //
    // save writes count * length bytes of slots (the size hint is 16 + count
    // * length, 12 + ... with NoSignature).
    //
    // clear sets the count to 0; the bytes and the version stay.
    //
    // The add forms answer InvalidInput for a null argument, a zero count or
    // a range outside the source's count; Incompatible for another version
    // or length; BatchFull when the free slots do not suffice. A refused add
    // changes nothing.

    // Appends one descriptor of this batch's version and length.
    virtual Result<Error> add(IDescriptor* descriptor) = 0;
    // Appends the slots from `offset` to the end of `batch`.
    virtual Result<Error> add(IDescriptorBatch* batch, uint32_t offset) = 0;
    // Appends `count` slots of `batch` starting at `offset`.
    virtual Result<Error> add(IDescriptorBatch* batch, uint32_t offset, uint32_t count) = 0;
    // Removes slot `index` by moving the last descriptor into it.
    virtual Result<Error> removeFast(uint32_t index) = 0;
    // Removes slot `index`, keeping the order of the others.
    virtual Result<Error> removeSlow(uint32_t index) = 0;
    // Appends the descriptors of one batch record or one descriptor record
    // (always with its signature). Both codes are set on every path: the
    // serialisation code, and as value the editing code.
    virtual ResultValue<ISerializableObject::Error, Result<Error>> loadAndAdd(
        IArchive* archive) = 0;

    virtual uint32_t getMaxCount() const = 0;
    virtual uint32_t getCount() const = 0;
    virtual uint32_t getModelVersion() const = 0;
    virtual DescriptorType getDescriptorType() const = 0;
    // Bytes per descriptor.
    virtual uint32_t getDescriptorLength() const = 0;

    // Both descriptor getters answer InvalidInput for an index not below the
    // count and ModuleNotInitialized once the engine that made the batch is
    // gone.

    // A new descriptor holding a copy of slot `index`.
    virtual ResultValue<TOLMError, IDescriptorPtr> getDescriptorSlow(uint32_t index) const = 0;
    // A new descriptor whose bytes are slot `index` of this batch: writes
    // through it change the slot, and later removals or loads of the batch
    // change what it reads. It keeps the batch's storage alive.
    virtual ResultValue<TOLMError, IDescriptorPtr> getDescriptorFast(uint32_t index) = 0;
};

using IDescriptorBatchPtr = Ref<IDescriptorBatch>;

}  // namespace tolm
