/*
 * Exercises the buffering of CMyStream through MemStream, a stream over memory whose raw calls can
 * be counted, cut short with maxRead or made to fail with failWriteAt. Many tests use buffers of a
 * few bytes, so that refills, write-outs and changes between reading and writing fall in the
 * middle of the data. Results are compared with plain strings, with std::search and snprintf, or
 * with checksums taken over the whole memory. Much of the checking is about one rule: the position
 * a caller sees differs from the raw position by the bytes read ahead or still pending.
 */
#include "streams/stream/CMyStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/text/Checksum.h"
#include "core/containers/HeapCString.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "streams/stream/SeqStreamAdapters.h"
#include "streams/MemStream.h"

namespace {

// One buffer serves both directions in this mode, so it holds either read-ahead or pending writes,
// and a change of direction has to settle the old content first.
constexpr u32 kSharedMode = CMyStream::kReadBuffer | CMyStream::kSharedBuffer;
constexpr u32 k64K = 65536;

// Within 26 bytes no letter repeats, as 7 and 26 share no factor, and the next 26 are shifted by
// one letter. The text repeats only after 676 bytes, so data taken from a wrong offset is likely
// to show.
std::string Pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// The string is cut to the count that Read returned, so a short read shows up as a shorter string
// in the comparison.
std::string ReadN(CMyStream& s, u32 n) {
    std::string out(n, 0);
    u32 got = s.Read(out.data(), n);
    out.resize(got);
    return out;
}

TEST(CMyStream, ReadThenRelativeSeekUsesTheReadAhead) {
    std::string content = Pattern(1000);
    MemStream s(content, kSharedMode, k64K, k64K);
    // A read of nothing accepts a null destination and does not touch the raw stream.
    EXPECT_EQ(s.Read(nullptr, 0), 0u);
    EXPECT_EQ(s.rawReads, 0);

    EXPECT_EQ(ReadN(s, 100), content.substr(0, 100));
    EXPECT_EQ(s.rawReads, 1);
    EXPECT_EQ(s.GetBufferedCount(), 900u);
    EXPECT_EQ(s.Seek(0, 1), 100u);
    EXPECT_EQ(s.GetBufferedCount(), 900u);  // read-ahead kept
    EXPECT_EQ(s.Seek(-50, 1), 50u);
    EXPECT_EQ(ReadN(s, 50), content.substr(50, 50));
    EXPECT_EQ(s.Seek(300, 1), 400u);  // forward inside the buffer
    // The step back to 50 cost the second raw read, which refilled from there to the end; the 300
    // bytes forward were then already in the buffer.
    EXPECT_EQ(s.rawReads, 2);
    EXPECT_EQ(ReadN(s, 10), content.substr(400, 10));
    EXPECT_EQ(s.Seek(0, 2), 1000u);
    // An absolute position before the start fails; it is not clamped to 0.
    EXPECT_EQ(s.Seek(-1, 0), CMyStream::kSeekFailed);
}

TEST(CMyStream, RelativeSeekToTheMostNegativeOffsetFailsCleanly) {
    // With read-ahead held, a relative seek subtracts it from the offset;
    // for the most negative offsets that must not overflow (UBSan checks).
    std::string content = Pattern(1000);
    // With 900 bytes held, a relative offset is lowered by 900 for the raw seek. INT64_MIN + 899
    // would go one below the smallest value, INT64_MIN + 900 just reaches it, and -101 from
    // position 100 lands at -1 without coming near overflow.
    for (i64 offset : {INT64_MIN, INT64_MIN + 1, INT64_MIN + 899, INT64_MIN + 900, i64(-101)}) {
        MemStream s(content, kSharedMode, k64K, k64K);
        ASSERT_EQ(ReadN(s, 100), content.substr(0, 100));
        ASSERT_EQ(s.GetBufferedCount(), 900u);
        EXPECT_EQ(s.Seek(offset, 1), CMyStream::kSeekFailed) << offset;
        // The stream is still usable.
        EXPECT_EQ(s.Seek(10, 0), 10u) << offset;
        EXPECT_EQ(ReadN(s, 5), content.substr(10, 5)) << offset;
    }
}

TEST(CMyStream, ReadRefillsOnceAndBypassesTheBufferForLargeReads) {
    std::string content = Pattern(5000);
    MemStream s(content, CMyStream::kReadBuffer, 1024);
    EXPECT_EQ(ReadN(s, 1000), content.substr(0, 1000));
    // 24 buffered bytes, then one refill serves the other 476.
    EXPECT_EQ(ReadN(s, 500), content.substr(1000, 500));
    EXPECT_EQ(s.rawReads, 2);
    // The refill fetched 1024 bytes and 476 of them were used, which leaves 548.
    EXPECT_EQ(s.GetBufferedCount(), 548u);
    // 548 buffered, then 1452 >= capacity: read straight into the caller's memory.
    EXPECT_EQ(ReadN(s, 2000), content.substr(1500, 2000));
    EXPECT_EQ(s.rawReads, 3);
    EXPECT_EQ(s.GetBufferedCount(), 0u);

    // A refill that comes back short is not retried: the count is short.
    s.maxRead = 300;
    EXPECT_EQ(ReadN(s, 600), content.substr(3500, 300));
    EXPECT_TRUE(s.ReadExact(nullptr, 0));
    std::string rest(1200, 0);
    // ReadExact goes on after short raw reads, where Read gives up: at 300 bytes a time, 1200 take
    // at least four. They end at byte 5000, so the single byte asked for below is no longer there.
    EXPECT_TRUE(s.ReadExact(rest.data(), 1200));
    EXPECT_EQ(rest, content.substr(3800, 1200));
    EXPECT_FALSE(s.ReadExact(rest.data(), 1));
}

TEST(CMyStream, WritesThatFillTheBufferGoOutAtOnce) {
    struct Case {
        u32 flags;
        const char* name;
    };
    // Both kinds of buffering must give the same counts, so one list of steps runs against each.
    for (Case c : {Case{kSharedMode, "shared"}, Case{CMyStream::kWriteBuffer, "separate"}}) {
        MemStream s(c.flags, 16, 16);
        std::string a = Pattern(16);
        EXPECT_EQ(s.Write(a.data(), 16), 16u) << c.name;
        // A write that exactly fills the buffer leaves nothing pending; it does not wait for the
        // next write to push it out.
        EXPECT_EQ(s.GetPendingWriteCount(), 0u) << c.name;
        EXPECT_EQ(s.Text(), a) << c.name;

        EXPECT_EQ(s.Write("xyz", 3), 3u) << c.name;
        EXPECT_EQ(s.GetPendingWriteCount(), 3u) << c.name;
        // 3 pending + 13 = 16: the buffer is filled and written.
        std::string b = Pattern(13);
        EXPECT_EQ(s.Write(b.data(), 13), 13u) << c.name;
        EXPECT_EQ(s.GetPendingWriteCount(), 0u) << c.name;
        EXPECT_EQ(s.Text(), a + "xyz" + b) << c.name;

        // 40 bytes into an empty buffer: 32 straight through, 8 kept.
        std::string d = Pattern(40);
        int before = s.rawWrites;
        EXPECT_EQ(s.Write(d.data(), 40), 40u) << c.name;
        // The 32 bytes are the largest multiple of the 16-byte capacity in 40. They go out in one
        // raw write, without being copied through the buffer in two halves.
        EXPECT_EQ(s.rawWrites, before + 1) << c.name;
        EXPECT_EQ(s.GetPendingWriteCount(), 8u) << c.name;
        // Seek writes the pending bytes first, so the size counts them.
        EXPECT_EQ(s.GetSize(), 32u + 40u) << c.name;
        EXPECT_EQ(s.Text(), a + "xyz" + b + d) << c.name;

        for (int i = 0; i < 17; i++) ASSERT_TRUE(s.PutChar(static_cast<u8>('0' + i))) << c.name;
        EXPECT_EQ(s.GetPendingWriteCount(), 1u) << c.name;  // 16 went out before the 17th
        EXPECT_EQ(s.Flush(), 1) << c.name;
        // The result of Flush is a status and not a count: 1 when pending bytes went out, 0 when
        // there were none. Six pending bytes give 1 as well, in the SetBuffering test.
        EXPECT_EQ(s.Flush(), 0) << c.name;
        EXPECT_EQ(s.data.size(), 72u + 17u) << c.name;
    }
}

TEST(CMyStream, FailedWritesAreReported) {
    // failWriteAt = 20 lets the memory take 20 bytes in all. Because of the buffer, the failure
    // surfaces only in the call that triggers the write-out, not in the one that supplied the
    // bytes.
    MemStream s(kSharedMode, 16, 16);
    s.failWriteAt = 20;
    std::string a = Pattern(10);
    EXPECT_EQ(s.Write(a.data(), 10), 10u);  // buffered
    EXPECT_EQ(s.Write(a.data(), 10), 10u);  // bytes 0-15 written out, 4 kept
    EXPECT_EQ(s.Write(a.data(), 10), 10u);  // 14 kept
    EXPECT_EQ(s.Write(a.data(), 10), 0u);   // the write-out of 16-31 stops at 20
    // A failed write-out empties the buffer. Of its 16 bytes 4 were stored, and the other 12 are
    // given up instead of being tried again.
    EXPECT_EQ(s.GetPendingWriteCount(), 0u);
    EXPECT_EQ(s.data.size(), 20u);
    // PutChar succeeds because the byte is only buffered; the flush is what reports the loss. A
    // caller that needs to know must check the flush.
    EXPECT_TRUE(s.PutChar('x'));
    EXPECT_EQ(s.FlushWriteBuffer(), -1);
    EXPECT_EQ(s.GetPendingWriteCount(), 0u);

    MemStream u;  // unbuffered: the raw result is the result
    u.failWriteAt = 3;
    EXPECT_EQ(u.Write("abcdef", 6), 3u);
    EXPECT_FALSE(u.PutChar('x'));
}

TEST(CMyStream, SharedBufferSwitchesDirectionWithoutLosingBytes) {
    MemStream s(Pattern(100), kSharedMode, 32, 32);
    EXPECT_EQ(ReadN(s, 10), Pattern(100).substr(0, 10));
    // The first read fetched 32 bytes and used 10, so the raw position is 22 too far. The write
    // has to step back by that much before its bytes may go out.
    EXPECT_EQ(s.Write("XY", 2), 2u);  // lands at 10, not after the read-ahead
    // Reading again must first write XY out and drop nothing; the next bytes then come from 12,
    // right behind it.
    EXPECT_EQ(ReadN(s, 3), Pattern(100).substr(12, 3));
    std::string want = Pattern(100);
    want.replace(10, 2, "XY");
    EXPECT_EQ(s.Text(), want);
}

TEST(CMyStream, SeekCheckedTruncateAndSize) {
    MemStream s(Pattern(100), kSharedMode, 16, 16);
    EXPECT_TRUE(s.SeekChecked(40, 0));
    EXPECT_TRUE(s.SeekChecked(5, 1));
    EXPECT_EQ(s.Seek(0, 1), 45u);
    EXPECT_TRUE(s.SeekChecked(-10, 2));
    EXPECT_EQ(s.Seek(0, 1), 90u);
    // The refused seek leaves the position at 90: the three bytes read next bring it to the 93
    // checked below.
    EXPECT_FALSE(s.SeekChecked(-200, 1));
    ReadN(s, 3);
    EXPECT_EQ(s.GetSize(), 100u);
    EXPECT_EQ(s.Seek(0, 1), 93u);  // GetSize keeps the position
    s.Seek(60, 0);
    // Truncate cuts at the current position, so the seek to 60 decides the new size.
    EXPECT_TRUE(s.Truncate());
    EXPECT_EQ(s.GetSize(), 60u);
}

// One input for ReadLine with the results of successive calls. A result of 0 or more is the length
// of the text without its line end. The size includes the closing zero, so a size of 4 has room
// for three characters.
struct LineCase {
    const char* name;
    std::string input;
    bool noJoin;
    u32 flags;
    u64 size;
    std::vector<std::pair<int, std::string>> want;  // (result, text)
};

TEST(CMyStream, ReadLine) {
    const int tooLong = CMyStream::kLineTooLong;
    // A line that starts with a blank or tab continues the one before: joining drops the line
    // break but keeps that blank, so "a", break, " b" becomes "a b". Knowing this takes a look at
    // the next byte, and the case without a buffer does not join. With a size of 4, "abc" and its
    // CR LF still count as a full line, while a continuation that has no room is left for the next
    // call.
    std::vector<LineCase> cases = {
        {"crlf", "ab\r\ncd", true, kSharedMode, 16, {{2, "ab"}, {2, "cd"}, {-1, ""}}},
        {"join", "a\n b\nc", false, kSharedMode, 16, {{3, "a b"}, {1, "c"}, {-1, ""}}},
        {"join tab", "a\n\tb\n\n", false, kSharedMode, 16, {{3, "a\tb"}, {0, ""}, {-1, ""}}},
        {"no join", "a\n b\nc", true, kSharedMode, 16, {{1, "a"}, {2, " b"}, {1, "c"}, {-1, ""}}},
        {"unbuffered never joins", "a\n b\n", false, 0, 16, {{1, "a"}, {2, " b"}, {-1, ""}}},
        {"empty lines", "\n\r\n", true, kSharedMode, 16, {{0, ""}, {0, ""}, {-1, ""}}},
        // A line longer than the buffer is reported, and its rest is not
        // mistaken for a line of its own followed by an empty one.
        {"too long", "abcdef\n", true, kSharedMode, 4, {{tooLong, "abc"}, {3, "def"}, {-1, ""}}},
        {"too long unbuffered", "abcdefg\nhi", true, 0, 4, {{tooLong, "abc"}, {tooLong, "def"}, {1, "g"}, {2, "hi"}, {-1, ""}}},
        {"fits exactly", "abc\r\nxyz", true, kSharedMode, 4, {{3, "abc"}, {3, "xyz"}, {-1, ""}}},
        {"fold at the limit", "abc\n d\n", false, kSharedMode, 4, {{tooLong, "abc"}, {2, " d"}, {-1, ""}}},
    };
    for (auto& c : cases) {
        MemStream s(c.input, c.flags, 8, 8);
        // The block is exactly as long as the size passed on, so a write past the limit leaves the
        // allocation, where a memory checker can see it.
        std::vector<char> buf(c.size);
        for (size_t i = 0; i < c.want.size(); i++) {
            int r = s.ReadLine(buf.data(), c.noJoin, false, c.size);
            EXPECT_EQ(r, c.want[i].first) << c.name << " line " << i;
            EXPECT_EQ(std::string(buf.data()), c.want[i].second) << c.name << " line " << i;
        }
    }
}

// Collects the results up to and including kLineNone, so that the way the stream ends is compared
// too. The text is read after that last result as well, which needs ReadLine to leave a terminated
// string even then.
std::vector<std::pair<int, std::string>> AllLines(MemStream& s, bool noJoin, u64 size) {
    std::vector<std::pair<int, std::string>> out;
    std::vector<char> buf(size);
    // The bound ends the loop if kLineNone does not come; the comparison then fails instead of the
    // test hanging.
    for (int guard = 0; guard < 1000; guard++) {
        int r = s.ReadLine(buf.data(), noJoin, false, size);
        out.emplace_back(r, std::string(buf.data()));
        if (r == CMyStream::kLineNone) break;
    }
    return out;
}

// Raw reads that return any number of bytes (down to one at a time) must not
// change the lines: refills and the look-ahead for folded lines happen at
// every possible split.
TEST(CMyStream, ReadLineIsTheSameAtEverySplit) {
    const std::string inputs[] = {
        "Subject: a\r\n b\r\n\tc\r\nTo: x\r\n\r\nbody line that is long\n",
        "abcdefgh\n\n \n\t\r\r\nend",
    };
    for (const std::string& in : inputs) {
        for (bool noJoin : {false, true}) {
            // Sizes 4 and 7 force lines that are too long at different places; with 64 all lines
            // of both inputs fit.
            for (u64 size : {4u, 7u, 64u}) {
                MemStream whole(in, kSharedMode, 8, 8);
                auto want = AllLines(whole, noJoin, size);
                for (u64 split = 1; split <= in.size(); split++) {
                    MemStream s(in, kSharedMode, 8, 8);
                    // With a split of 1 a refill brings a single byte, so a CR, its LF and the
                    // blank of a folded line arrive in three separate raw reads.
                    s.maxRead = split;
                    EXPECT_EQ(AllLines(s, noJoin, size), want)
                        << "split " << split << " size " << size << " noJoin " << noJoin;
                }
            }
        }
    }
}

TEST(CMyStream, ReadLineAlloc) {
    MemStream s(std::string("short\r\n") + Pattern(300) + "\n" + Pattern(1000) + "\nlast", 0);
    // ReadLineAlloc owns this block while lines are being read: it allocates it, grows it and
    // reuses it for the next line.
    CMyStreamLineBuffer line{nullptr, 0, 0};
    EXPECT_EQ(s.ReadLineAlloc(&line, 500, 64), CMyStream::kLineEnd);
    EXPECT_EQ(s.GetBufferedCount() > 0, true);  // it gave itself a read buffer
    EXPECT_STREQ(line.data, "short");
    // The length counts the closing zero: five letters give 6, and the 300 below give 301.
    EXPECT_EQ(line.length, 6u);
    EXPECT_EQ(s.ReadLineAlloc(&line, 500, 64), CMyStream::kLineEnd);
    EXPECT_EQ(std::string(line.data), Pattern(300));
    EXPECT_EQ(line.length, 301u);
    // 499 bytes and the zero fill the maximum; the 500th byte stays unread.
    EXPECT_EQ(s.ReadLineAlloc(&line, 500, 64), CMyStream::kLineTooLong);
    EXPECT_EQ(std::string(line.data), Pattern(1000).substr(0, 499));
    // The too-long call consumed 499 of the 1000 bytes. The other 501 come back as a line under a
    // larger maximum, so nothing is lost between the two calls.
    EXPECT_EQ(s.ReadLineAlloc(&line, 1000, 64), CMyStream::kLineEnd);
    EXPECT_EQ(std::string(line.data), Pattern(1000).substr(499));
    // Text that ends without a line break is still delivered, but with a result of its own.
    EXPECT_EQ(s.ReadLineAlloc(&line, 500, 64), CMyStream::kLineLast);
    EXPECT_STREQ(line.data, "last");
    EXPECT_EQ(s.ReadLineAlloc(&line, 500, 64), CMyStream::kLineNone);
    // At the end of the data the block is released and the fields are cleared, so the caller has
    // nothing left to free.
    EXPECT_EQ(line.data, nullptr);
    EXPECT_EQ(line.capacity, 0u);
}

TEST(CMyStream, ReadCString) {
    // The length is given because the text contains zeros; without it the string would end after
    // ab.
    MemStream s(std::string("ab\0cdef\0g", 9), kSharedMode, 4, 4);
    char buf[4];
    EXPECT_TRUE(s.ReadCString(buf, 4));
    EXPECT_STREQ(buf, "ab");
    // "cdef" fills the destination; the zero after it is consumed and dropped.
    EXPECT_FALSE(s.ReadCString(buf, 4));
    // A full destination gets no closing zero, so the four bytes are compared by length. After a
    // false result buf must not be used as a C string.
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_FALSE(s.ReadCString(buf, 4));  // "g", then the end of data
    EXPECT_EQ(buf[0], 'g');
}

// Position just after the first case-insensitive occurrence, or npos.
size_t RefSkip(const std::string& hay, const std::string& needle, bool fold) {
    // Folds both sides, where SkipPastText leaves bytes of the text above a-z as they are. The two
    // agree for the random texts below, which hold only ASCII.
    auto eq = [fold](char a, char b) {
        if (!fold) return a == b;
        auto up = [](unsigned char c) { return (c >= 'a' && c <= 'z') || c >= 0xE0 ? c - 0x20 : c; };
        return up(static_cast<unsigned char>(a)) == up(static_cast<unsigned char>(b));
    };
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), eq);
    return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin()) + needle.size();
}

