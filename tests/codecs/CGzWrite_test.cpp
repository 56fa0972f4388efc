// gzip streams: our writer checked by gzip(1), our reader fed by gzip(1),
// plus crafted members for the error paths.
#include "codecs/compress/CGzWrite.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/CodecTestIo.h"
#include "support/CommandOutput.h"
#include "support/SampleFiles.h"

namespace {

using vxtest::Bytes;

// Keeps the data as its base class does and also records the largest single write, which shows
// whether the decoder hands out its output in bounded pieces.
class GzCountingSink : public vxtest::VecSink {
public:
    u32 Write(const void* data, u32 len) override {
        maxPiece = std::max(maxPiece, len);
        return VecSink::Write(data, len);
    }
    u32 maxPiece = 0;
};

// The outcome of one decoding run. The output and the consumed count are filled in for failed runs
// too, so tests can check what got through before the error.
struct Decoded {
    i32 finish;
    Bytes out;
    size_t consumed;
};

// Feeds gz in pieces of the given size (0: whole).
Decoded Gunzip(const Bytes& gz, size_t piece = 0, u64 limit = ~u64(0), size_t sinkFailAfter = SIZE_MAX) {
    vxtest::VecSink sink(sinkFailAfter);
    CGzWrite w(&sink);
    w.SetOutputLimit(limit);
    size_t at = 0, consumed = 0;
    // Zero means one Write with the whole input. An empty input makes no Write at all and goes
    // straight to Finish.
    if (piece == 0) piece = std::max<size_t>(gz.size(), 1);
    while (at < gz.size()) {
        u32 n = u32(std::min(piece, gz.size() - at));
        u32 used = w.Write(gz.data() + at, n);
        consumed += used;
        // A short count means the writer has stopped taking input. The bytes it did take are
        // already counted, and Finish below tells the reason.
        if (used != n) break;
        at += n;
    }
    // Braced initialisers are evaluated from left to right, so Finish has run before the output is
    // copied. Keep finish as the first field, or output delivered during Finish would be missed.
    return Decoded{w.Finish(), sink.out, consumed};
}

// Packs data with our own writer and checks the size it reports, which is that of the unpacked
// input. Without a name the header has no name field.
Bytes Gzip(const Bytes& data, const char* name = nullptr) {
    vxtest::MemSource src(data, 5000);
    vxtest::VecSink sink;
    u64 size = 0;
    EXPECT_EQ(GzipCompress(&src, &sink, name, &size), kGzOk);
    EXPECT_EQ(size, data.size());
    return sink.out;
}

TEST(GzipCompress, OutputPassesGzipTool) {
    vxtest::TempDir dir;
    Bytes ten(10u << 20);
    // The period of 251 does not line up with powers of two, and the shifted index changes the
    // pattern every 8192 bytes. At i = 8192, for example, 8192 % 251 is 160, and 160 ^ 1 gives
    // 161, where the plain remainder would be 160.
    for (size_t i = 0; i < ten.size(); i++) ten[i] = u8((i % 251) ^ (i >> 13));
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {{"empty", Bytes()},
                          {"text", vxtest::TextBytes(300000)},
                          {"random", vxtest::RandomBytes(200000, 4)},
                          {"zeros", Bytes(500000, 0)},
                          {"tenmib", ten}};
    for (const Case& c : cases) {
        // The case name serves as the name stored in the member, as the file name and as the
        // failure text, so it has to be usable as a file name.
        Bytes gz = Gzip(c.data, c.name);
        std::string path = dir.path() + "/" + c.name + ".gz";
        ASSERT_TRUE(vxtest::WriteFile(path, gz));
        EXPECT_EQ(std::system(("gzip -t " + path).c_str()), 0) << c.name;
        std::string out;
        EXPECT_EQ(RunCommandOutput("gunzip -c " + path, &out), 0) << c.name;
        EXPECT_TRUE(Bytes(out.begin(), out.end()) == c.data) << c.name;
        EXPECT_EQ(vxtest::RunCapture("gzip -lN " + path).find(c.name) != std::string::npos, true) << c.name;
        Decoded d = Gunzip(gz);
        EXPECT_EQ(d.finish, kGzOk) << c.name;
        EXPECT_TRUE(d.out == c.data) << c.name;
    }
    Bytes empty = Gzip(Bytes());
    // The exact 20 bytes of an empty member: a 10-byte header with no flags, time or name, then 03
    // 00, then a zero CRC and a zero size. In 03 the low bit marks the last block, the next two
    // select the fixed codes, and seven zero bits running into the second byte are the
    // end-of-block code.
    EXPECT_EQ(empty, (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(GzipCompress, SinkFailureIsReported) {
    Bytes data = vxtest::TextBytes(100000);
    // The header with this name takes 10 + 6 = 16 bytes, so the limits hit the first byte, the
    // fixed header, the name and the packed data. The null size pointer shows that a caller may
    // leave the size out.
    for (size_t failAfter : {size_t(0), size_t(5), size_t(12), size_t(3000)}) {
        vxtest::MemSource src(data);
        vxtest::VecSink sink(failAfter);
        EXPECT_EQ(GzipCompress(&src, &sink, "n.txt", nullptr), kGzSinkError) << failAfter;
    }
}

Bytes GzipTool(const vxtest::TempDir& dir, const Bytes& data, const std::string& opts) {
    std::string path = dir.path() + "/in.bin";
    EXPECT_TRUE(vxtest::WriteFile(path, data));
    std::string out;
    EXPECT_EQ(RunCommandOutput("gzip -c " + opts + " " + path, &out), 0);
    return Bytes(out.begin(), out.end());
}

TEST(CGzWrite, DecodesGzipToolOutputInAnyPieces) {
    vxtest::TempDir dir;
    struct Case {
        const char* opts;
        Bytes data;
    };
    const Case cases[] = {{"-6", vxtest::TextBytes(200000)},
                          {"-1", vxtest::TextBytes(100000)},
                          {"-9", Bytes(300000, 'z')},
                          {"-6", vxtest::RandomBytes(100000, 8)},
                          {"-6 -n", Bytes()}};
    for (const Case& c : cases) {
        Bytes gz = GzipTool(dir, c.data, c.opts);
        // One-byte pieces put a break between any two bytes of the header, the blocks and the
        // trailer, so the decoder has to keep its whole state from one Write to the next.
        for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(40000)}) {
            Decoded d = Gunzip(gz, piece);
            EXPECT_EQ(d.finish, kGzOk) << c.opts << " piece " << piece;
            EXPECT_TRUE(d.out == c.data) << c.opts << " piece " << piece;
            EXPECT_EQ(d.consumed, gz.size()) << c.opts << " piece " << piece;
        }
    }
    // Every one-byte Write consumes its byte.
    Bytes gz = GzipTool(dir, vxtest::TextBytes(3000), "-6");
    vxtest::VecSink sink;
    CGzWrite w(&sink);
    for (u8 b : gz) ASSERT_EQ(w.Write(&b, 1), 1u);
    EXPECT_EQ(w.Finish(), kGzOk);
}

TEST(CGzWrite, ConcatenatedMembersDecodeWhole) {
    vxtest::TempDir dir;
    Bytes a = vxtest::TextBytes(50000), b = vxtest::RandomBytes(40000, 2);
    // One member comes from the tool and one from our writer, so the join also crosses two kinds
    // of header.
    Bytes gz = GzipTool(dir, a, "-6"), gz2 = Gzip(b, "second");
    gz.insert(gz.end(), gz2.begin(), gz2.end());
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    for (size_t piece : {size_t(0), size_t(1), size_t(999)}) {
        Decoded d = Gunzip(gz, piece);
        EXPECT_EQ(d.finish, kGzOk) << piece;
        EXPECT_TRUE(d.out == want) << piece;
    }
    // Trailing bytes that are not a member are an error, not ignored.
    Bytes junk = gz;
    // A single 'x' is enough, since it cannot be the first byte of another member.
    junk.push_back('x');
    EXPECT_EQ(Gunzip(junk).finish, kGzTrailingData);
}

TEST(CGzWrite, ZeroPaddingIsAcceptedAndOtherTrailingDataIsReportedApart) {
    vxtest::TempDir dir;
    Bytes a = vxtest::TextBytes(40000);
    Bytes gz = GzipTool(dir, a, "-6");
    struct Case {
        const char* name;
        Bytes tail;
        i32 want;
        int gzipStatus;  // gzip -d's exit status: 0 clean, 2 "trailing garbage ignored", 1 an error
    };
    const Case cases[] = {
        {"zero padding", Bytes(3000, 0), kGzOk, 0},
        {"one zero byte", Bytes(1, 0), kGzOk, 0},
        {"text", Bytes{'x', 'y', 'z'}, kGzTrailingData, 2},
        {"zeros, then text", Bytes{0, 0, 0, 'x'}, kGzTrailingData, 2},
        {"magic of an unknown method", Bytes{0x1f, 0x8b, 0x09, 0}, kGzTrailingData, 1},
    };
    for (const Case& c : cases) {
        Bytes in = gz;
        in.insert(in.end(), c.tail.begin(), c.tail.end());
        for (size_t piece : {size_t(0), size_t(1)}) {
            Decoded d = Gunzip(in, piece);
            // The reader gives one code for tails that gzip treats in two ways, as ignored garbage
            // (2) or as an error (1). That is why each case carries both expectations.
            EXPECT_EQ(d.finish, c.want) << c.name << " piece " << piece;
            // The member before the tail is delivered whole either way.
            EXPECT_TRUE(d.out == a) << c.name << " piece " << piece;
        }
        ASSERT_TRUE(vxtest::WriteFile(dir.path() + "/t.gz", in));
        std::string out;
        int status = RunCommandOutput("gzip -dc " + dir.path() + "/t.gz 2>/dev/null", &out);
        // The status is in the form that wait returns, so the exit code has to be taken out of it
        // before comparing.
        EXPECT_EQ(WEXITSTATUS(status), c.gzipStatus) << c.name;
        EXPECT_TRUE(Bytes(out.begin(), out.end()) == a) << c.name;
    }
    // Not gzip at all stays "not gzip".
    EXPECT_EQ(Gunzip(Bytes{0, 0, 0}).finish, kGzNotGzip);
}

TEST(CGzWrite, DamagedMembersAreErrors) {
    Bytes data = vxtest::TextBytes(70000);
    Bytes gz = Gzip(data);
    struct Case {
        const char* name;
        size_t offsetFromEnd;  // byte to flip, counted from the end (0: none)
        size_t truncate;       // bytes to cut from the end
        i32 want;
    };
    const Case cases[] = {{"crc byte", 8, 0, kGzCheckError},
                          {"crc high byte", 5, 0, kGzCheckError},
                          {"size byte", 4, 0, kGzCheckError},
                          {"truncated trailer", 0, 3, kGzTruncated},
                          {"truncated data", 0, 500, kGzTruncated}};
    for (const Case& c : cases) {
        Bytes bad = gz;
        // The trailer is the CRC and then the size, four bytes each with the low byte first.
        // Counted from the end, 8 is the low CRC byte, 5 the high one and 4 the low size byte.
        // Zero must be skipped, as it would index past the end.
        if (c.offsetFromEnd) bad[bad.size() - c.offsetFromEnd] ^= 0x10;
        // Cutting 3 bytes leaves the whole CRC but one byte of the size, while cutting 500 ends
        // inside the packed data.
        bad.resize(bad.size() - c.truncate);
        for (size_t piece : {size_t(0), size_t(1)}) EXPECT_EQ(Gunzip(bad, piece).finish, c.want) << c.name << " " << piece;
    }
    Bytes notGz = {'h', 'e', 'l', 'l', 'o'};
    Decoded d = Gunzip(notGz);
    EXPECT_EQ(d.finish, kGzNotGzip);
    EXPECT_TRUE(d.out.empty());
    // Empty input has no byte that contradicts the magic, so it counts as cut short and not as a
    // foreign format.
    EXPECT_EQ(Gunzip(Bytes()).finish, kGzTruncated);
}

// Writes deflate bits least significant first; Huffman codes go MSB first.
struct BitWriter {
    Bytes out;
    u32 acc = 0, n = 0;
    // For plain fields such as the block type: the lowest bit of v goes out first.
    void Bits(u32 v, u32 len) {
        for (u32 i = 0; i < len; i++) Bit((v >> i) & 1);
    }
    // For Huffman codes: the highest of the len bits goes out first. Swapping this with Bits would
    // give another code for any pattern that is not symmetric.
    void Code(u32 code, u32 len) {
        for (u32 i = len; i-- > 0;) Bit((code >> i) & 1);
    }
    void Bit(u32 b) {
        acc |= b << n;
        if (++n == 8) Flush();
    }
    // Pads the last byte with zero bits and does nothing on a byte boundary. It has to be called
    // once after the last code, or up to seven bits would be lost.
    void Flush() {
        if (n) out.push_back(u8(acc));
        acc = n = 0;
    }
};

// Builds a member around raw deflate data. The CRC and size are written as given, so a test that
// must fail before the trailer can pass any value. The caller has to keep flags and fields in
// step, because nothing here checks them.
Bytes Member(const Bytes& deflate, u32 crc, u32 size, u8 flags = 0, const Bytes& fields = Bytes()) {
    Bytes m = {0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 0, 3};
    m.insert(m.end(), fields.begin(), fields.end());
    m.insert(m.end(), deflate.begin(), deflate.end());
    vxtest::Put32(&m, crc);
    vxtest::Put32(&m, size);
    return m;
}

// Fixed block: optional literal 'a', then length 3 at distance 1, then end.
Bytes FixedMatch(bool literalFirst) {
    // With the literal this makes 30 bits, which come out as 4B 04 02 00 and decode to "aaaa".
    // Literals up to 143 have 8-bit codes starting at 0x30, so 'a' (0x61) is sent as 0x91.
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(1, 2);
    if (literalFirst) w.Code(0x30 + 'a', 8);
    w.Code(1, 7);  // symbol 257: length 3
    w.Code(0, 5);  // distance code 0: distance 1
    w.Code(0, 7);  // end of block
    w.Flush();
    return w.out;
}

TEST(CGzWrite, CraftedBlocks) {
    Bytes aaaa = {'a', 'a', 'a', 'a'};
    Decoded ok = Gunzip(Member(FixedMatch(true), vxtest::ZlibCrc(aaaa), 4));
    EXPECT_EQ(ok.finish, kGzOk);
    EXPECT_EQ(ok.out, aaaa);
    // A distance before the first output byte.
    EXPECT_EQ(Gunzip(Member(FixedMatch(false), 0, 3)).finish, kGzDataError);
    // Stored block with a wrong NLEN, and block type 3.
    Bytes stored = {0x01, 0x03, 0x00, 0xFC, 0xFE, 'x', 'y', 'z'};
    EXPECT_EQ(Gunzip(Member(stored, 0, 3)).finish, kGzDataError);
    // The length is 0x0003, so its complement 0xFFFC is stored as FC FF. The block above has FE in
    // the last place.
    Bytes goodStored = {0x01, 0x03, 0x00, 0xFC, 0xFF, 'x', 'y', 'z'};
    Bytes xyz = {'x', 'y', 'z'};
    EXPECT_EQ(Gunzip(Member(goodStored, vxtest::ZlibCrc(xyz), 3)).out, xyz);
    // The low three bits of 0x07 are the last-block bit and type 3, which deflate reserves.
    EXPECT_EQ(Gunzip(Member(Bytes{0x07, 0x00}, 0, 0)).finish, kGzDataError);

    // FEXTRA, FNAME, FCOMMENT and FHCRC, split at every point.
    Bytes fields = {4, 0, 'a', 'b', 'c', 'd', 'n', 'a', 'm', 'e', 0, 'c', 0, 0x12, 0x34};
    // 0x1E is the sum of 0x02 (header CRC), 0x04 (extra field), 0x08 (name) and 0x10 (comment). In
    // the data, the extra field comes first with its length of 4, then the name and the comment,
    // each ended by a zero, then two CRC bytes.
    Bytes m = Member(goodStored, vxtest::ZlibCrc(xyz), 3, 0x1E, fields);
    // Both ends are included, so the first and last rounds also make an empty Write, which must
    // return 0 and leave the state alone.
    for (size_t split = 0; split <= m.size(); split++) {
        vxtest::VecSink sink;
        CGzWrite w(&sink);
        EXPECT_EQ(w.Write(m.data(), u32(split)), split);
        EXPECT_EQ(w.Write(m.data() + split, u32(m.size() - split)), m.size() - split);
        EXPECT_EQ(w.Finish(), kGzOk) << split;
        EXPECT_EQ(sink.out, xyz) << split;
    }
}

TEST(CGzWrite, OutputLimitAndSink) {
    Bytes data(1 << 20, 0);
    Bytes gz = Gzip(data);
    Decoded capped = Gunzip(gz, 0, 1000);
    EXPECT_EQ(capped.finish, kGzTooLarge);
    // Output may stop short of the limit but must not pass it, so the test asks for no exact
    // count.
    EXPECT_LE(capped.out.size(), 1000u);
    Decoded exact = Gunzip(gz, 0, data.size());
    EXPECT_EQ(exact.finish, kGzOk);
    EXPECT_EQ(exact.out.size(), data.size());

    Decoded failing = Gunzip(gz, 0, ~u64(0), 50000);
    EXPECT_EQ(failing.finish, kGzSinkError);
    // The sink fails during the one large Write, and that Write must report a short count instead
    // of claiming the whole input.
    EXPECT_LT(failing.consumed, gz.size());

    // Output of one piece goes out in pieces of at most the window.
    GzCountingSink sink;
    CGzWrite w(&sink);
    EXPECT_EQ(w.Write(gz.data(), u32(gz.size())), gz.size());
    EXPECT_EQ(w.Finish(), kGzOk);
    EXPECT_EQ(sink.out.size(), data.size());
    EXPECT_LE(sink.maxPiece, CGzInflater::kWindowSize);
}

}  // namespace
