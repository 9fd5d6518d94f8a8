/*
 * Packs descriptors of one version and one length into a single block, where slots can be
 * appended, removed, saved, loaded and handed out as single descriptors. Slots below count_ are
 * valid, and the methods here raise count_ only after the new bytes are in place, so a failed call
 * leaves the valid slots as they were. load replaces the contents and may change the version,
 * while add and loadAndAdd append and insist on the same version. Handing out a descriptor goes
 * through the weakly held factory and fails once that is gone.
 */
#include "Descriptor/CNNDescriptorBatch.h"

#include <tolm/ISettingsProvider.h>
#include <tolm/Log.h>

#include <cstring>
#include <limits>
#include <vector>

#include "Descriptor/CNNDescriptor.h"
#include "Descriptor/CNNDescriptorTraits.h"
#include "Descriptor/DescriptorFactory.h"
#include "Descriptor/Record.h"
#include "Descriptor/WeakLock.h"
#include "SDK/ExceptionHandler.h"

namespace tolm_internal {

using tolm::TOLMError;
using Error = CNNDescriptorBatch::Error;
using SerialError = CNNDescriptorBatch::SerialError;

CNNDescriptorBatch::CNNDescriptorBatch(DescriptorFactory* factory, uint32_t maxCount,
                                       uint32_t length, uint32_t version, tolm::DescriptorType type)
    : ManagedPublicObjectImpl<tolm::IDescriptorBatch, DescriptorFactory>(factory),
      maxCount_(maxCount),
      length_(length),
      storage_(Buffer::allocate(size_t{maxCount} * length)),
      version_(version),
      type_(type),
      factoryForDescriptors_(factory) {
    // Taken last, after the block has been allocated. If the allocation throws, the destructor
    // does not run, so a weak reference taken earlier would not be given back.
    if (factoryForDescriptors_) factoryForDescriptors_->retainWeak();
}

CNNDescriptorBatch::~CNNDescriptorBatch() {
    if (factoryForDescriptors_) factoryForDescriptors_->releaseWeak();
}

tolm::Ref<CNNDescriptorBatch> CNNDescriptorBatch::create(DescriptorFactory* factory, uint32_t size,
                                                         int32_t version) {
    try {
        tolm::Ref<tolm::ISettingsProvider> config;
        if (factory) config = factory->getDescriptorConfig(static_cast<uint32_t>(version));
        if (!config) {
            tolm::log::error("[CNNDescriptorBatch] Cant read params of descriptor version %i",
                             version);
            return nullptr;
        }
        const char* typeText = config->getValue("descriptor", "type").asString("face");
        tolm::DescriptorType type{};
        if (!CNNDescriptorTraits::parseType(typeText, type)) return nullptr;
        const uint32_t length =
            CNNDescriptorTraits::readLength(*config, static_cast<uint32_t>(version));
        if (length == 0) return nullptr;
        tolm::log::debug(
            "[CNNDescriptorBatch] init descriptor batch with descriptorLength = %i (version %i, "
            "type %s)",
            static_cast<int>(length), version, typeText);
        // Slot offsets are 32-bit (descriptors over a slot keep a 32-bit
        // offset), and on a 32-bit target the product must not wrap.
        const uint64_t bytes = uint64_t{size} * length;
        // With 512-byte descriptors, 8388607 slots need 4294966784 bytes and pass, while 8388608
        // slots need 4294967296, one more than 32 bits can hold, and are refused. A size of 0
        // passes and gives a batch that is full from the start.
        if (bytes > std::numeric_limits<uint32_t>::max() ||
            bytes > std::numeric_limits<size_t>::max()) {
            tolm::log::error(
                "[CNNDescriptorBatch] A batch of %u descriptors of %u bytes is too large", size,
                length);
            return nullptr;
        }
        return tolm::acquire(
            new CNNDescriptorBatch(factory, size, length, static_cast<uint32_t>(version), type));
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return nullptr;
    }
}

// Counts all slots, filled or not, so it is an upper bound for what save writes. With 10 slots of
// 512 bytes and 3 filled, this gives 12 + 5120 = 5132 plus the signature, while save hints 12 +
// 1536 = 1548 plus the signature. The 12 bytes are the version, capacity and count words.
void CNNDescriptorBatch::getSize(tolm::Sizer& sizer, uint32_t flags) const {
    sizer << record::signatureSize(flags) + 12 + size_t{length_} * maxCount_;
}

tolm::Result<SerialError> CNNDescriptorBatch::save(tolm::IArchive* archive, uint32_t flags) const {
    if (!archive) return SerialError::InputArchive;
    const size_t dataSize = size_t{count_} * length_;
    archive->setSizeHint(record::signatureSize(flags) + 12 + dataSize);
    if (record::hasSignature(flags) && !record::writeWord(*archive, record::kBatchSignature))
        return SerialError::ArchiveWrite;
    // The order of these three words is fixed by the readers: load and loadAndAdd take the version
    // first, then the capacity, then the count.
    if (!record::writeWord(*archive, version_) || !record::writeWord(*archive, maxCount_) ||
        !record::writeWord(*archive, count_))
        return SerialError::ArchiveWrite;
    // Written even when empty: readers expect the data call.
    if (!archive->write(storage_.data(), dataSize)) return SerialError::ArchiveWrite;
    return SerialError::Ok;
}

tolm::Result<SerialError> CNNDescriptorBatch::load(tolm::IArchive* archive, uint32_t flags) {
    // An exception here is a failed allocation (the staging area, a
    // configuration lookup): the record cannot be taken in, nothing changed.
    try {
        if (!archive) return SerialError::InputArchive;
        switch (record::readSignature(*archive, flags, record::kBatchSignature)) {
            case record::SignatureCheck::Ok:
                break;
            case record::SignatureCheck::ReadFailed:
                tolm::log::error("[CNNDescriptorBatch] load: cant read signature");
                return SerialError::ArchiveRead;
            case record::SignatureCheck::Mismatch:
                tolm::log::error("[CNNDescriptorBatch] load: wrong signature");
                return SerialError::Signature;
        }
        uint32_t version = 0, storedMaxCount = 0, storedCount = 0;
        if (!record::readWord(*archive, version) || !record::readWord(*archive, storedMaxCount))
            return SerialError::ArchiveRead;
        // The stored capacity has to fit as well as the stored count: a record from a batch of 100
        // slots is refused by a batch of 50, even if it holds only 3 descriptors. The limit is
        // maxCount_ and not the free slots, because the present contents are replaced.
        if (storedMaxCount > maxCount_) {
            tolm::log::error("[CNNDescriptorBatch] load: batch size is not enough");
            return SerialError::Size;
        }
        if (!record::readWord(*archive, storedCount)) return SerialError::ArchiveRead;
        if (storedCount > maxCount_) {
            tolm::log::error("[CNNDescriptorBatch] load: batch size is not enough");
            return SerialError::Size;
        }
        // An empty record empties the batch whatever version it names, and the batch keeps its own
        // version. It returns before the length check, so the factory is not needed.
        if (storedCount == 0) {
            count_ = 0;
            return SerialError::Ok;
        }
        // With an equal version the length is already known to match, so such a record loads even
        // after the factory is gone.
        if (version != version_) {
            // The record has no length field; its slots are only this batch's
            // slots when its version's descriptors are as long.
            WeakLock<DescriptorFactory> factory(factoryForDescriptors_);
            if (!factory || factory->getDescriptorLength(version) != length_) {
                tolm::log::error(
                    "[CNNDescriptorBatch] load: descriptors of version %u are not %u bytes long",
                    version, length_);
                return SerialError::Size;
            }
        }
        // Read aside and take the contents over only when all bytes arrived, so
        // that a short archive leaves the batch as it was.
        std::vector<uint8_t> bytes(size_t{storedCount} * length_);
        if (!archive->read(bytes.data(), bytes.size())) return SerialError::ArchiveRead;
        std::memcpy(storage_.data(), bytes.data(), bytes.size());
        count_ = storedCount;
        // The version is a single label for all slots, so it changes only here, together with the
        // complete replacement of the contents.
        version_ = version;
        return SerialError::Ok;
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return SerialError::Size;
    }
}

// Appends one record of either kind, told apart by the signature, which is therefore required and
// not governed by flags. The first part of the result reports on reading the archive, the second
// on the batch. A record that reads well but does not suit the batch gives Ok in the first and
// Incompatible or BatchFull in the second.
tolm::ResultValue<SerialError, tolm::Result<Error>> CNNDescriptorBatch::loadAndAdd(
    tolm::IArchive* archive) {
    using Outcome = tolm::ResultValue<SerialError, tolm::Result<Error>>;
    if (!archive) {
        tolm::log::error("[CNNDescriptorBatch] loadAndAdd: archive is not provided");
        return Outcome(SerialError::InputArchive, Error::InvalidInput);
    }
    uint32_t signature = 0;
    if (!record::readWord(*archive, signature)) {
        tolm::log::error("[CNNDescriptorBatch] loadAndAdd: cant read signature");
        return Outcome(SerialError::Signature, Error::IoError);
    }
    const bool batchRecord = signature == record::kBatchSignature;
    if (!batchRecord && signature != record::kDescriptorSignature) {
        tolm::log::error("[CNNDescriptorBatch] loadAndAdd: wrong signature %i",
                         static_cast<int>(signature));
        return Outcome(SerialError::Signature, Error::Incompatible);
    }
    uint32_t version = 0;
    if (!record::readWord(*archive, version)) {
        tolm::log::error("[CNNDescriptorBatch] loadAndAdd: cant read from archive");
        return Outcome(SerialError::ArchiveRead, Error::IoError);
    }
    // Equal length is not enough here, unlike in load: the slots already held keep their version,
    // and the batch has one version for all of them. The rule holds for an empty batch too.
    if (version != version_) {
        tolm::log::error("[CNNDescriptorBatch] loadAndAdd: wrong version %i %i",
                         static_cast<int>(version_), static_cast<int>(version));
        return Outcome(SerialError::Ok, Error::Incompatible);
    }
    // Cannot wrap, because count_ stays at or below maxCount_.
    const uint32_t freeSlots = maxCount_ - count_;
    // A single descriptor's record has no capacity or count word; its bytes follow the version
    // directly, so the number stays 1.
    uint32_t number = 1;
    if (batchRecord) {
        uint32_t storedMaxCount = 0;
        if (!record::readWord(*archive, storedMaxCount)) {
            tolm::log::error("[CNNDescriptorBatch] loadAndAdd: cant read from archive");
            return Outcome(SerialError::ArchiveRead, Error::IoError);
        }
        // The stored capacity, not the stored count, must fit.
        if (storedMaxCount > freeSlots) {
            tolm::log::error("[CNNDescriptorBatch] loadAndAdd: batch size is not enough");
            return Outcome(SerialError::Ok, Error::BatchFull);
        }
        if (!record::readWord(*archive, number)) {
            tolm::log::error("[CNNDescriptorBatch] loadAndAdd: cant read from archive");
            return Outcome(SerialError::ArchiveRead, Error::IoError);
        }
    }
    // Needed for batch records too, since the stored count is not compared with the stored
    // capacity. With 5 free slots, a record stating capacity 4 and count 9 passes the first
    // comparison and is stopped by this one.
    if (number > freeSlots) {
        tolm::log::error("[CNNDescriptorBatch] loadAndAdd: batch size is not enough");
        return Outcome(SerialError::Ok, Error::BatchFull);
    }
    // Issued even for zero bytes. The slots behind count are free, so a short
    // read changes nothing that is held.
    if (!archive->read(slot(count_), size_t{number} * length_)) {
        tolm::log::error("[CNNDescriptorBatch] loadAndAdd: cant read from archive");
        return Outcome(SerialError::ArchiveRead, Error::IoError);
    }
    count_ += number;
    return Outcome(SerialError::Ok, Error::Ok);
}

tolm::Result<Error> CNNDescriptorBatch::add(tolm::IDescriptor* descriptor) {
    if (!descriptor) {
        tolm::log::error("[CNNDescriptorBatch] add: input descriptor is nullptr");
        return Error::InvalidInput;
    }
    // The length is compared besides the version because getDescriptor is given no size and writes
    // as many bytes as the descriptor has; a longer one would run into the next slot or past the
    // block.
    if (descriptor->getModelVersion() != version_ || descriptor->getDescriptorLength() != length_) {
        tolm::log::error("[CNNDescriptorBatch] incompatible descriptor. Versions: %i %i",
                         static_cast<int>(descriptor->getModelVersion()),
                         static_cast<int>(version_));
        return Error::Incompatible;
    }
    if (count_ == maxCount_) {
        tolm::log::error("[CNNDescriptorBatch] add: batch is full");
        return Error::BatchFull;
    }
    descriptor->getDescriptor(slot(count_));
    ++count_;
    return Error::Ok;
}

tolm::Result<Error> CNNDescriptorBatch::add(tolm::IDescriptorBatch* batch, uint32_t offset) {
    if (!batch) {
        tolm::log::error("[CNNDescriptorBatch] add: input descriptor batch is nullptr");
        return Error::InvalidInput;
    }
    const uint32_t otherCount = batch->getCount();
    // Checked before the subtraction below, which would otherwise wrap. With 5 descriptors in the
    // source, offset 2 appends 3. Offset 5 gets past this check but leaves a count of 0, which the
    // other overload answers with InvalidInput.
    if (otherCount < offset) {
        tolm::log::error(
            "[CNNDescriptorBatch] add: invalid offset! The offset is greater than input "
            "descriptor batch count! Offset: %d, batch count: %d",
            static_cast<int>(offset), static_cast<int>(otherCount));
        return Error::InvalidInput;
    }
    return add(batch, offset, otherCount - offset);
}

tolm::Result<Error> CNNDescriptorBatch::add(tolm::IDescriptorBatch* batch, uint32_t offset,
                                            uint32_t count) {
    if (!batch) {
        tolm::log::error("[CNNDescriptorBatch] add: input descriptor batch is nullptr");
        return Error::InvalidInput;
    }
    if (count == 0) {
        tolm::log::error("[CNNDescriptorBatch] add: count is zero!");
        return Error::InvalidInput;
    }
    // For example, offset 4294967294 and count 3 would add up to 1 in 32 bits and seem to fit a
    // source of 5. Here the offset is compared with 5 - 3 = 2 and refused.
    const uint32_t otherCount = batch->getCount();
    // offset + count may wrap in 32 bits; compare without adding.
    if (count > otherCount || offset > otherCount - count) {
        tolm::log::error(
            "[CNNDescriptorBatch] add: offset+count is greater than input descriptor batch "
            "count! offset: %d, count: %d, batch count: %d",
            static_cast<int>(offset), static_cast<int>(count), static_cast<int>(otherCount));
        return Error::InvalidInput;
    }
    // The copy reads the source's slots directly, which only works on this class, so any other
    // implementation of the interface is refused as Incompatible.
    auto* other = dynamic_cast<CNNDescriptorBatch*>(batch);
    if (batch->getModelVersion() != version_ || !other || other->length_ != length_) {
        tolm::log::error(
            "[CNNDescriptorBatch] add: incompatible descriptor batch. Versions: current: %i, "
            "other: %i",
            static_cast<int>(version_), static_cast<int>(batch->getModelVersion()));
        return Error::Incompatible;
    }
    const uint32_t freeSlots = maxCount_ - count_;
    if (freeSlots < count) {
        tolm::log::error(
            "[CNNDescriptorBatch] add: count to copy is too big! Required space: %d, current "
            "space: %d",
            static_cast<int>(count), static_cast<int>(freeSlots));
        return Error::BatchFull;
    }
    // memmove: the source may be this batch.
    std::memmove(slot(count_), other->slot(offset), size_t{count} * length_);
    // Appending a batch to itself works: with 8 slots and 3 filled, offset 0 and count 3 copy
    // slots 0 to 2 into slots 3 to 5, and the count becomes 6.
    count_ += count;
    return Error::Ok;
}

// Fills the gap with the last descriptor, so the cost does not grow with the count but the order
// changes: removing index 1 from A B C D leaves A D C. A descriptor from getDescriptorFast stays
// bound to its slot, so one taken for B then reads D.
tolm::Result<Error> CNNDescriptorBatch::removeFast(uint32_t index) {
    if (index >= count_) return Error::OutOfRange;
    // The last slot needs no copy, and memcpy must not be given the same slot as source and
    // target. An index below count_ means count_ is at least 1, so the subtraction cannot wrap.
    if (index != count_ - 1) std::memcpy(slot(index), slot(count_ - 1), length_);
    --count_;
    return Error::Ok;
}

// Keeps the order by moving all later slots down by one: removing index 1 from A B C D moves 4 - 1
// - 1 = 2 slots and leaves A C D. For the last index the length is 0 and nothing moves.
tolm::Result<Error> CNNDescriptorBatch::removeSlow(uint32_t index) {
    if (index >= count_) return Error::OutOfRange;
    std::memmove(slot(index), slot(index + 1), size_t{count_ - 1 - index} * length_);
    --count_;
    return Error::Ok;
}

template <typename Make>
tolm::ResultValue<TOLMError, tolm::IDescriptorPtr> CNNDescriptorBatch::descriptorAt(
    uint32_t index, const char* operation, Make&& make) const {
    try {
        if (index >= count_) {
            tolm::log::error(
                "[CNNDescriptorBatch] %s: required index is out of actual batch m_count",
                operation);
            return TOLMError::InvalidInput;
        }
        // The lock lives until this function returns, so the factory stays usable while make runs.
        // The batch itself holds only a weak reference, which does not stop the factory from going
        // away.
        WeakLock<DescriptorFactory> factory(factoryForDescriptors_);
        if (!factory) {
            tolm::log::error("[CNNDescriptorBatch] %s: KorvaneSDK instance doesnt exist now",
                             operation);
            return TOLMError::ModuleNotInitialized;
        }
        return make(*factory.get());
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::Internal;
    }
}

// Returns a copy in storage of its own, so later changes to the batch do not reach it.
tolm::ResultValue<TOLMError, tolm::IDescriptorPtr> CNNDescriptorBatch::getDescriptorSlow(
    uint32_t index) const {
    return descriptorAt(index, "getDescriptorSlow", [&](DescriptorFactory& factory) {
        auto result = factory.createDescriptor(version_, nullptr);
        if (result.isError()) return result;
        // setDescriptor copies as many bytes as the new descriptor is long. If the configuration
        // gave a greater length than the slots have, it would read beyond the slot.
        if (result.value->getDescriptorLength() != length_)
            return decltype(result)(TOLMError::Internal);
        result.value->setDescriptor(slot(index));
        return result;
    });
}

// Returns a view of the slot instead of a copy. Writing through it changes the batch, and a later
// removal or load may change what it reads. The shared vector keeps the bytes alive even when the
// batch is released first.
tolm::ResultValue<TOLMError, tolm::IDescriptorPtr> CNNDescriptorBatch::getDescriptorFast(
    uint32_t index) {
    return descriptorAt(index, "getDescriptorFast", [&](DescriptorFactory& factory) {
        // The block is at most 4 GiB (see create), so the offset fits.
        const Buffer view{storage_.storage, index * length_};
        // The view starts at the slot itself: index 3 with 512-byte descriptors gives offset 1536.
        // Only the start is passed on; the length comes from the version's configuration.
        return factory.createDescriptor(version_, &view);
    });
}

}  // namespace tolm_internal