TEST(CMyStream, SkipPastTextAndBytes) {
    struct Case {
        const char* hay;
        const char* text;
        long after;  // stream position after the call, -1: not found
    };
    // Several cases break off a partial match on a byte that belongs to the real one. In aaab, the
    // third a does not fit aab after aa, yet the match begins at the second a and ends at 4. A
    // search that simply started afresh behind the failed byte would miss it.
    const Case cases[] = {
        {"xx<<<BODY>rest", "<<BODY>", 10},
        {"<<BODY>", "<<BODY>", 7},
        {"<html><bOdY>x", "<BODY>", 12},
        {"<BOD<BODY>", "<BODY>", 10},
        {"aaab", "aab", 4},
        {"abababc", "ababc", 7},
        {"<BOD", "<BODY>", -1},
        {"\xE9t\xC9", "\xC9T\xC9", 3},  // stream bytes 0xE0-0xFF fold onto 0xC0-0xDF
        {"\xC9", "\xE9", -1},             // the text is not folded beyond a-z
    };
    for (const Case& c : cases) {
        // The 4-byte buffer is shorter than most of the texts, so a match has to carry on across
        // refills.
        MemStream s(c.hay, kSharedMode, 4, 4);
        bool found = s.SkipPastText(c.text);
        EXPECT_EQ(found, c.after >= 0) << c.hay << " / " << c.text;
        if (found) {
            EXPECT_EQ(s.Seek(0, 1), static_cast<u64>(c.after)) << c.hay << " / " << c.text;
        }
    }
    MemStream e("abc", 0);
    // An empty text counts as found at once.
    EXPECT_TRUE(e.SkipPastText(""));
    std::vector<u8> huge(4097, 'a');
    EXPECT_FALSE(e.SkipPastBytes(huge.data(), 4097));

    // Random texts over a small alphabet, against std::search; both buffered
    // and unbuffered, byte patterns and case-insensitive text.
    std::mt19937 rng(7);
    // Two letters in both cases and one other sign make near misses frequent, and they make folded
    // and exact searches give different answers.
    const char alphabet[] = "aAbB<";
    // Even rounds fold case and every third one is unbuffered, so all four combinations occur
    // within the first four rounds. The haystack may be empty; the needle has at least one byte.
    for (int round = 0; round < 400; round++) {
        std::string hay(rng() % 60, 0), needle(1 + rng() % 5, 0);
        for (auto& ch : hay) ch = alphabet[rng() % 5];
        for (auto& ch : needle) ch = alphabet[rng() % 5];
        bool fold = round % 2 == 0;
        MemStream s(hay, round % 3 == 0 ? 0 : kSharedMode, 8, 8);
        bool found = fold ? s.SkipPastText(needle.c_str()) : s.SkipPastBytes(needle.data(), static_cast<u32>(needle.size()));
        size_t want = RefSkip(hay, needle, fold);
        ASSERT_EQ(found, want != std::string::npos) << "round " << round << ": " << hay << " / " << needle;
        if (found) {
            ASSERT_EQ(s.Seek(0, 1), want) << "round " << round << ": " << hay << " / " << needle;
        }
    }
}

