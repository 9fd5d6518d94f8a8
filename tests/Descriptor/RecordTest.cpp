/*
 * Checks the word-level record format used for serialization and the shared byte buffer behind
 * descriptors. The record tests write and read through an in-memory archive; the buffer test
 * follows one allocation through a view and its last owner.
 */
#include <gtest/gtest.h>
#include <tolm/IDescriptorBatch.h>

#include "Descriptor/Buffer.h"
#include "Descriptor/Record.h"
#include "support/MemoryArchive.h"

namespace {

using korvane_test::MemoryArchive;
using tolm_internal::Buffer;
namespace record = tolm_internal::record;

TEST(DescriptorRecord, WordsAreLittleEndianWhateverTheHost) {
    MemoryArchive archive;
    ASSERT_TRUE(record::writeWord(archive, record::kBatchSignature));
    ASSERT_TRUE(record::writeWord(archive, record::kDescriptorSignature));
    EXPECT_EQ(archive.bytes(),
              (std::vector<uint8_t>{0x64, 0x70, 0x00, 0x01, 0x64, 0x70, 0x00, 0x00}));

    // Eight bytes were written, enough for two reads. The third must fail, and c starts at 7 so
    // that any overwrite shows.
    uint32_t a = 0, b = 0, c = 7;
    EXPECT_TRUE(record::readWord(archive, a));
    EXPECT_TRUE(record::readWord(archive, b));
    EXPECT_FALSE(record::readWord(archive, c));
    EXPECT_EQ(a, 0x01007064u);
    EXPECT_EQ(b, 0x7064u);
    EXPECT_EQ(c, 7u) << "a failed read leaves the word untouched";
}

TEST(DescriptorRecord, FlagBitZeroDropsTheSignature) {
    EXPECT_TRUE(record::hasSignature(0));
    EXPECT_FALSE(record::hasSignature(tolm::ISerializableObject::NoSignature));
    EXPECT_FALSE(record::hasSignature(0xFFFFFFFFu));
    EXPECT_TRUE(record::hasSignature(0xFFFFFFFEu)) << "only bit 0 counts";
}

TEST(DescriptorBuffer, ZeroFilledAlignedAndShared) {
    Buffer a = Buffer::allocate(100);
    ASSERT_EQ(a.storage->size(), 100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 32, 0u);
    for (uint8_t byte : *a.storage) EXPECT_EQ(byte, 0);

    // Offset 40 of 100 bytes leaves 60. A size of 2^40 cut to 32 bits would become 0 and wrongly
    // fit.
    Buffer view{a.storage, 40};
    EXPECT_TRUE(view.holds(60));
    EXPECT_FALSE(view.holds(61));
    EXPECT_FALSE(view.holds(uint64_t{1} << 40));
    // Byte 0 of the view is byte 40 of the storage, which is read back below.
    view.data()[0] = 9;
    std::weak_ptr<tolm_internal::AlignedBytes> alive = a.storage;
    a = Buffer{};
    ASSERT_FALSE(alive.expired()) << "the vector lives while a sharer holds it";
    EXPECT_EQ((*alive.lock())[40], 9);
    view = Buffer{};
    EXPECT_TRUE(alive.expired());
}

}  // namespace
