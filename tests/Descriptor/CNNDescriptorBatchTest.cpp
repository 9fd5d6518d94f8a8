/*
 * Exercises descriptor batches end to end: filling, the byte format of saved records, loading,
 * appending, removal and creation from configuration. The tests build batches through the
 * DescriptorFactoryTest fixture, usually with holding(), serialise them with saved() and read them
 * back with slot(). Refusals are mostly listed in tables that pair an input with its error code
 * and log text, and each row runs on a newly built target, so rows do not depend on each other.
 * The versions carry meaning: 46 and 56 have descriptors of the same length, while 44 has another
 * length.
 */
#include <gtest/gtest.h>
#include <tolm/IDescriptorBatch.h>

#include <vector>

#include "DescriptorFixture.h"
#include "support/MemoryArchive.h"

namespace korvane_test {
namespace {

using tolm::IDescriptorBatch;
using tolm::ISerializableObject;
using tolm::TOLMError;
using BatchError = IDescriptorBatch::Error;
using SerialError = ISerializableObject::Error;
// The flag must match between save and load, as a record saved with it starts directly at the
// version.
constexpr uint32_t kNoSig = ISerializableObject::NoSignature;

// The helpers use EXPECT, not ASSERT, because a fatal assertion can only be used in a function
// returning void.
class CNNDescriptorBatchTest : public DescriptorFactoryTest {
protected:
    // A batch of `capacity` holding descriptors whose first bytes are the
    // given values (see filled()).
    tolm::IDescriptorBatchPtr holding(int32_t capacity, std::initializer_list<uint8_t> firsts,
                                      uint32_t version = 46) {
        // Batch and descriptors get the same version, as add refuses a mismatch. The capacity must
        // cover the number of values, or the later adds fail.
        auto b = batch(capacity, version);
        for (uint8_t first : firsts)
            EXPECT_EQ(b->add(filled(first, version).get()), BatchError::Ok);
        return b;
    }
    // Reads through the copying accessor, so the bytes stay as they were when the batch changes
    // later. A failed read gives an empty vector, which then differs from the expected descriptor
    // instead of dereferencing null.
    static std::vector<uint8_t> slot(const IDescriptorBatch& b, uint32_t i) {
        auto d = b.getDescriptorSlow(i);
        EXPECT_EQ(d.getError(), TOLMError::Ok);
        return d.value ? bytesOf(*d.value) : std::vector<uint8_t>{};
    }
    static std::vector<uint8_t> saved(const IDescriptorBatch& b, uint32_t flags = 0) {
        MemoryArchive archive;
        EXPECT_EQ(b.save(&archive, flags), SerialError::Ok);
        return archive.bytes();
    }
};

// Pins the record format: optional signature, version, capacity and count as four-byte
// little-endian words, then the used slots. Changing any of this would make stored records
// unreadable.
TEST_F(CNNDescriptorBatchTest, RecordBytesWithAndWithoutSignature) {
    auto b = holding(3, {0x10, 0x20});
    struct Case {
        uint32_t flags;
        std::vector<uint8_t> expected;
        // The sizes of the individual writes are part of the check: one per header word and a
        // single one for all slots together.
        std::vector<size_t> writes;
        size_t fullSize;
    };
    const std::vector<uint8_t> slots = concat(run(0x10), run(0x20));
    // Two of three slots are used, so the record takes 16 + 2 * 8 = 32 bytes with a signature and
    // 28 without it, while getSize reports 40 and 36.
    const Case cases[] = {
        {0,
         concat({0x64, 0x70, 0x00, 0x01, 46, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0}, slots),
         {4, 4, 4, 4, 16},
         16 + 3 * kLength},
        {kNoSig,
         concat({46, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0}, slots),
         {4, 4, 4, 16},
         12 + 3 * kLength},
    };
    for (const Case& c : cases) {
        MemoryArchive archive;
        ASSERT_EQ(b->save(&archive, c.flags), SerialError::Ok);
        EXPECT_EQ(archive.bytes(), c.expected) << c.flags;
        EXPECT_EQ(archive.writeSizes, c.writes) << c.flags;
        // The archive gets exactly one size hint, and it is the number of bytes really written,
        // not the larger figure from getSize.
        EXPECT_EQ(archive.sizeHints, std::vector<size_t>{c.expected.size()});
        tolm::Sizer sizer;
        b->getSize(sizer, c.flags);
        EXPECT_EQ(sizer.value, c.fullSize) << "getSize counts the full capacity";
    }

    // An empty batch still records its version and its capacity of 3, followed by a count of 0.
    MemoryArchive empty;
    ASSERT_EQ(batch(3)->save(&empty, 0), SerialError::Ok);
    EXPECT_EQ(empty.bytes(), words({0x01007064, 46, 3, 0}));
    EXPECT_EQ(empty.writeSizes, (std::vector<size_t>{4, 4, 4, 4, 0}))
        << "the data write is made even when empty";
    MemoryArchive emptyNoSig;
    ASSERT_EQ(batch(3)->save(&emptyNoSig, kNoSig), SerialError::Ok);
    EXPECT_EQ(emptyNoSig.bytes(), words({46, 3, 0}));
    EXPECT_EQ(emptyNoSig.writeSizes, (std::vector<size_t>{4, 4, 4, 0}));

    EXPECT_EQ(b->save(nullptr, 0), SerialError::InputArchive);
    // A write refused by the archive must reach the caller as ArchiveWrite, not be lost.
    MemoryArchive refusing;
    refusing.failWritesFrom = 5;
    EXPECT_EQ(b->save(&refusing, 0), SerialError::ArchiveWrite);
}

// Load overwrites, in contrast to loadAndAdd: three old descriptors give way to the two in the
// record.
TEST_F(CNNDescriptorBatchTest, LoadReplacesTheContents) {
    for (uint32_t flags : {0u, kNoSig}) {
        // The target's capacity of 4 is larger than the record's 3; the two need not be equal, the
        // stored one just has to fit.
        auto target = holding(4, {0x70, 0x71, 0x72});
        MemoryArchive archive(saved(*holding(3, {0x10, 0x20}, 56), flags));
        ASSERT_EQ(target->load(&archive, flags), SerialError::Ok);
        EXPECT_EQ(target->getCount(), 2u);
        EXPECT_EQ(target->getModelVersion(), 56u) << "same length: takes the stored version";
        EXPECT_EQ(slot(*target, 0), run(0x10));
        EXPECT_EQ(slot(*target, 1), run(0x20));
    }
    // An empty record empties the batch and leaves its version.
    auto target = holding(4, {0x70});
    MemoryArchive archive(saved(*batch(2, 56)));
    ASSERT_EQ(target->load(&archive, 0), SerialError::Ok);
    EXPECT_EQ(target->getCount(), 0u);
    // The record carries version 56, but with no descriptors in it the target stays at 46.
    EXPECT_EQ(target->getModelVersion(), 46u);
}

// Load must be all or nothing: whichever step fails, the count, the version and the old descriptor
// checked here stay as they were.
TEST_F(CNNDescriptorBatchTest, FailedLoadKeepsTheOldContents) {
    // With a signature the capacity occupies bytes 8 to 11, the count 12 to 15 and the slots 16 to
    // 31. The read limits below follow from that: 10 cuts the capacity, 15 the count, and one byte
    // less than the full size cuts the last slot.
    const std::vector<uint8_t> record = saved(*holding(3, {0x10, 0x20}));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t readLimit;
        SerialError expected;
        // Null where a row checks the error code alone.
        const char* message;
    };
    // The size rows differ in what is too large: a stored capacity of 10 against the target's 5
    // although only two slots are used, a count of 9 behind an acceptable capacity, and
    // descriptors of another length. The count row has no slot data at all, so it must be refused
    // before the slots are read.
    const Case cases[] = {
        {"no signature",
         {},
         SIZE_MAX,
         SerialError::ArchiveRead,
         "[CNNDescriptorBatch] load: cant read signature"},
        {"descriptor signature", words({0x7064, 46, 3, 2}), SIZE_MAX, SerialError::Signature,
         "[CNNDescriptorBatch] load: wrong signature"},
        {"no capacity", record, 10, SerialError::ArchiveRead, nullptr},
        {"no count", record, 15, SerialError::ArchiveRead, nullptr},
        {"truncated slots", record, record.size() - 1, SerialError::ArchiveRead, nullptr},
        {"stored capacity too large", saved(*holding(10, {0x10, 0x20})), SIZE_MAX,
         SerialError::Size, "[CNNDescriptorBatch] load: batch size is not enough"},
        {"stored count too large", words({0x01007064, 46, 3, 9}), SIZE_MAX, SerialError::Size,
         "[CNNDescriptorBatch] load: batch size is not enough"},
        {"version of another length", saved(*holding(3, {0x10}, 44)), SIZE_MAX, SerialError::Size,
         "[CNNDescriptorBatch] load: descriptors of version 44 are not 8"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // A capacity of 5 leaves room for the valid record of capacity 3, so a row fails for its
        // own reason and not for lack of space.
        auto target = holding(5, {0x70, 0x71, 0x72});
        MemoryArchive archive(c.bytes, c.readLimit);
        EXPECT_EQ(target->load(&archive, 0), c.expected) << c.what;
        EXPECT_EQ(target->getCount(), 3u) << c.what;
        EXPECT_EQ(target->getModelVersion(), 46u) << c.what;
        EXPECT_EQ(slot(*target, 2), run(0x72)) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what;
        }
    }
    // A null archive is reported as an error code of its own.
    EXPECT_EQ(batch(1)->load(nullptr, 0), SerialError::InputArchive);
}

// loadAndAdd answers with two codes: the error tells whether the archive could be read, the value
// whether the batch accepted the content. A readable record that does not fit therefore gives Ok
// together with BatchFull.
TEST_F(CNNDescriptorBatchTest, LoadAndAddCodes) {
    // The record has capacity 2 and count 2, so it needs two free slots by either measure.
    const auto batchRecord = saved(*holding(2, {0x10, 0x20}));
    MemoryArchive single;
    ASSERT_EQ(filled(0x30)->save(&single, 0), SerialError::Ok);
    // Version 56 has the same descriptor length as 46, which makes the version the only thing that
    // can be refused.
    MemoryArchive single56;
    ASSERT_EQ(filled(0x30, 56)->save(&single56, 0), SerialError::Ok);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t readLimit;
        // Descriptors already in the target; together with the capacity they set the number of
        // free slots.
        std::initializer_list<uint8_t> before;
        int32_t capacity;
        SerialError serial;
        BatchError batchCode;
        // In each refused row this equals the number of descriptors put in beforehand, so a failed
        // append adds nothing.
        uint32_t countAfter;
        const char* message;
    };
    // Some answers differ from those of load. A missing signature is a Signature error here but
    // ArchiveRead there, and version 56 is refused here although load would adopt it, because
    // appended descriptors have to match those already present. In the capacity row three of four
    // slots are taken, so a stored capacity of 2 meets one free slot. The signature 0x1234 shows
    // up in the log in decimal, as 4660.
    const Case cases[] = {
        {"batch record",
         batchRecord,
         SIZE_MAX,
         {0x70},
         4,
         SerialError::Ok,
         BatchError::Ok,
         3,
         nullptr},
        {"descriptor record",
         single.bytes(),
         SIZE_MAX,
         {0x70},
         4,
         SerialError::Ok,
         BatchError::Ok,
         2,
         nullptr},
        {"no signature",
         {},
         SIZE_MAX,
         {},
         4,
         SerialError::Signature,
         BatchError::IoError,
         0,
         "[CNNDescriptorBatch] loadAndAdd: cant read signature"},
        {"unknown signature",
         words({0x1234, 46}),
         SIZE_MAX,
         {},
         4,
         SerialError::Signature,
         BatchError::Incompatible,
         0,
         "[CNNDescriptorBatch] loadAndAdd: wrong signature 4660"},
        {"no version",
         batchRecord,
         6,
         {},
         4,
         SerialError::ArchiveRead,
         BatchError::IoError,
         0,
         "[CNNDescriptorBatch] loadAndAdd: cant read from archive"},
        {"other version",
         single56.bytes(),
         SIZE_MAX,
         {},
         4,
         SerialError::Ok,
         BatchError::Incompatible,
         0,
         "[CNNDescriptorBatch] loadAndAdd: wrong version 46 56"},
        {"no capacity",
         batchRecord,
         10,
         {},
         4,
         SerialError::ArchiveRead,
         BatchError::IoError,
         0,
         "[CNNDescriptorBatch] loadAndAdd: cant read from archive"},
        {"stored capacity does not fit",
         batchRecord,
         SIZE_MAX,
         {0x70, 0x71, 0x72},
         4,
         SerialError::Ok,
         BatchError::BatchFull,
         3,
         "[CNNDescriptorBatch] loadAndAdd: batch size is not enough"},
        {"no count",
         batchRecord,
         14,
         {},
         4,
         SerialError::ArchiveRead,
         BatchError::IoError,
         0,
         "[CNNDescriptorBatch] loadAndAdd: cant read from archive"},
        {"stored count above the free slots",
         words({0x01007064, 46, 2, 3}),
         SIZE_MAX,
         {},
         2,
         SerialError::Ok,
         BatchError::BatchFull,
         0,
         "[CNNDescriptorBatch] loadAndAdd: batch size is not enough"},
        {"descriptor into a full batch",
         single.bytes(),
         SIZE_MAX,
         {0x70},
         1,
         SerialError::Ok,
         BatchError::BatchFull,
         1,
         "[CNNDescriptorBatch] loadAndAdd: batch size is not enough"},
        {"short slots",
         batchRecord,
         batchRecord.size() - 1,
         {0x70},
         4,
         SerialError::ArchiveRead,
         BatchError::IoError,
         1,
         "[CNNDescriptorBatch] loadAndAdd: cant read from archive"},
    };
    for (const Case& c : cases) {
        // The target is built before the log capture starts, so messages from its creation cannot
        // satisfy the check.
        auto target = holding(c.capacity, c.before);
        LogCapture log;
        MemoryArchive archive(c.bytes, c.readLimit);
        auto result = target->loadAndAdd(&archive);
        // Both codes are compared, since either one alone would leave some rows indistinguishable.
        EXPECT_EQ(result.getError(), c.serial) << c.what;
        EXPECT_EQ(result.value, c.batchCode) << c.what;
        EXPECT_EQ(target->getCount(), c.countAfter) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what;
        }
    }
    // Appending keeps the order: the old descriptor stays in slot 0 and the loaded ones follow in
    // the order they were stored.
    auto target = holding(4, {0x70});
    MemoryArchive archive(batchRecord);
    ASSERT_TRUE(target->loadAndAdd(&archive).isOk());
    EXPECT_EQ(slot(*target, 0), run(0x70));
    EXPECT_EQ(slot(*target, 1), run(0x10));
    EXPECT_EQ(slot(*target, 2), run(0x20));

    LogCapture log;
    auto null = batch(1)->loadAndAdd(nullptr);
    // With no archive at all both codes report a failure.
    EXPECT_EQ(null.getError(), SerialError::InputArchive);
    EXPECT_EQ(null.value, BatchError::InvalidInput);
}

