#pragma once

#include <tolm/IDescriptorBatch.h>
#include <tolm/Result.h>

#include <cstdint>

#include "Descriptor/Buffer.h"
#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

class DescriptorFactory;
struct DescriptorDecoder;

// The descriptor batch: `maxCount` slots of `length` bytes in one zero-filled,
// 32-byte aligned block (offset 0), of which the first `count` are valid.
// Made only by the descriptor factory; it holds the factory weakly twice:
// through its reference-counting base (to be handed back when its last
// reference goes) and to make the descriptors of getDescriptorSlow and
// getDescriptorFast.
//
// Thread safety: see tolm::IDescriptorBatch.
class CNNDescriptorBatch final
    : public ManagedPublicObjectImpl<tolm::IDescriptorBatch, DescriptorFactory> {
public:
    using Error = tolm::IDescriptorBatch::Error;
    using SerialError = tolm::ISerializableObject::Error;

    ~CNNDescriptorBatch() override;

    // An empty batch of `size` slots of `version`, configured by the factory;
    // null (logged) when the version has no usable configuration or the
    // block would not fit in 32-bit offsets.
    static tolm::Ref<CNNDescriptorBatch> create(DescriptorFactory* factory, uint32_t size,
                                                int32_t version);

    void getSize(tolm::Sizer& sizer, uint32_t flags) const override;
    tolm::Result<SerialError> load(tolm::IArchive* archive, uint32_t flags) override;
    tolm::Result<SerialError> save(tolm::IArchive* archive, uint32_t flags) const override;
    void clear() override { count_ = 0; }

    tolm::Result<Error> add(tolm::IDescriptor* descriptor) override;
    tolm::Result<Error> add(tolm::IDescriptorBatch* batch, uint32_t offset) override;
    tolm::Result<Error> add(tolm::IDescriptorBatch* batch, uint32_t offset,
                            uint32_t count) override;
    tolm::Result<Error> removeFast(uint32_t index) override;
    tolm::Result<Error> removeSlow(uint32_t index) override;
    tolm::ResultValue<SerialError, tolm::Result<Error>> loadAndAdd(
        tolm::IArchive* archive) override;

    uint32_t getMaxCount() const override { return maxCount_; }
    uint32_t getCount() const override { return count_; }
    uint32_t getModelVersion() const override { return version_; }
    tolm::DescriptorType getDescriptorType() const override { return type_; }
    uint32_t getDescriptorLength() const override { return length_; }
    // The block of all slots, read in place: slot i starts at
    // bytes() + i * getDescriptorLength().
    const uint8_t* bytes() const noexcept { return storage_.data(); }

    tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorPtr> getDescriptorSlow(
        uint32_t index) const override;
    tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorPtr> getDescriptorFast(
        uint32_t index) override;

private:
    // The extraction's decoding writes bytes, version and type in place.
    friend struct DescriptorDecoder;

    // Throws std::bad_alloc when the block cannot be allocated; create has
    // checked that maxCount * length fits.
    CNNDescriptorBatch(DescriptorFactory* factory, uint32_t maxCount, uint32_t length,
                       uint32_t version, tolm::DescriptorType type);

    // The steps getDescriptorSlow and getDescriptorFast share: the index
    // check, the factory lock and the exception guard around `make`, which
    // creates the descriptor through the locked factory.
    template <typename Make>
    tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorPtr> descriptorAt(uint32_t index,
                                                                          const char* operation,
                                                                          Make&& make) const;
    uint8_t* slot(uint32_t index) const noexcept {
        return storage_.data() + size_t{index} * length_;
    }

    uint32_t maxCount_;
    uint32_t count_ = 0;
    uint32_t length_;
    Buffer storage_;
    uint32_t version_;
    tolm::DescriptorType type_;
    DescriptorFactory* factoryForDescriptors_;
};

}  // namespace tolm_internal
