#pragma once

#include <tolm/Types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace korvane_test {

// An IArchive over a byte vector that records every call and can be told to
// fail: writes refused from the N-th write call on, reads refused once they
// would go past `readLimit` bytes (a truncated source).
class MemoryArchive : public tolm::IArchive {
public:
    MemoryArchive() = default;
    explicit MemoryArchive(std::vector<uint8_t> bytes,
                           size_t limit = std::numeric_limits<size_t>::max())
        : readLimit(limit), bytes_(std::move(bytes)) {}

    bool write(const void* data, size_t size) override {
        writeSizes.push_back(size);
        if (writeSizes.size() >= failWritesFrom) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        return true;
    }
    bool read(void* data, size_t size) override {
        readSizes.push_back(size);
        const size_t available = std::min(bytes_.size(), readLimit);
        if (size > available - std::min(available, position_)) return false;
        if (size) std::memcpy(data, bytes_.data() + position_, size);
        position_ += size;
        return true;
    }
    void setSizeHint(size_t size) override { sizeHints.push_back(size); }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    size_t position() const { return position_; }
    // Starts reading again from the first byte.
    void rewind() { position_ = 0; }

    // Writes from this 1-based call number on are refused.
    size_t failWritesFrom = std::numeric_limits<size_t>::max();
    // Reads never deliver bytes beyond this offset.
    size_t readLimit = std::numeric_limits<size_t>::max();

    std::vector<size_t> writeSizes;
    std::vector<size_t> readSizes;
    std::vector<size_t> sizeHints;

private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
};

// Little-endian bytes of 32-bit words, for hand-written expected records.
inline std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace korvane_test
