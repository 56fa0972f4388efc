#include "net/httpproto/HeaderEnd.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The end of a block is found whole and as the block grows, from the old
// length on: an empty line completed by the new bytes counts.
TEST(HeaderEnd, FirstEmptyLineWholeAndAsTheBlockGrows) {
    const struct {
        std::string bytes;
        long end;  // index after the empty line, -1 for none
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.0\nHost: a\n\nx", 24},
        {"A: b\r\n\r\nC: d\r\n\r\n", 8},
        {"\n\n", 2},
        {"\r\n", -1},
        {"GET / HTTP/1.1\r\nHost: a\r\n", -1},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", -1},
        {"A: b\r\n \r\n", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        const u8* bytes = reinterpret_cast<const u8*>(c.bytes.data());
        const u32 size = static_cast<u32>(c.bytes.size());
        const u8* whole = FindHeaderEnd(bytes, size, 0);
        EXPECT_EQ(whole == nullptr ? -1 : whole - bytes, c.end) << c.bytes;
        // A byte at a time, each search from the length before.
        const u8* found = nullptr;
        for (u32 n = 1; n <= size && found == nullptr; ++n) found = FindHeaderEnd(bytes, n, n - 1);
        EXPECT_EQ(found == nullptr ? -1 : found - bytes, c.end) << "byte by byte: " << c.bytes;
    }
}

}  // namespace
