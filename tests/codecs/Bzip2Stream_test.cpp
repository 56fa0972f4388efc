/*
 * Checks the bzip2 stream functions against the real bzip2 command in both directions, and then
 * their handling of bad input, output limits and failing sinks. Reference input comes from
 * RealBzip2, and Headerless rewrites that output into the variant without stream headers.
 * Decompress runs either form from memory and hands back both the result code and the bytes
 * delivered. The helpers reuse fixed file names inside a test's TempDir, so each result is read
 * into a string before the next call overwrites the file. The tests need bzip2 and Python on the
 * machine.
 */
#include "codecs/compress/Bzip2Stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/compress/Bzip2HeaderlessDecoder.h"
#include "streams/MemStream.h"
#include "streams/stream/SeqStreamAdapters.h"
#include "support/CommandOutput.h"
#include "support/Bzip2Zeros.h"
#include "support/CompressCorpus.h"
#include "support/SampleFiles.h"

using vxtest::ReadFileBytes;
using vxtest::WriteFileBytes;

namespace {

// The output is stored whatever the result code is, so a test can also check how much was
// delivered before a failure. It replaces the old contents of out, which lets callers reuse one
// string.
i32 Decompress(const std::string& packed, std::string* out, bool headerless = false, u64 limit = kBzip2NoLimit,
               u64 maxRead = ~0ull) {
    ::MemStream src(packed, 0);
    src.maxRead = maxRead;
    ::MemStream dst;
    i32 rc = Bzip2DecompressStream(&src, &dst, 30, 0, headerless, limit);
    *out = dst.Text();
    return rc;
}

// Returns the packed bytes by value, so several calls can be joined in one expression although
// they share the same two files. EXPECT is used because ASSERT needs a void function; after a
// failure the helper still returns what the file holds.
std::string RealBzip2(const vxtest::TempDir& dir, const std::string& data, const char* options = "") {
    std::string in = dir.path() + "/in";
    std::string packed = dir.path() + "/in.bz2";
    EXPECT_TRUE(WriteFileBytes(in, data));
    EXPECT_EQ(0, system(("bzip2 -c " + std::string(options) + " " + in + " > " + packed).c_str()));
    return ReadFileBytes(packed);
}

// Turns standard bzip2 output into the headerless variant: drops "BZh" and
// the size digit, replaces each 48-bit block signature, the 32-bit block
// CRC and the randomised bit after it by the byte 0x31, the 48-bit end signature and the combined
// CRC by the byte 0x17, and pads to a whole byte. Blocks are not byte
// aligned, so the signatures are found on the bit string.
const char* const kStripHeadersPy = R"PY(
import sys
d = open(sys.argv[1], 'rb').read()
assert d[:3] == b'BZh', 'not bzip2'
body = d[4:]
bits = bin(int.from_bytes(body, 'big'))[2:].zfill(len(body) * 8) if body else ''
block = format(0x314159265359, '048b')
end = format(0x177245385090, '048b')
stop = bits.rfind(end)
assert stop >= 0, 'no end signature'
starts = []
p = bits.find(block, 0, stop)
while p >= 0:
    starts.append(p)
    p = bits.find(block, p + 48, stop)
assert not starts or starts[0] == 0, 'first block not at the start'
out = []
for i, s in enumerate(starts):
    nxt = starts[i + 1] if i + 1 < len(starts) else stop
    out.append('00110001' + bits[s + 81:nxt])
out.append('00010111')
s = ''.join(out)
s += '0' * (-len(s) % 8)
open(sys.argv[2], 'wb').write(int(s, 2).to_bytes(len(s) // 8, 'big'))
print(len(starts))
)PY";

// Runs the script above on one standard stream. For each block it skips 81 bits, which is 48 for
// the signature, 32 for the CRC and 1 for the randomised bit. The count it prints comes back in
// blocks, or -1 if it printed nothing. Callers must check that count first, because a failed
// script can leave the output file of an earlier call in place.
std::string Headerless(const vxtest::TempDir& dir, const std::string& standard, int* blocks) {
    std::string script = dir.path() + "/strip.py";
    std::string in = dir.path() + "/std.bz2";
    std::string out = dir.path() + "/headerless.bin";
    EXPECT_TRUE(WriteFileBytes(script, kStripHeadersPy));
    EXPECT_TRUE(WriteFileBytes(in, standard));
    std::string printed = vxtest::RunCapture(vxtest::Python3() + " " + script + " " + in + " " + out);
    *blocks = printed.empty() ? -1 : std::atoi(printed.c_str());
    return ReadFileBytes(out);
}

TEST(Bzip2Stream, RoundTripsWithTheRealTool) {
    vxtest::TempDir dir;
    for (const auto& c : vxtest::MakeCorpus(true)) {
        SCOPED_TRACE(c.name);
        // Ours -> bzip2 -t and bzip2 -d.
        ::MemStream src(c.data, 0);
        ::MemStream packed;
        ASSERT_EQ(kBzip2StreamEnd, Bzip2CompressStream(&src, &packed, 30, 9, 0));
        std::string ours = dir.path() + "/ours.bz2";
        ASSERT_TRUE(WriteFileBytes(ours, packed.Text()));
        // The -t run makes the tool verify the checksums we wrote, before the decoded bytes are
        // compared.
        EXPECT_EQ(0, system(("bzip2 -t " + ours).c_str()));
        std::string back;
        ASSERT_EQ(0, RunCommandOutput("bzip2 -dc " + ours, &back));
        EXPECT_TRUE(back == c.data);

        // bzip2 -c -> ours, whole and in 7-byte reads.
        std::string theirs = RealBzip2(dir, c.data);
        std::string out;
        EXPECT_EQ(kBzip2StreamEnd, Decompress(theirs, &out));
        EXPECT_TRUE(out == c.data);
        // Reads of 7 bytes never line up with power-of-two buffers, so fields are split at
        // changing places. Larger inputs skip this slow pass.
        if (c.data.size() < 1000000) {
            EXPECT_EQ(kBzip2StreamEnd, Decompress(theirs, &out, false, kBzip2NoLimit, 7));
            EXPECT_TRUE(out == c.data);
        }
    }
}

TEST(Bzip2Stream, DecodeFailuresAreReported) {
    vxtest::TempDir dir;
    // The 200,000 bytes fit in one block at the default level, and the random half hardly shrinks.
    // The packed form is therefore well over 16384 bytes, which the cut below needs.
    std::string data = vxtest::MakeText(100000, 5) + vxtest::MakeRandom(100000, 6);
    std::string packed = RealBzip2(dir, data);
    std::string damaged = packed;
    // The XOR flips four bits, so the byte is sure to differ from the original.
    damaged[packed.size() / 2] ^= 0x55;
    struct Case {
        const char* name;
        std::string input;
        i32 rc;
    } cases[] = {
        {"extra bytes after the stream", packed + "x", kBzip2SequenceError},
        {"bytes after a second stream", packed + packed + "BZ", kBzip2UnexpectedEnd},
        {"text after a second stream", packed + packed + "text", kBzip2SequenceError},
        {"first half", packed.substr(0, packed.size() / 2), kBzip2UnexpectedEnd},
        // A cut on a read-piece boundary is the same failure, not success.
        {"cut at 16384", packed.substr(0, 16384), kBzip2UnexpectedEnd},
        {"empty source", "", kBzip2UnexpectedEnd},
        {"not bzip2", "hello, world", -5 /* the library's magic error */},
        {"damaged block", damaged, -4 /* the library's data error */},
    };
    // After a complete stream, "BZ" could still grow into another "BZh" header, so it counts as
    // input cut short, while "x" and "text" cannot begin one and give the sequence error. The same
    // kind of bytes at the very start gives the library's magic error instead.
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(c.rc, Decompress(c.input, &out)) << c.name;
    }
}

TEST(Bzip2Stream, ConcatenatedStreamsDecodeWholeAsBzip2Does) {
    vxtest::TempDir dir;
    std::string a = vxtest::MakeText(300000, 8), b = vxtest::MakeRandom(70000, 9), c = "tiny";
    // The middle stream is packed with -1, so its header names another block size than its
    // neighbours and the decoder has to take the size anew from each header.
    std::string packed = RealBzip2(dir, a) + RealBzip2(dir, b, "-1") + RealBzip2(dir, c);
    std::string want;
    ASSERT_TRUE(WriteFileBytes(dir.path() + "/cat.bz2", packed));
    ASSERT_EQ(0, RunCommandOutput("bzip2 -dc " + dir.path() + "/cat.bz2", &want));
    ASSERT_TRUE(want == a + b + c);
    // 16383 is one less than 16384, so the read ends drift against a buffer of that size.
    for (u64 maxRead : {~0ull, 7ull, 16383ull}) {
        std::string out;
        EXPECT_EQ(kBzip2StreamEnd, Decompress(packed, &out, false, kBzip2NoLimit, maxRead)) << maxRead;
        EXPECT_TRUE(out == want) << maxRead << ": " << out.size() << " bytes";
    }
    // The output limit counts all streams together.
    std::string out;
    // The first stream gives 300,000 bytes and the limit is 300,010, so decoding must stop 10
    // bytes into the second one.
    EXPECT_EQ(kBzip2OutputLimit, Decompress(packed, &out, false, a.size() + 10));
    EXPECT_EQ(out.size(), a.size() + 10);
}

// Counts and drops what it is given.
class CountingSink : public CSeqWrite {
public:
    // Reports the full length as written so that decoding goes on, without holding the output in
    // memory.
    u32 Write(const void*, u32 len) override {
        bytes += len;
        return len;
    }
    u64 bytes = 0;
};

TEST(Bzip2Stream, LargeStreamsAreNotCutByACallLimit) {
    // 30 blocks of 45 MB zeros: 1.35 GB from one small input piece, more
    // than any fixed number of decoder calls per piece would allow.
    vxtest::TempDir dir;
    std::string packed = vxtest::Bzip2OfZeros(dir, 30);
    ASSERT_FALSE(packed.empty()) << "python3 failed";
    // With so little input, nearly all the output has to come from repeated decoder calls that get
    // no new bytes.
    ASSERT_LT(packed.size(), 4096u);
    ::MemStream src(packed, 0);
    CSeqReadStream in(&src);
    CountingSink sink;
    EXPECT_EQ(kBzip2StreamEnd, Bzip2DecompressSeq(&in, &sink, 0, 0, false));
    EXPECT_EQ(sink.bytes, 30 * vxtest::kBzip2ZeroBlockBytes);
}

TEST(Bzip2Stream, OutputLimitStopsTheDecoder) {
    vxtest::TempDir dir;
    std::string zeros(5000000, '\0');
    std::string packed = RealBzip2(dir, zeros);
    ASSERT_LT(packed.size(), 1000u);  // a decompression bomb in miniature
    std::string out;
    EXPECT_EQ(kBzip2OutputLimit, Decompress(packed, &out, false, 1000000));
    EXPECT_EQ(1000000u, out.size());
    // A limit equal to the exact size is a success; it takes output beyond the limit to fail.
    EXPECT_EQ(kBzip2StreamEnd, Decompress(packed, &out, false, zeros.size()));
    EXPECT_EQ(zeros.size(), out.size());
}

TEST(Bzip2Stream, TargetWriteFailuresAreReturned) {
    std::string data = vxtest::MakeRandom(300000, 7);
    ::MemStream src(data, 0);
    ::MemStream packed;
    // Random data does not shrink, so the packed output is sure to pass 1000 bytes and reach the
    // failure.
    packed.failWriteAt = 1000;
    EXPECT_EQ(kBzip2WriteError, Bzip2CompressStream(&src, &packed, 30, 9, 0));

    ::MemStream src2(data, 0);
    ::MemStream good;
    ASSERT_EQ(kBzip2StreamEnd, Bzip2CompressStream(&src2, &good, 30, 9, 0));
    ::MemStream in(good.Text(), 0);
    ::MemStream out;
    out.failWriteAt = 70000;
    EXPECT_EQ(kBzip2WriteError, Bzip2DecompressStream(&in, &out, 30, 0, false));
}

TEST(Bzip2Headerless, DecodesStrippedRealBzip2Output) {
    vxtest::TempDir dir;
    struct Case {
        const char* name;
        std::string data;
        const char* options;
        // The bounds on the block count make sure a case still covers what its name says. Level -1
        // uses blocks of 100,000 bytes, so 350,000 random bytes make four, while 850,000 at -9
        // stay within one block of 900,000.
        int minBlocks;
        int maxBlocks;
    } cases[] = {
        {"empty", "", "", 0, 0},
        {"text", vxtest::MakeText(50000, 3), "", 1, 1},
        // Long runs exercise the run-length stages, -1 many blocks.
        {"runs, several blocks", std::string(250000, 'a') + vxtest::MakeText(100000, 4) + std::string(70000, '\0'),
         "-1", 2, 10},
        {"random, several blocks", vxtest::MakeRandom(350000, 8), "-1", 3, 10},
        // Nearly the largest block: the block buffer grows from its first
        // size up to the maximum while the block is read.
        {"random, one full block", vxtest::MakeRandom(850000, 9), "-9", 1, 1},
        {"all byte values", [] {
             // 50 rounds of the 256 values give 12,800 bytes in one block that uses the whole byte
             // alphabet.
             std::string s;
             for (int r = 0; r < 50; r++)
                 for (int i = 0; i < 256; i++) s += static_cast<char>(i);
             return s;
         }(), "", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string standard = RealBzip2(dir, c.data, c.options);
        int blocks = 0;
        std::string headerless = Headerless(dir, standard, &blocks);
        ASSERT_GE(blocks, c.minBlocks);
        ASSERT_LE(blocks, c.maxBlocks);
        // Holds for the empty case too, whose headerless form is the single end byte 0x17.
        ASSERT_FALSE(headerless.empty());
        std::string out;
        EXPECT_EQ(kBzip2StreamEnd, Decompress(headerless, &out, true));
        EXPECT_TRUE(out == c.data) << "size " << out.size() << " want " << c.data.size();
        EXPECT_EQ(kBzip2StreamEnd, Decompress(headerless, &out, true, kBzip2NoLimit, 3));
        EXPECT_TRUE(out == c.data);
        // The standard decoder rejects the headerless form and vice versa.
        EXPECT_NE(kBzip2StreamEnd, Decompress(headerless, &out, false));
        // A standard stream opens with 'B' (0x42), which is neither the block byte 0x31 nor the
        // end byte 0x17.
        EXPECT_NE(kBzip2StreamEnd, Decompress(standard, &out, true));
    }
}

TEST(Bzip2Headerless, FailuresAreReported) {
    vxtest::TempDir dir;
    std::string data = vxtest::MakeText(60000, 9);
    int blocks = 0;
    std::string h = Headerless(dir, RealBzip2(dir, data), &blocks);
    ASSERT_EQ(1, blocks);
    std::string badMarker = h;
    // The first block starts at bit 0, so its marker is exactly the first byte.
    badMarker[0] = 0x32;
    std::string damaged = h;
    // The run of one bits lies near the front of the block, where its tables are described. This
    // form carries no CRC, so the damage has to show as a broken structure.
    for (size_t i = 10; i < 40; i++) damaged[i] = static_cast<char>(0xff);
    struct Case {
        const char* name;
        std::string input;
        i32 rc;
    } cases[] = {
        {"bad block marker", badMarker, CBzip2HeaderlessDecoder::kDataError},
        {"end marker only", "\x17", kBzip2StreamEnd},
        {"bytes after the end", h + "z", kBzip2SequenceError},
        {"first half", h.substr(0, h.size() / 2), kBzip2UnexpectedEnd},
        {"empty", "", kBzip2UnexpectedEnd},
        {"damaged tables", damaged, CBzip2HeaderlessDecoder::kDataError},
    };
    // A lone end marker is a valid stream of zero blocks, while an empty input lacks that marker
    // and counts as cut short.
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(c.rc, Decompress(c.input, &out, true)) << c.name;
    }

    std::string out;
    EXPECT_EQ(kBzip2OutputLimit, Decompress(h, &out, true, 1234));
    EXPECT_EQ(1234u, out.size());
    // The bytes delivered before the limit must be the true start of the data, not just the right
    // number of them.
    EXPECT_TRUE(out == data.substr(0, 1234));

    ::MemStream in(h, 0);
    ::MemStream sink;
    sink.failWriteAt = 100;
    EXPECT_EQ(kBzip2WriteError, Bzip2DecompressStream(&in, &sink, 30, 0, true));
}

}  // namespace