TEST(CMyStream, ChecksumsOfTheContentKeepThePosition) {
    MemStream s("123456789", kSharedMode, 4, 4);
    // The well-known CRC-32 check value of these nine digits, so the expected number does not come
    // from the project's own code.
    EXPECT_EQ(s.CalcCrc32(false), 0xCBF43926u);
    s.Seek(0, 0);
    ReadN(s, 2);
    u32 size = 0;
    EXPECT_EQ(s.ComputeCksum(&size), 930766865u);
    EXPECT_EQ(size, 9u);
    // The running value starts with all bits set and is not inverted at the end, unlike the CRC-32
    // below.
    EXPECT_EQ(s.ComputeCrc(), Crc64Update("123456789", 9, ~0ull));
    EXPECT_EQ(ReadN(s, 3), "345");  // the read-ahead was not skipped
    // With true the sum starts at the current position. That is 5 after the two reads, so only
    // 6789 is covered.
    EXPECT_EQ(s.CalcCrc32(true), ~Crc32Update("6789", 4, 0xFFFFFFFFu));

    MemStream empty;
    // With no data the start value comes back unchanged.
    EXPECT_EQ(empty.ComputeCrc(), ~0ull);
    EXPECT_EQ(empty.ComputeCksum(nullptr), 4294967295u);

    // A stream whose reads come back short still gets its whole CRC.
    std::string big = Pattern(100000);
    MemStream shortReads(big, 0);
    // At most 1000 bytes come per raw read, so 100000 need at least a hundred. Taking the first
    // short read for the end would sum only a fraction of them.
    shortReads.maxRead = 1000;
    EXPECT_EQ(shortReads.CalcCrc32(false), ~Crc32Update(big.data(), big.size(), 0xFFFFFFFFu));
    EXPECT_EQ(shortReads.ComputeCksum(nullptr), CksumBuffer(big.data(), big.size()));
}