TEST_F(CNNDescriptorBatchTest, LoadAndAddComparesTheStoredCapacity) {
    // A record of capacity 10 holding 2 does not fit an empty batch of 5,
    // though its descriptors would.
    LogCapture log;
    MemoryArchive archive(saved(*holding(10, {0x10, 0x20})));
    auto result = batch(5)->loadAndAdd(&archive);
    // The error stays Ok because nothing went wrong with the archive; the refusal is in the value
    // alone.
    EXPECT_EQ(result.getError(), SerialError::Ok);
    EXPECT_EQ(result.value, BatchError::BatchFull);
}

// Covers the three forms of add: a single descriptor, a batch from an offset to its end, and a
// batch range given by offset and count.
TEST_F(CNNDescriptorBatchTest, AddForms) {
    LogCapture log;
    // Three descriptors in a capacity of 4, so a limit taken from the capacity instead of the
    // count would show up in the offset rows.
    auto source = holding(4, {0x10, 0x20, 0x30});
    auto other = holding(2, {0x50}, 56);
    auto small = descriptor(44);

    struct Case {
        const char* what;
        // Each row stores its call as a function, so one loop can drive different overloads
        // against a fresh target.
        std::function<tolm::Result<BatchError>(IDescriptorBatch&)> add;
        BatchError expected;
        const char* message;
    };
    // An offset of 4 is beyond the three descriptors, while 3 is allowed as an offset but leaves 3
    // - 3 = 0 to copy, hence the different message. In the wrapping row 0xFFFFFFFF + 2 would be 1
    // in 32 bits and pass a plain comparison with 3, so the sum has to be checked without
    // wrapping; the log prints that offset as -1. The last row asks for three slots where 3 - 1 =
    // 2 are free.
    const Case cases[] = {
        {"null descriptor", [](IDescriptorBatch& b) { return b.add(nullptr); },
         BatchError::InvalidInput, "[CNNDescriptorBatch] add: input descriptor is nullptr"},
        {"descriptor of another version",
         [&](IDescriptorBatch& b) { return b.add(other->getDescriptorSlow(0).value.get()); },
         BatchError::Incompatible, "[CNNDescriptorBatch] incompatible descriptor. Versions: 56 46"},
        {"descriptor of another length", [&](IDescriptorBatch& b) { return b.add(small.get()); },
         BatchError::Incompatible, "[CNNDescriptorBatch] incompatible descriptor. Versions: 44 46"},
        {"null batch", [](IDescriptorBatch& b) { return b.add(nullptr, 0u); },
         BatchError::InvalidInput, "[CNNDescriptorBatch] add: input descriptor batch is nullptr"},
        {"null batch with count", [](IDescriptorBatch& b) { return b.add(nullptr, 0, 1); },
         BatchError::InvalidInput, "[CNNDescriptorBatch] add: input descriptor batch is nullptr"},
        {"offset beyond the count", [&](IDescriptorBatch& b) { return b.add(source.get(), 4u); },
         BatchError::InvalidInput,
         "[CNNDescriptorBatch] add: invalid offset! The offset is greater than input descriptor "
         "batch count! Offset: 4, batch count: 3"},
        {"offset at the count", [&](IDescriptorBatch& b) { return b.add(source.get(), 3u); },
         BatchError::InvalidInput, "[CNNDescriptorBatch] add: count is zero!"},
        {"zero count", [&](IDescriptorBatch& b) { return b.add(source.get(), 0, 0); },
         BatchError::InvalidInput, "[CNNDescriptorBatch] add: count is zero!"},
        {"range beyond the count", [&](IDescriptorBatch& b) { return b.add(source.get(), 2, 2); },
         BatchError::InvalidInput,
         "[CNNDescriptorBatch] add: offset+count is greater than input descriptor batch count! "
         "offset: 2, count: 2, batch count: 3"},
        {"offset + count wraps 32 bits",
         [&](IDescriptorBatch& b) { return b.add(source.get(), 0xFFFFFFFFu, 2); },
         BatchError::InvalidInput,
         "[CNNDescriptorBatch] add: offset+count is greater than input descriptor batch count! "
         "offset: -1, count: 2, batch count: 3"},
        {"batch of another version", [&](IDescriptorBatch& b) { return b.add(other.get(), 0u); },
         BatchError::Incompatible,
         "[CNNDescriptorBatch] add: incompatible descriptor batch. Versions: current: 46, other: "
         "56"},
        {"range larger than the free slots",
         [&](IDescriptorBatch& b) { return b.add(source.get(), 0, 3); }, BatchError::BatchFull,
         "[CNNDescriptorBatch] add: count to copy is too big! Required space: 3, current space: 2"},
    };
    for (const Case& c : cases) {
        auto target = holding(3, {0x70});
        log.take();
        EXPECT_EQ(c.add(*target), c.expected) << c.what;
        // The count is still 1, so a refused range is not copied in part.
        EXPECT_EQ(target->getCount(), 1u) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
    }

    auto target = holding(4, {0x70});
    // Offset 1 and count 2 select 0x20 and 0x30. With the descriptor already present and 0x40
    // added next, the batch is exactly full, and 0x41 has to be refused.
    EXPECT_EQ(target->add(source.get(), 1, 2), BatchError::Ok);
    EXPECT_EQ(target->add(filled(0x40).get()), BatchError::Ok);
    EXPECT_EQ(target->add(filled(0x41).get()), BatchError::BatchFull);
    EXPECT_TRUE(log.contains("[CNNDescriptorBatch] add: batch is full"));
    ASSERT_EQ(target->getCount(), 4u);
    EXPECT_EQ(slot(*target, 1), run(0x20));
    EXPECT_EQ(slot(*target, 2), run(0x30));
    EXPECT_EQ(slot(*target, 3), run(0x40));

    // Source and destination are the same object here, and its count grows from 2 to 4. The range
    // must be the two descriptors present at the start, so slot 3 repeats slot 1.
    auto self = holding(4, {0x10, 0x20});
    EXPECT_EQ(self->add(self.get(), 0u), BatchError::Ok) << "a batch may append itself";
    EXPECT_EQ(slot(*self, 3), run(0x20));
}

