/*
 * Makes single descriptors from the factory's configuration of a model version and moves their
 * bytes in and out of archives and caller buffers. A record carries no length, so its version is
 * read first and the configuration of that version supplies the length. The bytes sit in a Buffer
 * that may be shared with a batch; load, clear and setDescriptor then change the batch's slot as
 * well. save and load keep one layout: an optional signature word, the version word, then length_
 * raw bytes.
 */
#include "Descriptor/CNNDescriptor.h"

#include <tolm/ISettingsProvider.h>
#include <tolm/Log.h>

#include <cstring>
#include <new>
#include <vector>

#include "Descriptor/CNNDescriptorTraits.h"
#include "Descriptor/DescriptorFactory.h"
#include "Descriptor/Record.h"
#include "SDK/ExceptionHandler.h"

namespace tolm_internal {

using tolm::TOLMError;
using SerialError = tolm::ISerializableObject::Error;

CNNDescriptor::CNNDescriptor(DescriptorFactory* factory, uint32_t length, uint32_t payloadLength,
                             uint32_t version, tolm::DescriptorType type, const Buffer* buffer)
    : ManagedPublicObjectImpl<tolm::IDescriptor, DescriptorFactory>(factory),
      length_(length),
      payloadLength_(payloadLength),
      version_(version),
      type_(type),
      storage_(buffer ? *buffer : Buffer::allocate(length)) {}

tolm::Ref<CNNDescriptor> CNNDescriptor::create(DescriptorFactory* factory, uint32_t version,
                                               const Buffer* buffer) {
    try {
        tolm::Ref<tolm::ISettingsProvider> config;
        if (factory) config = factory->getDescriptorConfig(version);
        if (!config) {
            tolm::log::error("[Descriptor] Cant load config for cnn version %i",
                             static_cast<int>(version));
            return nullptr;
        }
        const int payloadLength = config->getValue("descriptor", "payloadLength").asInt(0);
        const char* typeText = config->getValue("descriptor", "type").asString("");
        tolm::DescriptorType type{};
        if (!CNNDescriptorTraits::parseType(typeText, type)) return nullptr;
        const uint32_t length = CNNDescriptorTraits::readLength(*config, version);
        if (length == 0) return nullptr;
        tolm::log::debug(
            "[DescriptorFactory] Create descriptor; length=%i payloadLength=%i type=%s",
            static_cast<int>(length), payloadLength, typeText);
        // The constructor takes the buffer as it is, so a short one has to be refused here. With
        // offset 1024 and length 512 the vector needs at least 1536 bytes; at 1535 holds returns
        // false.
        if (buffer && !buffer->holds(length)) {
            tolm::log::error("[Descriptor] Shared storage too small for a descriptor of %u bytes",
                             length);
            return nullptr;
        }
        return tolm::acquire(new CNNDescriptor(factory, length,
                                               static_cast<uint32_t>(payloadLength), version, type,
                                               buffer));
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return nullptr;
    }
}

tolm::ResultValue<TOLMError, tolm::IDescriptorPtr> CNNDescriptor::create(DescriptorFactory* factory,
                                                                         tolm::IArchive* archive,
                                                                         uint32_t flags,
                                                                         const Buffer* buffer) {
    if (!archive) return TOLMError::InvalidInput;
    switch (record::readSignature(*archive, flags, record::kDescriptorSignature)) {
        case record::SignatureCheck::Ok:
            break;
        case record::SignatureCheck::ReadFailed:
            tolm::log::error("[CNNDescriptor] Can't read signature from archive");
            return TOLMError::InvalidInput;
        case record::SignatureCheck::Mismatch:
            tolm::log::error("[CNNDescriptor] Signature error");
            return TOLMError::InvalidInput;
    }
    uint32_t version = 0;
    if (!record::readWord(*archive, version)) {
        tolm::log::error("[CNNDescriptor] Can't read version, from archive");
        return TOLMError::InvalidInput;
    }
    // The version alone decides how many bytes follow, so the descriptor is made before they are
    // read. A buffer that is too short or a failed allocation also gives null here and is reported
    // as Internal.
    tolm::Ref<CNNDescriptor> descriptor = create(factory, version, buffer);
    if (!descriptor) return TOLMError::Internal;
    // The bytes go straight into the new descriptor, without the staging that load uses: on a
    // short read the descriptor is dropped and never reaches the caller.
    if (!archive->read(descriptor->storage_.data(), descriptor->length_)) {
        tolm::log::error("[CNNDescriptor] Can't load descriptor from archive, %s",
                         "Error during archive reading");
        return TOLMError::InvalidInput;
    }
    return {TOLMError::Ok, std::move(descriptor)};
}

// Has to count the same parts that save writes. For 512 descriptor bytes that is 4 + 512 = 516,
// plus the signature's size where flags asks for one.
void CNNDescriptor::getSize(tolm::Sizer& sizer, uint32_t flags) const {
    sizer << record::signatureSize(flags) + 4 + size_t{length_};
}

tolm::Result<SerialError> CNNDescriptor::save(tolm::IArchive* archive, uint32_t flags) const {
    if (!archive) return SerialError::InputArchive;
    archive->setSizeHint(record::signatureSize(flags) + 4 + size_t{length_});
    // Nothing in the record says whether a signature is present, so load has to be given flags
    // that agree with those used here.
    if (record::hasSignature(flags) && !record::writeWord(*archive, record::kDescriptorSignature))
        return SerialError::ArchiveWrite;
    if (!record::writeWord(*archive, version_)) return SerialError::ArchiveWrite;
    if (!archive->write(storage_.data(), length_)) return SerialError::ArchiveWrite;
    return SerialError::Ok;
}

tolm::Result<SerialError> CNNDescriptor::load(tolm::IArchive* archive, uint32_t flags) {
    // An exception here is a failed allocation (the staging area, a
    // configuration lookup): the record cannot be taken in, nothing changed.
    try {
        if (!archive) return SerialError::InputArchive;
        switch (record::readSignature(*archive, flags, record::kDescriptorSignature)) {
            case record::SignatureCheck::Ok:
                break;
            case record::SignatureCheck::ReadFailed:
                return SerialError::ArchiveRead;
            case record::SignatureCheck::Mismatch:
                return SerialError::Signature;
        }
        uint32_t version = 0;
        if (!record::readWord(*archive, version)) return SerialError::ArchiveRead;
        // The record has no length field: its bytes are only meaningful when its
        // version's descriptors are as long as this one.
        if (!acceptsVersion(version)) return SerialError::Size;
        // Read aside so that a short archive leaves the descriptor as it was.
        std::vector<uint8_t> bytes(length_);
        if (!archive->read(bytes.data(), bytes.size())) return SerialError::ArchiveRead;
        std::memcpy(storage_.data(), bytes.data(), bytes.size());
        version_ = version;
        return SerialError::Ok;
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return SerialError::Size;
    }
}

bool CNNDescriptor::acceptsVersion(uint32_t version) const {
    // Version 0 is the label of a cleared descriptor and has no length.
    if (version == version_ || version == 0) return true;
    // The reference keeps the factory alive during the query. When the factory is already gone the
    // result is false, so only the current version and 0 still load.
    const tolm::IRefCountedPtr parent = tolm::acquire(getParentObject());
    return parent &&
           static_cast<DescriptorFactory*>(parent.get())->getDescriptorLength(version) == length_;
}

// Length and type stay, so the descriptor can be filled again. From then on version_ is 0, and a
// record of another version has to pass the factory's length comparison in acceptsVersion.
void CNNDescriptor::clear() {
    if (length_) std::memset(storage_.data(), 0, length_);
    version_ = 0;
}

// The buffer must have room for length_ bytes, as no size is passed that could be checked, and
// must not overlap the descriptor's own bytes, which memcpy does not allow.
bool CNNDescriptor::getDescriptor(uint8_t* buffer) const {
    if (!buffer) return false;
    std::memcpy(buffer, storage_.data(), length_);
    return true;
}

void CNNDescriptor::setDescriptor(const uint8_t* buffer) {
    // The method returns nothing, so a null input shows only in the log and the held bytes remain.
    // The version is not touched either way: the caller has to pass bytes of the same model
    // version.
    if (!buffer) {
        tolm::log::error("[CNNDescriptor] setDescriptor: input buffer is nullptr");
        return;
    }
    std::memcpy(storage_.data(), buffer, length_);
}

}  // namespace tolm_internal