TEST(CMyStream, GetRangeCopiesThroughTheRawOperations) {
    std::string content = Pattern(500);
    MemStream s(content, kSharedMode, 64, 64);
    ReadN(s, 5);
    const u8* data = nullptr;
    // Starts as a pointer that is not null, to show that GetRange sets it even when it returns
    // nothing.
    void* block = reinterpret_cast<void*>(1);
    EXPECT_EQ(s.GetRange(500, &data, 10, &block), 0u);
    EXPECT_EQ(block, nullptr);
    // The bytes are handed over in a block the caller must free, so without a place for that
    // pointer the call gives nothing.
    EXPECT_EQ(s.GetRange(0, &data, 10, nullptr), 0u);
    ASSERT_EQ(s.GetRange(490, &data, 100, &block), 10u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 10), content.substr(490));
    free(block);
    // Reading goes on at 5: fetching the range has not moved the caller's position.
    EXPECT_EQ(ReadN(s, 5), content.substr(5, 5));
}

// A sink that takes at most a given number of bytes in all.
class LimitedSink : public CSeqWrite {
public:
    explicit LimitedSink(size_t limit) : limit_(limit) {}
    u32 Write(const void* data, u32 len) override {
        // out never grows past limit_, since n is at most what remains, so the subtraction cannot
        // wrap. A full sink returns 0.
        u32 n = static_cast<u32>(std::min<size_t>(len, limit_ - out.size()));
        out.append(static_cast<const char*>(data), n);
        return n;
    }
    std::string out;

private:
    size_t limit_;
};

