#pragma once

// Memory blocks released lately, kept for reuse. Fresh memory from the system
// costs a page fault per page, and glibc gives the top of its heap back once
// enough of it is free, so code that allocates and releases the same sizes
// over and over faults every page in anew; a small cache of released blocks
// (one per thread, so it takes no lock) hands the same pages out again
// without touching the host's allocator settings.

#include <cstddef>
#include <vector>

namespace tolm_internal {

// Blocks released with `Free` once they leave the cache: at most `maxEntries`
// of them and `maxBytes` in all (the oldest go first); a block larger than
// `maxBytes` is freed at once.
template <void (*Free)(void*)>
class ReleasedBlocks {
public:
    ReleasedBlocks(size_t maxEntries, size_t maxBytes)
        : maxEntries_(maxEntries), maxBytes_(maxBytes) {}
    ReleasedBlocks(const ReleasedBlocks&) = delete;
    ReleasedBlocks& operator=(const ReleasedBlocks&) = delete;
    ~ReleasedBlocks() {
        for (const Entry& entry : entries_) Free(entry.block);
    }

    // The block released last of exactly `bytes`, or nullptr.
    void* take(size_t bytes) noexcept {
        for (size_t i = entries_.size(); i-- > 0;) {
            if (entries_[i].bytes != bytes) continue;
            void* block = entries_[i].block;
            bytes_ -= bytes;
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            return block;
        }
        return nullptr;
    }

    // Keeps `block` of `bytes` (nullptr is ignored).
    void keep(void* block, size_t bytes) noexcept {
        if (block == nullptr) return;
        if (bytes > maxBytes_ || maxEntries_ == 0) {
            Free(block);
            return;
        }
        while (!entries_.empty() &&
               (entries_.size() >= maxEntries_ || bytes_ + bytes > maxBytes_)) {
            Free(entries_.front().block);
            bytes_ -= entries_.front().bytes;
            entries_.erase(entries_.begin());
        }
        try {
            entries_.push_back({block, bytes});
        } catch (...) {
            Free(block);
            return;
        }
        bytes_ += bytes;
    }

private:
    struct Entry {
        void* block;
        size_t bytes;
    };
    std::vector<Entry> entries_;
    size_t bytes_ = 0;
    size_t maxEntries_;
    size_t maxBytes_;
};

}  // namespace tolm_internal