// Contrasts the two removals. removeFast fills the gap with the last descriptor and so changes the
// order, while removeSlow moves the later ones down and keeps it.
TEST_F(CNNDescriptorBatchTest, RemovalAndClear) {
    LogCapture log;
    auto fast = holding(3, {0x10, 0x20, 0x30});
    // An index equal to the count is already out of range.
    EXPECT_EQ(fast->removeFast(3), BatchError::OutOfRange);
    // 0x10, 0x20, 0x30 becomes 0x30, 0x20: only the last descriptor moves.
    EXPECT_EQ(fast->removeFast(0), BatchError::Ok);
    ASSERT_EQ(fast->getCount(), 2u);
    EXPECT_EQ(slot(*fast, 0), run(0x30));
    EXPECT_EQ(slot(*fast, 1), run(0x20));
    // Here the removed descriptor is itself the last one, so nothing has to move and slot 0 must
    // stay untouched.
    EXPECT_EQ(fast->removeFast(1), BatchError::Ok) << "the last slot";
    EXPECT_EQ(slot(*fast, 0), run(0x30));

    auto slow = holding(3, {0x10, 0x20, 0x30});
    EXPECT_EQ(slow->removeSlow(3), BatchError::OutOfRange);
    // The same start gives 0x20, 0x30 here.
    EXPECT_EQ(slow->removeSlow(0), BatchError::Ok);
    ASSERT_EQ(slow->getCount(), 2u);
    EXPECT_EQ(slot(*slow, 0), run(0x20));
    EXPECT_EQ(slot(*slow, 1), run(0x30));

    slow->clear();
    EXPECT_EQ(slow->getCount(), 0u);
    // Clearing drops the descriptors but not the version, so the batch goes on accepting version
    // 46.
    EXPECT_EQ(slow->getModelVersion(), 46u);
    EXPECT_EQ(log.countAtLevel(1), 0u) << "removal and clear never log";
}