TEST(CMyStream, CopyToAndCopyToSeqWrite) {
    std::string content = Pattern(100000);
    MemStream src(content, kSharedMode, k64K, k64K);
    ReadN(src, 10);
    MemStream dst;
    // Much of the content is already in the read buffer after the first 10 bytes. The copy must
    // begin with those bytes, not at the raw position, to reach 99990.
    EXPECT_EQ(src.CopyTo(&dst, ~0ull), 99990u);
    EXPECT_EQ(dst.Text(), content.substr(10));

    src.Seek(0, 0);
    LimitedSink sink(50000);
    // The result is what the sink accepted, not what was asked for or read from the source.
    EXPECT_EQ(src.CopyToSeqWrite(&sink, 70000), 50000u);
    EXPECT_EQ(sink.out, content.substr(0, 50000));

    src.Seek(0, 0);
    MemStream part;
    EXPECT_EQ(src.CopyTo(&part, 123), 123u);
    // The position ends right behind the copied bytes, even if the source read further ahead.
    EXPECT_EQ(src.Seek(0, 1), 123u);
    EXPECT_EQ(src.CopyTo(nullptr, 10), 0u);
}

TEST(CMyStream, PrintfGoesThroughTheEngine) {
    MemStream s(kSharedMode, 16, 16);
    // Far longer than the 16-byte stream buffer, so the formatted text has to leave in several
    // pieces or past the buffer.
    std::string longText = Pattern(3000);
    int n = s.Printf("%d-%s|%5.2f|%s", 42, "abc", 3.14159, longText.c_str());
    char want[4000];
    int wn = snprintf(want, sizeof want, "%d-%s|%5.2f|%s", 42, "abc", 3.14159, longText.c_str());
    EXPECT_EQ(n, wn);
    s.Flush();
    EXPECT_EQ(s.Text(), std::string(want));

    MemStream w;
    // The result counts wide characters, not bytes: 3 here, although the memory receives 3 *
    // sizeof(wchar_t).
    EXPECT_EQ(w.PrintfW(L"%d%ls", 7, L"xy"), 3);
    ASSERT_EQ(w.data.size(), 3 * sizeof(wchar_t));
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(w.data.data()), 3), L"7xy");

    MemStream failing;
    failing.failWriteAt = 5;
    // Only a result below 10 is required, so a short count and a negative error code both pass.
    EXPECT_LT(failing.Printf("%s", "0123456789"), 10);
}

