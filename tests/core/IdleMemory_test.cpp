#include "core/containers/IdleMemory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

#if !defined(__SANITIZE_ADDRESS__)
// A block of size bytes, written and kept from the optimiser, so that no
// allocation is left out.
void* TouchedBlock(size_t size) {
    void* block = malloc(size);
    if (block != nullptr) std::memset(block, 0x33, size);
    asm volatile("" : : "r"(block) : "memory");
    return block;
}
#endif

TEST(IdleMemory, LargeBlocksStayOutsideTheArenasAfterOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator replaces the C library's";
#else
    constexpr size_t kLarge = 512 * 1024;
    FixHeapThresholds();
    // Left to itself the library would now serve blocks of this size from
    // an arena.
    free(TouchedBlock(kLarge));
    const size_t mappedBefore = mallinfo2().hblkhd;
    void* block = TouchedBlock(kLarge);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(mallinfo2().hblkhd, mappedBefore + kLarge) << "the block came from an arena";
    free(block);
    EXPECT_EQ(mallinfo2().hblkhd, mappedBefore) << "freeing it returned it to the system";
    ReleaseIdleMemory();
#endif
}

}  // namespace
