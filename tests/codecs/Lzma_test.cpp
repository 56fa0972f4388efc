/*
 * Checks the whole-stream functions and the resumable LzmaStreamDecoder against data packed by the
 * installed xz program. Where xz writes raw data, the tests put a header from Props and Le in
 * front of it. The input is then unpacked by Whole, by Resumable in small pieces or by
 * LzmaDecodeTo of MemStream. Later tests feed bad headers, cut or damaged data, size limits and
 * failing writes, and look at the result code and in places at the bytes delivered.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "codecs/compress/LzmaStreamDecoder.h"
#include "codecs/compress/LzmaWholeStream.h"
#include "streams/MemStream.h"
#include "support/CommandOutput.h"
#include "support/CompressCorpus.h"
#include "support/SampleFiles.h"

using vxtest::ReadFileBytes;
using vxtest::WriteFileBytes;

namespace {

std::string Xz(const vxtest::TempDir& dir, const std::string& data, const std::string& options) {
    std::string in = dir.path() + "/in";
    EXPECT_TRUE(WriteFileBytes(in, data));
    std::string out;
    EXPECT_EQ(0, RunCommandOutput("xz -c -q " + options + " " + in, &out)) << options;
    return out;
}

// Low byte first: Le(65536, 4) is 00 00 01 00.
std::string Le(u64 v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

std::string LzmaOptions(int lc, int lp, int pb, u32 dict) {
    return "lc=" + std::to_string(lc) + ",lp=" + std::to_string(lp) + ",pb=" + std::to_string(pb) +
           ",dict=" + std::to_string(dict);
}

// The first byte packs three settings: lc 3, lp 0, pb 2 give (2 * 5 + 0) * 9 + 3 = 93. The values
// have to be those passed to LzmaOptions, since raw data does not carry them.
std::string Props(int lc, int lp, int pb, u32 dict) {
    return std::string(1, static_cast<char>((pb * 5 + lp) * 9 + lc)) + Le(dict, 4);
}

// The output is handed back on failure too, so a test can check what was delivered before the
// error.
i32 Whole(bool lzma2, const std::string& input, std::string* out, u64 limit = kLzmaNoLimit) {
    MemStream src(input, 0);
    MemStream dst;
    i32 rc = lzma2 ? Lzma2DecompressStream(&src, &dst, limit) : LzmaDecompressStream(&src, &dst, limit);
    *out = dst.Text();
    return rc;
}

// Drives the resumable decoder with pieces of the given sizes.
i32 Resumable(const std::string& input, u32 inPiece, u32 outPiece, std::string* out, i32* finished) {
    LzmaStreamDecoder d;
    d.Init();
    out->clear();
    size_t pos = 0;
    std::string buf(outPiece, '\0');
    for (int guard = 0; guard < 100000000; guard++) {
        // At the end of the input this is 0, and the decoder is still called to hand out what it
        // holds back.
        u32 give = static_cast<u32>(std::min<size_t>(inPiece, input.size() - pos));
        d.nextIn = reinterpret_cast<const u8*>(input.data()) + pos;
        d.inLeft = give;
        d.nextOut = reinterpret_cast<u8*>(&buf[0]);
        d.outSpace = outPiece;
        i32 rc = d.Decode();
        // Input left unread is offered again: of 1000 bytes given with 200 left, pos moves on by
        // 800.
        pos += give - d.inLeft;
        out->append(buf.data(), outPiece - d.outSpace);
        if (rc != 0) return rc;
        if (d.finished) break;
        // A cut stream ends here too, with 0 returned and finished still 0.
        if (give == 0 && d.outSpace == outPiece) break;  // nothing more to give, nothing came
    }
    *finished = d.finished;
    return 0;
}

TEST(LzmaWholeStream, DecodesXzLzmaAloneFiles) {
    vxtest::TempDir dir;
    for (const auto& c : vxtest::MakeCorpus(true)) {
        SCOPED_TRACE(c.name);
        // xz writes an unknown size and an end marker.
        std::string packed = Xz(dir, c.data, "--format=lzma -1");
        std::string out;
        EXPECT_EQ(kLzmaOk, Whole(false, packed, &out));
        EXPECT_TRUE(out == c.data);
        // The same data with the size filled in.
        std::string sized = packed.substr(0, 5) + Le(c.data.size(), 8) + packed.substr(13);
        // The size field is bytes 5 to 12 of the 13-byte header. The end marker is still in the
        // data, so a known size followed by a marker has to be accepted as well.
        EXPECT_EQ(kLzmaOk, Whole(false, sized, &out));
        EXPECT_TRUE(out == c.data);
        if (c.data.size() > 1000) {
            // Truncated data: the announced size cannot be reached.
            EXPECT_EQ(kLzmaErrorInputEnd, Whole(false, sized.substr(0, sized.size() - 40), &out));
        }
    }
}

TEST(LzmaWholeStream, DecodesRawLzma1AndLzma2WithExplicitProperties) {
    vxtest::TempDir dir;
    std::string data = vxtest::MakeText(300000, 11) + vxtest::MakeRandom(50000, 12) + std::string(40000, 'z');
    struct Case {
        int lc, lp, pb;
        u32 dict;
        // An even property p stands for 2 << (p / 2 + 11) bytes: 10 gives 131072, enough for
        // 65536, and 16 gives exactly 1 MiB.
        int dictProp;  // LZMA2 dictionary property giving at least dict
    } cases[] = {{3, 0, 2, 65536, 10}, {0, 2, 0, 1 << 20, 16}, {1, 1, 4, 4096, 0}, {4, 0, 1, 1 << 22, 20}};
    for (const auto& c : cases) {
        std::string opts = LzmaOptions(c.lc, c.lp, c.pb, c.dict);
        SCOPED_TRACE(opts);
        std::string out;
        std::string raw1 = Xz(dir, data, "--format=raw --lzma1=" + opts);
        // Eight 0xff bytes in the size field mean unknown, so the end marker alone tells where the
        // data stops.
        EXPECT_EQ(kLzmaOk, Whole(false, Props(c.lc, c.lp, c.pb, c.dict) + Le(~0ull, 8) + raw1, &out));
        EXPECT_TRUE(out == data);

        // The resumable decoder and the stream driver on the 5-byte form.
        std::string withProps = Props(c.lc, c.lp, c.pb, c.dict) + raw1;
        i32 finished = 0;
        EXPECT_EQ(0, Resumable(withProps, 1000, 777, &out, &finished));
        EXPECT_EQ(-1, finished);
        EXPECT_TRUE(out == data);
        MemStream src(withProps, 0);
        MemStream dst;
        EXPECT_EQ(0, src.LzmaDecodeTo(&dst));
        EXPECT_TRUE(dst.Text() == data);

        std::string raw2 = Xz(dir, data, "--format=raw --lzma2=" + opts);
        // The four bytes after the property are filler and must not affect the result.
        std::string header2 = std::string(1, static_cast<char>(c.dictProp)) + "abcd";
        EXPECT_EQ(kLzmaOk, Whole(true, header2 + Le(data.size(), 8) + raw2, &out));
        EXPECT_TRUE(out == data);
        EXPECT_EQ(kLzmaOk, Whole(true, header2 + Le(~0ull, 8) + raw2, &out));
        EXPECT_TRUE(out == data);
    }
}

TEST(LzmaStreamDecoder, OneByteInAndOneByteOut) {
    vxtest::TempDir dir;
    std::string data = vxtest::MakeText(20000, 13) + std::string(3000, 'q');
    std::string packed = Props(3, 0, 2, 65536) + Xz(dir, data, "--format=raw --lzma1=" + LzmaOptions(3, 0, 2, 65536));
    ASSERT_EQ(93, static_cast<u8>(packed[0]));
    std::string out;
    i32 finished = 0;
    EXPECT_EQ(0, Resumable(packed, 1, 1, &out, &finished));
    EXPECT_EQ(-1, finished);
    EXPECT_TRUE(out == data);

    // A second stream on the same decoder after Init.
    LzmaStreamDecoder d;
    for (int round = 0; round < 2; round++) {
        d.Init();
        // With ten spare bytes the decoder has to stop at the end marker and not because the
        // buffer is full.
        std::string buf(data.size() + 10, '\0');
        d.nextIn = reinterpret_cast<const u8*>(packed.data());
        d.inLeft = static_cast<u32>(packed.size());
        d.nextOut = reinterpret_cast<u8*>(&buf[0]);
        d.outSpace = static_cast<u32>(buf.size());
        EXPECT_EQ(0, d.Decode());
        EXPECT_EQ(-1, d.finished);
        EXPECT_EQ(data.size(), d.decodedCount);
        EXPECT_EQ(1, d.Finish());
        EXPECT_TRUE(buf.substr(0, data.size()) == data);
    }
}

TEST(LzmaStreamDecoder, InvalidInputAndLimits) {
    vxtest::TempDir dir;
    std::string data = vxtest::MakeText(50000, 14);
    std::string raw = Xz(dir, data, "--format=raw --lzma1=" + LzmaOptions(3, 0, 2, 65536));
    // Byte 225 is one above the largest valid one, (4 * 5 + 4) * 9 + 8 = 224. In the last case the
    // all-ones code makes the first decoded bit a 1, which is a match before there is any output
    // to copy from; the explicit length 8 keeps the leading zero byte in the string.
    struct Case {
        const char* name;
        std::string input;
    } invalid[] = {
        {"properties byte 225", std::string("\xe1") + Le(65536, 4) + raw},
        {"dictionary size 0", Props(3, 0, 2, 0) + raw},
        {"lc + lp above 4", Props(4, 1, 2, 65536) + raw},
        {"dictionary over 256 MiB", Props(3, 0, 2, (256u << 20) + 1) + raw},
        {"distance before the start", Props(3, 0, 2, 65536) + std::string("\x00\xff\xff\xff\xff\xff\xff\xff", 8)},
    };
    for (const auto& c : invalid) {
        std::string out;
        i32 finished = 0;
        EXPECT_EQ(LzmaStreamDecoder::kInvalid, Resumable(c.input, 4096, 4096, &out, &finished)) << c.name;
        MemStream src(c.input, 0);
        MemStream dst;
        EXPECT_EQ(-1, src.LzmaDecodeTo(&dst)) << c.name;
    }

    MemStream empty("", 0);
    MemStream dst;
    EXPECT_EQ(-1, empty.LzmaDecodeTo(&dst));
    MemStream cutProps(Props(3, 0, 2, 65536).substr(0, 3), 0);
    EXPECT_EQ(-1, cutProps.LzmaDecodeTo(&dst));

    std::string packed = Props(3, 0, 2, 65536) + raw;
    MemStream src(packed, 0);
    MemStream limited;
    EXPECT_EQ(-1, src.LzmaDecodeTo(&limited, 10000));
    EXPECT_LE(limited.data.size(), 10000u);
    MemStream src2(packed, 0);
    MemStream failing;
    failing.failWriteAt = 100;
    EXPECT_EQ(-1, src2.LzmaDecodeTo(&failing));

    std::string out;
    std::string alone = Xz(dir, data, "--format=lzma");
    EXPECT_EQ(kLzmaErrorOutputEnd, Whole(false, alone, &out, 5000));
    EXPECT_EQ(5000u, out.size());
    EXPECT_TRUE(out == data.substr(0, 5000));
    // A limit equal to the data size is enough and must not be taken for an overrun.
    EXPECT_EQ(kLzmaOk, Whole(false, alone, &out, data.size()));
    std::string damaged = alone;
    // Bytes 30 to 59 lie behind the 13-byte header, so the packed data is damaged and not the
    // settings. Which error results is left open.
    for (size_t i = 30; i < 60; i++) damaged[i] = static_cast<char>(~damaged[i]);
    EXPECT_NE(kLzmaOk, Whole(false, damaged, &out));
    EXPECT_EQ(kLzmaErrorInputEnd, Whole(false, alone.substr(0, 10), &out));
    // 0x29 is 41, one above the largest LZMA2 dictionary property.
    EXPECT_EQ(kLzmaErrorUnsupported, Whole(true, std::string("\x29") + std::string(12, '\0'), &out));
    MemStream src3(alone, 0);
    MemStream failing3;
    failing3.failWriteAt = 100;
    EXPECT_EQ(kLzmaErrorWrite, LzmaDecompressStream(&src3, &failing3));
}

}  // namespace