TEST(CMyStream, SetBufferingKeepsUnreadAndPendingBytes) {
    std::string content = Pattern(200);
    MemStream s(content, CMyStream::kReadBuffer, 64);
    ReadN(s, 10);  // 54 bytes read ahead
    // 54 unread bytes do not fit into 32, so the change is refused and the stream goes on with its
    // old buffer.
    EXPECT_FALSE(s.SetBuffering(CMyStream::kReadBuffer, 32, 0));
    EXPECT_TRUE(s.SetBuffering(CMyStream::kReadBuffer | CMyStream::kWriteBuffer, 100, 8));
    EXPECT_EQ(s.GetBufferedCount(), 54u);
    // The first 54 bytes come from the buffer that was carried over, the last 6 from a refill. A
    // gap or a repeat at 64 would show that the raw position and the buffer no longer matched.
    EXPECT_EQ(ReadN(s, 60), content.substr(10, 60));

    MemStream w(CMyStream::kWriteBuffer, 0, 16);
    w.Write("abcde", 5);
    // The same rule for writes: 5 pending bytes cannot move into 4, but they can move into 32.
    EXPECT_FALSE(w.SetBuffering(CMyStream::kWriteBuffer, 0, 4));
    EXPECT_TRUE(w.SetBuffering(CMyStream::kWriteBuffer, 0, 32));
    EXPECT_EQ(w.GetPendingWriteCount(), 5u);
    w.Write("f", 1);
    EXPECT_EQ(w.Flush(), 1);
    EXPECT_EQ(w.Text(), "abcdef");
    EXPECT_TRUE(w.SetBuffering(0, 0, 0));
    w.Write("g", 1);
    // Without buffering the byte arrives with no flush.
    EXPECT_EQ(w.Text(), "abcdefg");

    // Unflushed writes in a shared buffer are never dropped by a change.
    MemStream shared(kSharedMode, 16, 16);
    shared.Write("xyz", 3);
    // The 3 pending bytes would fit into 32, but a shared buffer with pending writes is not
    // exchanged at all. The caller has to flush first.
    EXPECT_FALSE(shared.SetBuffering(kSharedMode, 32, 32));
    EXPECT_EQ(shared.Flush(), 1);
    EXPECT_TRUE(shared.SetBuffering(kSharedMode, 32, 32));
    EXPECT_EQ(shared.Text(), "xyz");
}

