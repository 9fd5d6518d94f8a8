/*
 * Checks how descriptors are written to and read from an archive, and how the factory builds them
 * from a configuration or a saved record. A record is a signature word, a version word and the
 * descriptor bytes; a flag drops the signature. Descriptors from the fixture are saved into an
 * in-memory archive, loaded back whole, cut short or altered, and compared by error code, bytes,
 * version and log text. A failed load must leave its descriptor as it was. Save and load need the
 * same flag, since the record does not say whether a signature is present.
 */
#include <gtest/gtest.h>
#include <tolm/IDescriptor.h>

#include <algorithm>
#include <vector>

#include "Descriptor/CNNDescriptor.h"
#include "DescriptorFixture.h"
#include "support/MemoryArchive.h"

namespace korvane_test {
namespace {

using tolm::ISerializableObject;
using tolm::TOLMError;
using SerialError = ISerializableObject::Error;
// Flag for save, load and getSize that leaves out the leading signature word, so a record of 8
// descriptor bytes takes 12 bytes instead of 16.
constexpr uint32_t kNoSig = ISerializableObject::NoSignature;

using CNNDescriptorTest = DescriptorFactoryTest;

TEST_F(CNNDescriptorTest, RecordBytesWithAndWithoutSignature) {
    const auto d = filled(0xA0);
    struct Case {
        uint32_t flags;
        std::vector<uint8_t> expected;
        std::vector<size_t> writes;
    };
    const std::vector<uint8_t> payload = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    // Words are stored low byte first: signature 0x7064 becomes 64 70 00 00. A change of field
    // order, width or byte order fails here.
    const Case cases[] = {
        {0, concat({0x64, 0x70, 0x00, 0x00, 46, 0, 0, 0}, payload), {4, 4, 8}},
        {kNoSig, concat({46, 0, 0, 0}, payload), {4, 8}},
    };
    for (const Case& c : cases) {
        MemoryArchive archive;
        ASSERT_EQ(d->save(&archive, c.flags), SerialError::Ok);
        EXPECT_EQ(archive.bytes(), c.expected) << "flags " << c.flags;
        EXPECT_EQ(archive.writeSizes, c.writes) << "one archive call per field";
        // A save gives one size hint, and it covers the whole record: 16 bytes with the signature,
        // 12 without.
        EXPECT_EQ(archive.sizeHints, std::vector<size_t>{c.expected.size()});
        // Starting at 100 shows that getSize adds to the sizer instead of overwriting it, giving
        // 116 and 112 here.
        tolm::Sizer sizer{100};
        d->getSize(sizer, c.flags);
        EXPECT_EQ(sizer.value, 100 + c.expected.size());
    }
}

TEST_F(CNNDescriptorTest, SaveReportsNullArchiveAndRefusedWrites) {
    const auto d = filled(1);
    EXPECT_EQ(d->save(nullptr, 0), SerialError::InputArchive);
    // A save with signature makes three writes: signature, version, bytes. A refused write is
    // still entered in writeSizes, so failing from call 2 must leave two entries; a third would
    // mean that save went on.
    for (size_t failingCall : {1, 2, 3}) {
        MemoryArchive archive;
        archive.failWritesFrom = failingCall;
        EXPECT_EQ(d->save(&archive, 0), SerialError::ArchiveWrite) << failingCall;
        EXPECT_EQ(archive.writeSizes.size(), failingCall) << "stops at the first refusal";
    }
}

TEST_F(CNNDescriptorTest, LoadRoundTripsAndTakesTheRecordsVersion) {
    for (uint32_t flags : {0u, kNoSig}) {
        MemoryArchive archive;
        ASSERT_EQ(filled(0x10, 56)->save(&archive, flags), SerialError::Ok);
        // The target starts with other bytes and another version, so a load that returned Ok
        // without copying would be caught.
        auto d = filled(0x80, 46);
        // 56 has the same length as 46: the descriptor takes the other version.
        EXPECT_EQ(d->load(&archive, flags), SerialError::Ok);
        EXPECT_EQ(d->getModelVersion(), 56u);
        EXPECT_EQ(bytesOf(*d), run(0x10));
    }
}

// load has to finish its checks and reads before it changes the descriptor. Storing the version
// early, for example, would leave 56 here after a short read.
TEST_F(CNNDescriptorTest, FailedLoadLeavesTheDescriptorUnchanged) {
    LogCapture log;
    MemoryArchive saved;
    ASSERT_EQ(filled(0x10, 56)->save(&saved, 0), SerialError::Ok);
    MemoryArchive saved44;
    ASSERT_EQ(filled(0x10, 44)->save(&saved44, 0), SerialError::Ok);
    MemoryArchive unsigned56;
    ASSERT_EQ(filled(0x10, 56)->save(&unsigned56, kNoSig), SerialError::Ok);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t readLimit;
        uint32_t flags;
        SerialError expected;
    };
    // The full record has 16 bytes: a limit of 2 cuts the signature, 4 ends just before the
    // version, and 15 loses the last descriptor byte. 0x01007064 shares its low half with 0x7064,
    // so the signature must be compared as a whole word. In the record without signature the first
    // word is the version, 56, which fails the same comparison.
    const Case cases[] = {
        {"empty archive", {}, SIZE_MAX, 0, SerialError::ArchiveRead},
        {"half a signature", saved.bytes(), 2, 0, SerialError::ArchiveRead},
        {"no version", saved.bytes(), 4, 0, SerialError::ArchiveRead},
        {"one byte short", saved.bytes(), 15, 0, SerialError::ArchiveRead},
        {"wrong signature", words({0x7065, 56, 0, 0}), SIZE_MAX, 0, SerialError::Signature},
        {"batch signature", words({0x01007064, 56, 0, 0}), SIZE_MAX, 0, SerialError::Signature},
        {"saved without signature, read with", unsigned56.bytes(), SIZE_MAX, 0,
         SerialError::Signature},
        // The signature word is taken as the version 0x7064, which has no
        // configuration: its length cannot be confirmed.
        {"saved with signature, read without", saved.bytes(), SIZE_MAX, kNoSig, SerialError::Size},
        {"version of another length", saved44.bytes(), SIZE_MAX, 0, SerialError::Size},
    };
    for (const Case& c : cases) {
        auto d = filled(0x80, 46);
        MemoryArchive archive(c.bytes, c.readLimit);
        EXPECT_EQ(d->load(&archive, c.flags), c.expected) << c.what;
        EXPECT_EQ(d->getModelVersion(), 46u) << c.what;
        EXPECT_EQ(bytesOf(*d), run(0x80)) << c.what;
    }
    EXPECT_EQ(filled(0)->load(nullptr, 0), SerialError::InputArchive);
}

// clear sets version 0 and zero bytes but keeps the length of 8. Version 0 names no configuration,
// so load accepts it without the length check that refuses an unknown version such as 0x7064.
TEST_F(CNNDescriptorTest, ClearedDescriptorRoundTrips) {
    auto d = filled(0x30);
    d->clear();
    EXPECT_EQ(d->getModelVersion(), 0u);
    EXPECT_EQ(bytesOf(*d), std::vector<uint8_t>(kLength, 0));
    MemoryArchive archive;
    ASSERT_EQ(d->save(&archive, 0), SerialError::Ok);
    auto other = filled(0x40);
    EXPECT_EQ(other->load(&archive, 0), SerialError::Ok) << "version 0 carries no length";
    EXPECT_EQ(other->getModelVersion(), 0u);
    EXPECT_EQ(bytesOf(*other), std::vector<uint8_t>(kLength, 0));
}

// A null output buffer is reported by the return value, a null input buffer through the log, and
// the stored bytes stay in both cases.
TEST_F(CNNDescriptorTest, ByteAccessRefusesNullBuffers) {
    LogCapture log;
    auto d = filled(0x50);
    EXPECT_FALSE(d->getDescriptor(nullptr));
    d->setDescriptor(nullptr);
    EXPECT_TRUE(log.contains("[CNNDescriptor] setDescriptor: input buffer is nullptr"));
    EXPECT_EQ(bytesOf(*d), run(0x50));
    EXPECT_EQ(d->getDescriptorLength(), kLength);
    EXPECT_EQ(d->getDescriptorType(), tolm::DescriptorType::Face);
}

TEST_F(CNNDescriptorTest, CreationFromConfiguration) {
    LogCapture log;
    auto d = descriptor(46);
    // The cast relies on the factory creating this concrete class, on which getPayloadLength is
    // called.
    auto* impl = static_cast<tolm_internal::CNNDescriptor*>(d.get());
    EXPECT_EQ(impl->getPayloadLength(), 6u);
    EXPECT_EQ(bytesOf(*d), std::vector<uint8_t>(kLength, 0)) << "zero-filled";
    EXPECT_TRUE(
        log.contains("[DescriptorFactory] Create descriptor; length=8 payloadLength=6 type=face"));
    EXPECT_EQ(descriptor(60)->getDescriptorType(), tolm::DescriptorType::Human);

    struct Case {
        const char* what;
        std::string params;
        const char* message;
    };
    // A missing length reads as 0 and a missing type as empty text, and both are refused. Type
    // names are case-sensitive. The line break in the first message proves that nothing follows
    // the colon.
    const Case refused[] = {
        {"no type", intParam("length", 8),
         "[DescriptorFactory] Unsupported type of descriptor: \n"},
        {"type in capitals", intParam("length", 8) + textParam("type", "Face"),
         "[DescriptorFactory] Unsupported type of descriptor: Face"},
        {"no length", textParam("type", "face"),
         "[DescriptorFactory] Invalid descriptor length 0 for version"},
        {"negative length", intParam("length", -8) + textParam("type", "face"),
         "[DescriptorFactory] Invalid descriptor length -8 for version"},
    };
    // Each case gets its own version, 70 to 73, because the factory keeps the outcome of loading a
    // version's configuration; a reused number would answer from the earlier file.
    uint32_t version = 70;
    for (const Case& c : refused) {
        writeConfig(version, c.params);
        log.take();
        EXPECT_EQ(factory->createDescriptor(version, nullptr).getError(), TOLMError::Internal)
            << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
        ++version;
    }
}

// The version is read first, its configuration then gives the length, and the descriptor bytes are
// read last, so each kind of failure has its own message.
TEST_F(CNNDescriptorTest, CreationFromArchive) {
    MemoryArchive saved;
    ASSERT_EQ(filled(0x20, 56)->save(&saved, 0), SerialError::Ok);
    {
        MemoryArchive archive(saved.bytes());
        auto result = factory->createDescriptor(&archive, 0);
        ASSERT_EQ(result.getError(), TOLMError::Ok);
        EXPECT_EQ(result.value->getModelVersion(), 56u);
        EXPECT_EQ(bytesOf(*result.value), run(0x20));
        // The result holds the one reference; an extra one would leak the descriptor.
        EXPECT_EQ(result.value->getRefCount(), 1);
    }
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t readLimit;
        TOLMError expected;
        const char* message;
    };
    // With 16 bytes in the saved record, a limit of 6 stops halfway through the version and 12
    // halfway through the descriptor bytes. Unreadable or wrong input gives InvalidInput, while a
    // readable version without a configuration gives Internal.
    const Case cases[] = {
        {"no signature",
         {},
         SIZE_MAX,
         TOLMError::InvalidInput,
         "[CNNDescriptor] Can't read signature from archive"},
        {"wrong signature", words({0x1234, 56}), SIZE_MAX, TOLMError::InvalidInput,
         "[CNNDescriptor] Signature error"},
        {"no version", saved.bytes(), 6, TOLMError::InvalidInput,
         "[CNNDescriptor] Can't read version, from archive"},
        {"version without configuration", words({0x7064, 99, 0, 0}), SIZE_MAX, TOLMError::Internal,
         "[Descriptor] Cant load config for cnn version 99"},
        {"short descriptor bytes", saved.bytes(), 12, TOLMError::InvalidInput,
         "[CNNDescriptor] Can't load descriptor from archive, Error during archive reading"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        MemoryArchive archive(c.bytes, c.readLimit);
        auto result = factory->createDescriptor(&archive, 0);
        EXPECT_EQ(result.getError(), c.expected) << c.what;
        EXPECT_FALSE(result.value) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
        if (c.expected == TOLMError::Internal) {
            // The factory's message, then the creator's.
            const auto lines = log.snapshot();
            const std::string factoryMessage =
                "[DescriptorFactory::getDescriptorConfig] Failed to get descriptor config from " +
                dir.file("cnndescriptor_99.conf") + ".";
            const auto at = [&](const std::string& text) {
                return std::find_if(lines.begin(), lines.end(), [&](const LogCapture::Line& l) {
                    return l.text.find(text) != std::string::npos;
                });
            };
            // If the factory's message were missing, find_if would return the end of the list,
            // which does not come before the creator's line, so the check would fail then too.
            EXPECT_LT(at(factoryMessage), at(c.message)) << c.what;
        }
    }
    LogCapture log;
    EXPECT_EQ(factory->createDescriptor(nullptr, 0).getError(), TOLMError::InvalidInput);
    EXPECT_EQ(log.countAtLevel(1), 0u) << "a null archive is not logged";
}

}  // namespace
}  // namespace korvane_test
