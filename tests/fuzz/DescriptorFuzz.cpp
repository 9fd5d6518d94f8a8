// The descriptor record: a record that loads saves back to the bytes read,
// through load and through the factory's creation from an archive; a refused
// record leaves the descriptor unchanged.

#include <tolm/IDescriptor.h>

#include <vector>

#include "fuzz/DescriptorHarness.h"
#include "fuzz/FuzzSupport.h"
#include "support/MemoryArchive.h"

namespace {

using korvane_test::MemoryArchive;
using SerialError = tolm::ISerializableObject::Error;

std::vector<uint8_t> bytesOf(const tolm::IDescriptor& d) {
    std::vector<uint8_t> out(d.getDescriptorLength());
    d.getDescriptor(out.data());
    return out;
}

// Saves `d` with `flags` and checks that it gives the first bytes read.
void checkSavesAsRead(const tolm::IDescriptor& d, uint32_t flags, const MemoryArchive& read) {
    MemoryArchive saved;
    FUZZ_CHECK(d.save(&saved, flags).isOk());
    const std::vector<uint8_t>& source = read.bytes();
    FUZZ_CHECK(saved.bytes().size() == read.position());
    FUZZ_CHECK(std::equal(saved.bytes().begin(), saved.bytes().end(), source.begin()));
    tolm::Sizer sizer;
    d.getSize(sizer, flags);
    FUZZ_CHECK(sizer.getBytes() == read.position());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& factory = korvane_fuzz::descriptorFactory();
    const uint32_t flags = korvane_fuzz::recordFlags(data, size);
    const std::vector<uint8_t> record(data + (size ? 1 : 0), data + size);

    auto made = factory.createDescriptor(korvane_fuzz::kVersion, nullptr);
    FUZZ_CHECK(made.isOk());
    tolm::IDescriptorPtr d = made.value;
    std::vector<uint8_t> pattern(d->getDescriptorLength());
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    d->setDescriptor(pattern.data());

    MemoryArchive archive(record);
    if (d->load(&archive, flags).isOk()) {
        checkSavesAsRead(*d, flags, archive);
    } else {
        FUZZ_CHECK(d->getModelVersion() == korvane_fuzz::kVersion);
        FUZZ_CHECK(bytesOf(*d) == pattern);
    }

    MemoryArchive second(record);
    auto created = factory.createDescriptor(&second, flags);
    if (created.isOk()) {
        FUZZ_CHECK(created.value);
        checkSavesAsRead(*created.value, flags, second);
    } else {
        FUZZ_CHECK(!created.value);
    }
    return 0;
}