TEST(CMyStream, ReadAllAndReadAllWide) {
    std::string content = Pattern(70000);
    MemStream s(content, kSharedMode, 4096, 4096);
    s.maxRead = 1000;
    // ReadAll frees what the pointer held before, so it must start as null, a heap string or this
    // shared empty string.
    char* text = g_SharedEmptyString;
    EXPECT_EQ(s.ReadAll(&text), 70000u);
    EXPECT_EQ(std::string(text), content);
    EXPECT_EQ(s.ReadAll(&text), 70000u);  // the old text is freed
    // A stream whose size cannot be had gives the shared empty string, which
    // the heap-string helpers know never to free.
    CMyStreamStaticBuffer noData;
    EXPECT_EQ(noData.ReadAll(&text), 0u);
    EXPECT_EQ(text, g_SharedEmptyString);
    FreeHeapString(&text);

    std::wstring wide = L"wide text";
    // The two extra bytes are less than one wchar_t where that has 4 bytes, so they do not add a
    // character to the count.
    MemStream w(std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t)) + "xy", 0);
    wchar_t* wt = nullptr;
    EXPECT_EQ(w.ReadAllWide(&wt), wide.size());
    EXPECT_EQ(std::wstring(wt), wide);
    free(wt);
}

TEST(CMyStream, SeqAdaptersAndCallbacks) {
    // An adapter without a stream moves no bytes and reports 0.
    CSeqWriteStream noWrite;
    CSeqReadStream noRead;
    char buf[4];
    EXPECT_EQ(noWrite.Write("ab", 2), 0u);
    EXPECT_EQ(noRead.Read(buf, 4), 0u);

    // The adapters and callbacks keep no position of their own; all work on that of s. It goes to
    // 4, back to 2, to 5 and then to 1. The writes put EL at 1 and ! at 3, and truncating at 4
    // leaves hEL!.
    MemStream s("hello", kSharedMode, 16, 16);
    CSeqReadStream r(&s);
    EXPECT_EQ(r.Read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "hell");
    EXPECT_EQ(StreamCbSeek32(&s, -2, 1), 2u);
    EXPECT_EQ(StreamCbRead(&s, buf, 4), 3u);
    EXPECT_EQ(StreamCbSeek64(&s, 1, 0), 1u);
    CSeqWriteStream w(&s);
    EXPECT_EQ(w.Write("EL", 2), 2u);
    EXPECT_EQ(StreamCbWrite(&s, "!", 1), 1u);
    EXPECT_EQ(StreamCbTruncate(&s), 1);
    EXPECT_EQ(s.Text(), "hEL!");
}

}  // namespace
