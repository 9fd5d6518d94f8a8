#pragma once

#include <tolm/IDescriptor.h>
#include <tolm/Result.h>

#include <cstdint>

#include "Descriptor/Buffer.h"
#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

class DescriptorFactory;
struct DescriptorDecoder;

// The descriptor: `length` bytes at the buffer's offset, the model version
// that produced them and the descriptor type. Made only by the descriptor
// factory, whose configuration of the version gives length and type; it
// holds the factory weakly and is handed back to it when its last reference
// goes. A descriptor taken from a batch with getDescriptorFast shares the
// batch's storage.
//
// Thread safety: see tolm::IDescriptor; only the reference counts are atomic.
class CNNDescriptor final : public ManagedPublicObjectImpl<tolm::IDescriptor, DescriptorFactory> {
public:
    // A descriptor of `version` configured by the factory; null (logged) when
    // the version has no usable configuration or `buffer` is too short.
    static tolm::Ref<CNNDescriptor> create(DescriptorFactory* factory, uint32_t version,
                                           const Buffer* buffer);
    // A descriptor read from one record of `archive`: InvalidInput for a null
    // archive or a record that cannot be read, Internal when the record's
    // version has no usable configuration.
    static tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorPtr> create(
        DescriptorFactory* factory, tolm::IArchive* archive, uint32_t flags, const Buffer* buffer);

    void getSize(tolm::Sizer& sizer, uint32_t flags) const override;
    tolm::Result<Error> load(tolm::IArchive* archive, uint32_t flags) override;
    tolm::Result<Error> save(tolm::IArchive* archive, uint32_t flags) const override;
    void clear() override;

    uint32_t getModelVersion() const override { return version_; }
    tolm::DescriptorType getDescriptorType() const override { return type_; }
    uint32_t getDescriptorLength() const override { return length_; }
    bool getDescriptor(uint8_t* buffer) const override;
    void setDescriptor(const uint8_t* buffer) override;

    uint32_t getPayloadLength() const noexcept { return payloadLength_; }
    // The getDescriptorLength() bytes themselves, read in place (no copy).
    const uint8_t* bytes() const noexcept { return storage_.data(); }

private:
    // The extraction's decoding writes bytes, version and type in place.
    friend struct DescriptorDecoder;

    // `buffer` null: the descriptor allocates its own zero-filled bytes (throws
    // std::bad_alloc when it cannot). Otherwise it shares the buffer's vector,
    // which must hold `length` bytes behind the buffer's offset.
    CNNDescriptor(DescriptorFactory* factory, uint32_t length, uint32_t payloadLength,
                  uint32_t version, tolm::DescriptorType type, const Buffer* buffer);

    // Whether a record of `version` has this descriptor's length, as the
    // factory's configuration of that version says.
    bool acceptsVersion(uint32_t version) const;

    uint32_t length_;
    uint32_t payloadLength_;
    uint32_t version_;
    tolm::DescriptorType type_;
    Buffer storage_;
};

}  // namespace tolm_internal
