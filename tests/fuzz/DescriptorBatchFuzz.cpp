// The descriptor-batch record: a loaded batch holds no more than its
// capacity and saves back the count and the descriptor bytes read; a refused
// load leaves the batch as it was; loadAndAdd adds exactly the record's
// descriptors or, refused, leaves the count.
//
// Input: one byte (bit 0 the record flags, bits 1-3 the capacity - 1 of the
// batch loaded into), then the record.

#include <tolm/IDescriptorBatch.h>

#include <cstring>
#include <vector>

#include "fuzz/DescriptorHarness.h"
#include "fuzz/FuzzSupport.h"
#include "support/MemoryArchive.h"

namespace {

using korvane_test::MemoryArchive;

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[offset + i];
    return v;
}

tolm::IDescriptorBatchPtr batchOf(uint32_t capacity) {
    auto made = korvane_fuzz::descriptorFactory().createDescriptorBatch(
        static_cast<int32_t>(capacity), korvane_fuzz::kVersion);
    FUZZ_CHECK(made.isOk());
    return made.value;
}

// A batch of `capacity` holding one descriptor of known bytes.
tolm::IDescriptorBatchPtr batchWithOne(uint32_t capacity) {
    tolm::IDescriptorBatchPtr batch = batchOf(capacity);
    auto made = korvane_fuzz::descriptorFactory().createDescriptor(korvane_fuzz::kVersion, nullptr);
    FUZZ_CHECK(made.isOk());
    std::vector<uint8_t> bytes(made.value->getDescriptorLength(), 0x5a);
    made.value->setDescriptor(bytes.data());
    FUZZ_CHECK(batch->add(made.value.get()).isOk());
    return batch;
}

std::vector<uint8_t> saved(const tolm::IDescriptorBatch& batch, uint32_t flags) {
    MemoryArchive archive;
    FUZZ_CHECK(batch.save(&archive, flags).isOk());
    return archive.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t flags = korvane_fuzz::recordFlags(data, size);
    const uint32_t capacity = 1 + ((data[0] >> 1) & 7);
    const std::vector<uint8_t> record(data + 1, data + size);
    const size_t header = (flags & tolm::ISerializableObject::NoSignature) ? 12 : 16;

    tolm::IDescriptorBatchPtr batch = batchWithOne(capacity);
    const std::vector<uint8_t> before = saved(*batch, flags);
    MemoryArchive archive(record);
    if (batch->load(&archive, flags).isOk()) {
        const uint32_t count = batch->getCount();
        const uint32_t length = batch->getDescriptorLength();
        FUZZ_CHECK(count <= batch->getMaxCount());
        FUZZ_CHECK(batch->getMaxCount() == capacity);
        FUZZ_CHECK(archive.position() == header + uint64_t(count) * length);
        FUZZ_CHECK(wordAt(record, header - 4) == count);
        const std::vector<uint8_t> out = saved(*batch, flags);
        FUZZ_CHECK(out.size() == archive.position());
        FUZZ_CHECK(wordAt(out, header - 4) == count);
        FUZZ_CHECK(std::memcmp(out.data() + header, record.data() + header,
                               size_t(count) * length) == 0);
        // Saved and loaded again, the batch saves the same bytes.
        tolm::IDescriptorBatchPtr again = batchOf(capacity);
        MemoryArchive reread(out);
        FUZZ_CHECK(again->load(&reread, flags).isOk());
        FUZZ_CHECK(saved(*again, flags) == out);
    } else {
        FUZZ_CHECK(batch->getCount() == 1);
        FUZZ_CHECK(saved(*batch, flags) == before);
    }

    // loadAndAdd reads one record of either kind, always with its signature.
    tolm::IDescriptorBatchPtr target = batchWithOne(capacity);
    MemoryArchive added(record);
    auto result = target->loadAndAdd(&added);
    if (result.isOk() && result.value.isOk()) {
        // A descriptor record (signature 0x7064) adds one, a batch record
        // (0x01007064) its count.
        const uint32_t signature = wordAt(record, 0);
        FUZZ_CHECK(signature == 0x7064 || signature == 0x01007064);
        const uint64_t expected = signature == 0x7064 ? 2 : 1 + uint64_t(wordAt(record, 12));
        FUZZ_CHECK(target->getCount() == expected);
        FUZZ_CHECK(target->getCount() <= target->getMaxCount());
    } else {
        FUZZ_CHECK(target->getCount() == 1);
    }
    return 0;
}