// A fast descriptor is a view of the slot and a slow one an independent copy. Code that keeps a
// fast one must expect its bytes to change with the batch.
TEST_F(CNNDescriptorBatchTest, FastDescriptorsShareTheSlotSlowOnesCopyIt) {
    auto b = holding(3, {0x10, 0x20, 0x30});
    auto fast = b->getDescriptorFast(1);
    auto slow = b->getDescriptorSlow(1);
    ASSERT_EQ(fast.getError(), TOLMError::Ok);
    ASSERT_EQ(slow.getError(), TOLMError::Ok);
    EXPECT_EQ(fast.value->getModelVersion(), 46u);

    // Written through the view, so the batch itself changes; the same call on the copy two lines
    // further down must leave slot 1 at 0x90.
    fast.value->setDescriptor(run(0x90).data());
    EXPECT_EQ(slot(*b, 1), run(0x90));
    slow.value->setDescriptor(run(0xA0).data());
    EXPECT_EQ(slot(*b, 1), run(0x90));

    // The view follows the slot: removeFast moves the last descriptor in.
    ASSERT_EQ(b->removeFast(1), BatchError::Ok);
    // The view was taken when slot 1 held 0x20. It is bound to the position, not to the
    // descriptor, so it now reads what was in slot 2.
    EXPECT_EQ(bytesOf(*fast.value), run(0x30));

    // ... and keeps the storage alive after the batch.
    b = nullptr;
    EXPECT_EQ(bytesOf(*fast.value), run(0x30));

    // Index 1 lies within the capacity of 2 but beyond the count of 1, so both accessors have to
    // check against the count.
    auto c = holding(2, {0x10});
    LogCapture log;
    EXPECT_EQ(c->getDescriptorFast(1).getError(), TOLMError::InvalidInput);
    EXPECT_EQ(c->getDescriptorSlow(1).getError(), TOLMError::InvalidInput);
    EXPECT_TRUE(log.contains(
        "[CNNDescriptorBatch] getDescriptorFast: required index is out of actual batch m_count"));
    EXPECT_TRUE(log.contains(
        "[CNNDescriptorBatch] getDescriptorSlow: required index is out of actual batch m_count"));
}

