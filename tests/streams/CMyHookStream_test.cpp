/*
 * Checks that a stream built from plain functions passes reads, writes and seeks on to them
 * together with one context pointer, and what it answers where a function is null. Sink is that
 * context: the hooks record into it or read from it, and the tests inspect it afterwards. A second
 * stream type, which only counts the bytes written to it, is tested at the end.
 */
#include "streams/stream/CMyHookStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "streams/stream/CMyStreamNull.h"

namespace {

struct Sink {
    std::string written;
    std::string source = "hook source";
    size_t readPos = 0;
    i64 lastSeek = -1;
};

u32 HookRead(void* ctx, void* buf, u32 count) {
    Sink* s = static_cast<Sink*>(ctx);
    // Cuts the count to what is left, so readPos stays within source and a read at the end returns
    // 0.
    u32 n = static_cast<u32>(std::min<size_t>(count, s->source.size() - s->readPos));
    memcpy(buf, s->source.data() + s->readPos, n);
    s->readPos += n;
    return n;
}

u32 HookWrite(void* ctx, const void* data, u32 count) {
    static_cast<Sink*>(ctx)->written.append(static_cast<const char*>(data), count);
    return count;
}

i64 HookSeek32(void* ctx, i32 offset, u32) {
    static_cast<Sink*>(ctx)->lastSeek = offset;
    return 0x100000000ll + offset;  // only the low 32 bits count
}

u64 HookSeek64Fails(void*, i64, u32) { return ~0ull; }

TEST(CMyHookStream, CallsTheGivenFunctions) {
    // Must outlive the stream, whose closing flush still writes into it.
    Sink sink;
    {
        CMyHookStream s(&sink, HookRead, HookWrite, HookSeek32, nullptr);
        char buf[32] = {};
        EXPECT_EQ(s.Read(buf, 4), 4u);
        EXPECT_EQ(std::string(buf, 4), "hook");
        // The hook returns 0x100000007; the stream has to drop the upper half and report 7.
        EXPECT_EQ(s.Seek(7, 0), 7u);
        EXPECT_EQ(sink.lastSeek, 7);
        EXPECT_EQ(s.Printf("%s=%d", "n", 5), 3);
        EXPECT_TRUE(sink.written.empty());  // still in the 64 KiB buffer
        EXPECT_TRUE(s.Truncate());          // no set-end function: success
    }
    EXPECT_EQ(sink.written, "n=5");  // flushed when the stream closed

    // With both seek functions given, the 64-bit one must win, since the 32-bit one would yield 3.
    CMyHookStream failing(&sink, nullptr, nullptr, HookSeek32, nullptr, HookSeek64Fails);
    EXPECT_EQ(failing.Seek(3, 0), CMyStream::kSeekFailed);
}

TEST(CMyHookStream, OnlyAReadFunction) {
    Sink sink;
    CMyHookStream s(&sink, HookRead, nullptr, nullptr, nullptr);
    EXPECT_EQ(s.Write("dropped", 7), 7u);
    EXPECT_EQ(s.Flush(), 1);  // accepted silently
    EXPECT_EQ(s.Seek(5, 0), 0u);  // no seek function: position 0
    char buf[16] = {};
    EXPECT_EQ(s.Read(buf, 16), sink.source.size());
}

TEST(CMyStreamNull, CountsWhatIsWritten) {
    CMyStreamNull counting;
    std::string data(100000, 'x');
    EXPECT_EQ(counting.Write(data.data(), 100000), 100000u);
    EXPECT_EQ(counting.Printf("%05d", 42), 5);
    EXPECT_EQ(counting.GetSize(), 100005u);
    char buf[4];
    EXPECT_EQ(counting.Read(buf, 4), 0u);

    CMyStreamNull quiet(false);
    EXPECT_EQ(quiet.Write("abc", 3), 0u);
    EXPECT_EQ(quiet.GetSize(), 0u);
}

}  // namespace
