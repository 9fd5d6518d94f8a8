#include <gtest/gtest.h>
#include <tolm/Image.h>

#include <thread>
#include <vector>

#include "Memory/ReleasedBlocks.h"

namespace {

std::vector<void*>& freed() {
    static std::vector<void*> blocks;
    return blocks;
}
void recordFree(void* block) { freed().push_back(block); }
using Blocks = tolm_internal::ReleasedBlocks<&recordFree>;

// Stand-ins for blocks: only their addresses are used.
char a[1], b[1], c[1], d[1];

TEST(ReleasedBlocks, HandsOutTheLatestBlockOfTheSameSize) {
    freed().clear();
    {
        Blocks blocks(4, 1000);
        blocks.keep(a, 100);
        blocks.keep(b, 100);
        blocks.keep(c, 200);
        EXPECT_EQ(blocks.take(100), b);
        EXPECT_EQ(blocks.take(100), a);
        EXPECT_EQ(blocks.take(100), nullptr);
        EXPECT_EQ(blocks.take(199), nullptr);
        blocks.keep(nullptr, 100);
        EXPECT_TRUE(freed().empty());
    }
    EXPECT_EQ(freed(), std::vector<void*>{c});  // what is left goes with the cache
}

TEST(ReleasedBlocks, KeepsWithinItsBoundsOldestFirst) {
    freed().clear();
    Blocks blocks(2, 300);
    blocks.keep(a, 100);
    blocks.keep(b, 100);
    blocks.keep(c, 100);  // a third block: the oldest goes
    EXPECT_EQ(freed(), std::vector<void*>{a});
    blocks.keep(d, 250);  // over the byte bound with either of the others
    EXPECT_EQ(freed(), (std::vector<void*>{a, b, c}));
    blocks.keep(a, 301);  // larger than the whole cache: freed at once
    EXPECT_EQ(freed(), (std::vector<void*>{a, b, c, a}));
    EXPECT_EQ(blocks.take(250), d);
}

TEST(ReleasedBlocks, ImagesOfOneShapeGetTheirBlockBack) {
    // A loop that makes and drops pictures of one shape on one thread reuses
    // the same pages.
    const void* first = nullptr;
    {
        tolm::Image image(640, 480, tolm::Format::R8G8B8);
        first = image.getData();
    }
    tolm::Image again(640, 480, tolm::Format::R8G8B8);
    EXPECT_EQ(again.getData(), first);
    EXPECT_EQ(again.getRefCount(), 1);

    // Released on a thread that never allocated, the block goes back to the
    // allocator (the sanitizer build sees it freed exactly once).
    std::thread([image = std::move(again)]() mutable { image.release(); }).join();
    tolm::Image other(640, 480, tolm::Format::R8G8B8);
    EXPECT_TRUE(other.isValid());
}

}  // namespace