// Type and length come from the configuration of the requested version, and a configuration that
// cannot be used makes creation fail with Internal.
TEST_F(CNNDescriptorBatchTest, CreationFromConfiguration) {
    LogCapture log;
    auto b = batch(3, 60);
    EXPECT_EQ(b->getDescriptorType(), tolm::DescriptorType::Human);
    EXPECT_EQ(b->getMaxCount(), 3u);
    EXPECT_EQ(b->getCount(), 0u);
    EXPECT_EQ(b->getDescriptorLength(), kLength);
    EXPECT_TRUE(log.contains(
        "[CNNDescriptorBatch] init descriptor batch with descriptorLength = 8 (version 60, type "
        "human)"));

    // Each writeConfig below uses a version number of its own, so the cases do not overwrite one
    // another's configuration.
    writeConfig(70, intParam("length", 8));
    EXPECT_EQ(batch(1, 70)->getDescriptorType(), tolm::DescriptorType::Face)
        << "a configuration without type gives face batches";

    // The length has no default, unlike the type: a configuration without it is refused.
    writeConfig(71, textParam("type", "face"));
    EXPECT_EQ(factory->createDescriptorBatch(1, 71).getError(), TOLMError::Internal);
    writeConfig(72, intParam("length", 8) + textParam("type", "body"));
    EXPECT_EQ(factory->createDescriptorBatch(1, 72).getError(), TOLMError::Internal);
    EXPECT_TRUE(log.contains("[DescriptorFactory] Unsupported type of descriptor: body"));
    log.take();
    // No configuration is written for 99 in this test, so reading the parameters is what fails.
    EXPECT_EQ(factory->createDescriptorBatch(1, 99).getError(), TOLMError::Internal);
    EXPECT_TRUE(log.contains("[CNNDescriptorBatch] Cant read params of descriptor version 99"));
}

TEST_F(CNNDescriptorBatchTest, CapacityTimesLengthMustFit32Bits) {
    // 8 slots of 1 GiB: beyond 32-bit offsets, and a 32-bit size would wrap.
    writeConfig(73, intParam("length", 1 << 30) + textParam("type", "face"));
    LogCapture log;
    // 8 * 1073741824 is 2 to the power 33, which wraps to exactly 0 in 32 bits. An unchecked
    // product would ask for no storage at all, so creation has to refuse before it allocates.
    EXPECT_EQ(factory->createDescriptorBatch(8, 73).getError(), TOLMError::Internal);
    EXPECT_TRUE(
        log.contains("[CNNDescriptorBatch] A batch of 8 descriptors of 1073741824 bytes is "
                     "too large"));
}

}  // namespace
}  // namespace korvane_test
