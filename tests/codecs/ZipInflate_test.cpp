// ZIP inflate: zlib's raw deflate output decodes byte for byte; hand-made
// streams reach the cases zlib never writes (Deflate64 lengths and
// distances, literal-only dynamic blocks, a stream ending right after its
// last code, NSIS stored blocks) and the errors.
#include "codecs/zip/ZipInflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/CodecTestFiles.h"
#include "support/CodecTestIo.h"
#include "support/CommandOutput.h"
#include "support/SampleFiles.h"
#include "support/SanitizerScale.h"
#include "support/BitWriter.h"
#include "support/ZipTestArchive.h"

namespace {

using ziptest::Bytes;
using ziptest::BitWriter;
using ziptest::Canonical;

std::vector<u8> FixedLitLengths() {
    std::vector<u8> l(288);
    for (u32 i = 0; i < 288; i++) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return l;
}

// A fixed-code block writer.
struct FixedBlock {
    BitWriter w;
    std::vector<u8> lens = FixedLitLengths();
    std::vector<u32> codes = Canonical(lens);
    explicit FixedBlock(bool final = true) {
        w.Put(final ? 1 : 0, 1);
        w.Put(1, 2);
    }
    void Sym(u32 s) { w.PutCode(codes[s], lens[s]); }
    void Dist(u32 code, u32 extraBits, u32 extra) {
        w.PutCode(code, 5);
        w.Put(extra, extraBits);
    }
    Bytes End() {
        Sym(256);
        return w.Done();
    }
};

// Starts a dynamic block: the code-length code gives 4 bits to each length
// 0-15 (and none to the repeat codes), then the lengths follow.
void DynamicHeader(BitWriter* w, const std::vector<u8>& lit, const std::vector<u8>& dist) {
    static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w->Put(1, 1);
    w->Put(2, 2);
    w->Put(u32(lit.size() - 257), 5);
    w->Put(u32(dist.size() - 1), 5);
    w->Put(15, 4);
    for (u8 s : order) w->Put(s < 16 ? 4 : 0, 3);
    for (u8 l : lit) w->PutCode(l, 4);
    for (u8 l : dist) w->PutCode(l, 4);
}

Bytes ZlibDeflate(const Bytes& in, int level, int strategy) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
    Bytes out(deflateBound(&zs, uLong(in.size())) + 16);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(ZipInflate, DecodesZlibStreams) {
    struct Case {
        const char* name;
        Bytes data;
    };
    // Smaller under the sanitizers, still several windows and blocks long.
    Bytes mixed = vxtest::RandomBytes(40000, 4), text = vxtest::TextBytes(vxtest::Scaled(300000, 120000));
    mixed.insert(mixed.end(), text.begin(), text.end());
    mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 40000);
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"text", text},
        {"random", vxtest::RandomBytes(vxtest::Scaled(200000, 100000), 1)},
        {"zeros", Bytes(vxtest::Scaled(1 << 20, 256 << 10), 0)},
        {"mixed", mixed},
    };
    const int levels[] = {0, 1, 6, 9};
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE};
    ziptest::Reader reader;
    for (const Case& c : cases) {
        for (int level : levels) {
            for (int strategy : strategies) {
                Bytes z = ZlibDeflate(c.data, level, strategy);
                for (u64 maxRead : {~0ull, 1ull, 4097ull}) {
                    if (maxRead == 1 && c.data.size() > 50000) continue;
                    Bytes in = z;
                    ziptest::Entry e;
                    e.method = 8;
                    e.data = z;
                    e.compressedSize = z.size();
                    auto o = ziptest::ExtractEntry(&reader.r, e, nullptr, maxRead);
                    std::string what = std::string(c.name) + " level " + std::to_string(level) + " strategy " +
                                       std::to_string(strategy) + " reads " + std::to_string(maxRead);
                    ASSERT_EQ(o.rc, kZipOk) << what;
                    ASSERT_TRUE(o.out == c.data) << what << ": " << o.out.size() << " bytes";
                    ASSERT_EQ(o.crc, vxtest::ZlibCrc(c.data)) << what;
                    // Decoding stops at the compressed size, never after it.
                    ASSERT_EQ(o.inputPos, z.size()) << what;
                }
            }
        }
    }
}

TEST(ZipInflate, OutputOf64KiBGoesOutInOnePiece) {
    ziptest::Reader reader;
    for (size_t size : {65536u, 131072u, 65537u}) {
        Bytes data = vxtest::RandomBytes(size, 3);
        auto o = ziptest::ExtractRaw(&reader.r, ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY), 8);
        EXPECT_EQ(o.rc, kZipOk);
        EXPECT_TRUE(o.out == data);
        std::vector<u32> want(size / 65536, 65536);
        if (size % 65536) want.push_back(u32(size % 65536));
        EXPECT_EQ(o.writes, want) << size;
    }
}

TEST(ZipInflate, DistanceBeforeTheFirstOutputByteIsAnError) {
    ziptest::Reader reader;
    // "a", then 3 bytes from distance 1: fine.
    FixedBlock ok;
    ok.Sym('a');
    ok.Sym(257);
    ok.Dist(0, 0, 0);
    auto o = ziptest::ExtractRaw(&reader.r, ok.End(), 8);
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_EQ(std::string(o.out.begin(), o.out.end()), "aaaa");

    // "a", then distance 2: before the entry's start.
    FixedBlock bad;
    bad.Sym('a');
    bad.Sym(257);
    bad.Dist(1, 0, 0);
    o = ziptest::ExtractRaw(&reader.r, bad.End(), 8);
    EXPECT_EQ(o.rc, kZipDataError);

    // After an entry that filled the window, a new entry may not reach into
    // what that entry left there.
    Bytes secret(70000, 'S');
    o = ziptest::ExtractRaw(&reader.r, ZlibDeflate(secret, 0, Z_DEFAULT_STRATEGY), 8);
    ASSERT_EQ(o.rc, kZipOk);
    FixedBlock stale;
    stale.Sym('x');
    stale.Sym(284);  // length 227 + 5 extra bits
    stale.w.Put(0, 5);
    stale.Dist(20, 9, 0);  // distance 1025
    o = ziptest::ExtractRaw(&reader.r, stale.End(), 8);
    EXPECT_EQ(o.rc, kZipDataError);
    EXPECT_EQ(std::string(o.out.begin(), o.out.end()).find('S'), std::string::npos);
}

TEST(ZipInflate, LiteralOnlyDynamicBlockNeedsHlit257) {
    // 'a' and 'b' 2 bits, end of block 1 bit; no distance code at all.
    std::vector<u8> lit(257, 0);
    lit['a'] = lit['b'] = 2;
    lit[256] = 1;
    auto codes = Canonical(lit);
    auto make = [&](const std::vector<u8>& l) {
        BitWriter w;
        DynamicHeader(&w, l, {0});
        for (char c : std::string("abba")) w.PutCode(codes[u8(c)], 2);
        w.PutCode(codes[256], 1);
        return w.Done();
    };
    ziptest::Reader reader;
    auto o = ziptest::ExtractRaw(&reader.r, make(lit), 8);
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_EQ(std::string(o.out.begin(), o.out.end()), "abba");
    std::vector<u8> lit258 = lit;
    lit258.push_back(0);
    EXPECT_EQ(ziptest::ExtractRaw(&reader.r, make(lit258), 8).rc, kZipDataError);
}

TEST(ZipInflate, StreamEndingRightAfterItsLastCodeDecodes) {
    // Codes of 1 to 11 bits ('j' and 'k' need a second table level), end of
    // block 2 bits. The number of 3-bit 'b's is chosen so the end-of-block
    // code ends exactly at the last byte: nothing may be read after it.
    std::vector<u8> lit(257, 0);
    lit['a'] = 1;
    lit[256] = 2;
    for (u32 i = 0; i < 8; i++) lit['b' + i] = u8(3 + i);
    lit['j'] = lit['k'] = 11;
    auto codes = Canonical(lit);
    ziptest::Reader reader;
    int exact = 0;
    for (int bs = 0; bs < 8; bs++) {
        BitWriter w;
        DynamicHeader(&w, lit, {0});
        std::string text = "j" + std::string(size_t(bs), 'b') + "ak";
        for (char c : text) w.PutCode(codes[u8(c)], lit[u8(c)]);
        w.PutCode(codes[256], 2);
        bool ends = w.BitCount() % 8 == 0;
        Bytes z = w.Done();
        Bytes check;
        ASSERT_TRUE(vxtest::ZlibRawInflate(z, &check));
        auto o = ziptest::ExtractRaw(&reader.r, z, 8);
        EXPECT_EQ(o.rc, kZipOk) << bs;
        EXPECT_EQ(std::string(o.out.begin(), o.out.end()), text) << bs;
        exact += ends;
    }
    EXPECT_EQ(exact, 1);
}

TEST(ZipInflate, Deflate64LengthsAndDistances) {
    // 65536 literals, then length 65538 (symbol 285, 16 extra bits) from
    // distance 65536 (code 31), then length 3 (symbol 285, extra 0) from
    // distance 32769 (code 30).
    Bytes lits = vxtest::RandomBytes(65536, 8);
    FixedBlock b;
    for (u8 c : lits) b.Sym(c);
    b.Sym(285);
    b.w.Put(65535, 16);
    b.Dist(31, 14, 16383);
    b.Sym(285);
    b.w.Put(0, 16);
    b.Dist(30, 14, 0);
    Bytes z = b.End();
    Bytes want = lits;
    for (size_t i = 0; i < 65538; i++) want.push_back(want[want.size() - 65536]);
    for (size_t i = 0; i < 3; i++) want.push_back(want[want.size() - 32769]);

    ziptest::Reader reader;
    auto o = ziptest::ExtractRaw(&reader.r, z, 9);
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_EQ(o.out.size(), want.size());
    EXPECT_TRUE(o.out == want);
    EXPECT_EQ(ziptest::ExtractRaw(&reader.r, z, 8).rc, kZipDataError);

    // The same for a stream made by 7z: distances past 32 KiB decode as
    // Deflate64 only.
    vxtest::TempDir dir;
    Bytes far = vxtest::RandomBytes(60000, 2);
    Bytes data = far;
    data.insert(data.end(), far.begin(), far.end());
    codectest::WriteBytes(dir.path() + "/f.bin", std::string(data.begin(), data.end()));
    std::string out;
    ASSERT_EQ(RunCommandOutput("cd '" + dir.path() + "' && 7z a -tzip -mm=Deflate64 a.zip f.bin", &out), 0);
    std::string zip = codectest::ReadBytes(dir.path() + "/a.zip");
    auto entries = ziptest::ReadArchive(Bytes(zip.begin(), zip.end()));
    ASSERT_EQ(entries.size(), 1u);
    o = ziptest::ExtractEntry(&reader.r, entries[0], nullptr);
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_TRUE(o.out == data);
    entries[0].method = 8;
    EXPECT_EQ(ziptest::ExtractEntry(&reader.r, entries[0], nullptr).rc, kZipDataError);
}

TEST(ZipInflate, Deflate64WindowWrapsWithFarAndNearMatches) {
    // Repeats 65 KiB back and short overlapping runs, so that matches cross
    // the end of the 64 KiB window and reach the bytes just ahead of the
    // window position; read whole and in odd pieces.
    vxtest::TempDir dir;
    Bytes block = vxtest::RandomBytes(65000, 5), text = vxtest::TextBytes(90000);
    Bytes data = block;
    data.insert(data.end(), text.begin(), text.end());
    data.insert(data.end(), block.begin(), block.end());
    for (u32 run = 1; run < 40; run++) data.insert(data.end(), run * 9, u8('a' + run % 7));
    data.insert(data.end(), text.begin(), text.begin() + 50000);
    codectest::WriteBytes(dir.path() + "/f.bin", std::string(data.begin(), data.end()));
    std::string out;
    ASSERT_EQ(RunCommandOutput("cd '" + dir.path() + "' && 7z a -tzip -mm=Deflate64 -mx=9 a.zip f.bin", &out), 0);
    std::string zip = codectest::ReadBytes(dir.path() + "/a.zip");
    auto entries = ziptest::ReadArchive(Bytes(zip.begin(), zip.end()));
    ASSERT_EQ(entries.size(), 1u);
    ziptest::Reader reader;
    for (u64 maxRead : {~0ull, 4097ull, 13ull}) {
        auto o = ziptest::ExtractEntry(&reader.r, entries[0], nullptr, maxRead);
        EXPECT_EQ(o.rc, kZipOk) << maxRead;
        EXPECT_TRUE(o.out == data) << maxRead;
        EXPECT_EQ(o.crc, vxtest::ZlibCrc(data)) << maxRead;
    }
}

TEST(ZipInflate, NsisStoredBlocksNeedTheVariantFlag) {
    // Final stored block, LEN 5 and no NLEN, "hello".
    const Bytes z = {0x01, 0x05, 0x00, 'h', 'e', 'l', 'l', 'o'};
    ziptest::Reader nsis(1), zip(0);
    auto o = ziptest::ExtractRaw(&nsis.r, z, 8);
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_EQ(std::string(o.out.begin(), o.out.end()), "hello");
    EXPECT_EQ(ziptest::ExtractRaw(&zip.r, z, 8).rc, kZipDataError);
    // With NLEN, the ZIP reader takes it.
    const Bytes withNlen = {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o'};
    o = ziptest::ExtractRaw(&zip.r, withNlen, 8);
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_EQ(std::string(o.out.begin(), o.out.end()), "hello");
}

TEST(ZipInflate, DamagedStreamsAreDataErrors) {
    Bytes text = vxtest::TextBytes(100000);
    Bytes good = ZlibDeflate(text, 9, Z_DEFAULT_STRATEGY);
    struct Case {
        const char* name;
        Bytes z;
        u32 method;
    };
    std::vector<Case> cases;
    cases.push_back({"block type 3", {0x07, 0x00}, 8});
    cases.push_back({"stored NLEN wrong", {0x01, 0x05, 0x00, 0xFA, 0xFE, 'h', 'e', 'l', 'l', 'o'}, 8});
    cases.push_back({"stored cut", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e'}, 8});
    cases.push_back({"empty input", {}, 8});
    cases.push_back({"cut in half", Bytes(good.begin(), good.begin() + long(good.size() / 2)), 8});
    cases.push_back({"cut before the end code", Bytes(good.begin(), good.end() - 1), 8});
    {
        FixedBlock b;
        b.Sym('a');
        b.Sym(286);
        cases.push_back({"length symbol 286", b.End(), 8});
    }
    {
        FixedBlock b;
        b.Sym('a');
        b.Sym(257);
        b.Dist(30, 0, 0);
        cases.push_back({"distance code 30 in deflate", b.End(), 8});
    }
    {
        FixedBlock b(false);  // not final: the data ends without a last block
        b.Sym('a');
        cases.push_back({"no final block", b.End(), 8});
    }
    {
        // Over-subscribed literal code: three 1-bit codes.
        std::vector<u8> lit(257, 0);
        lit['a'] = lit['b'] = lit[256] = 1;
        BitWriter w;
        DynamicHeader(&w, lit, {1});
        cases.push_back({"over-subscribed", w.Done(), 8});
    }
    {
        // Incomplete literal code.
        std::vector<u8> lit(257, 0);
        lit['a'] = 2;
        lit[256] = 1;
        BitWriter w;
        DynamicHeader(&w, lit, {1});
        cases.push_back({"incomplete", w.Done(), 8});
    }
    {
        // A repeat (code 18, 138 zeros) that passes HLIT + HDIST.
        BitWriter w;
        w.Put(1, 1);
        w.Put(2, 2);
        w.Put(0, 5);
        w.Put(0, 5);
        w.Put(15, 4);
        // Code-length code: 18 and 1 get 1 bit each.
        static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        for (u8 s : order) w.Put(s == 18 || s == 1 ? 1 : 0, 3);
        for (int i = 0; i < 2; i++) {
            w.PutCode(1, 1);  // 18
            w.Put(127, 7);    // 138 zeros
        }
        cases.push_back({"repeat past the end", w.Done(), 8});
    }
    ziptest::Reader reader;
    for (const Case& c : cases) {
        auto o = ziptest::ExtractRaw(&reader.r, c.z, c.method);
        EXPECT_EQ(o.rc, kZipDataError) << c.name;
    }
    // The good stream still decodes on the same reader.
    auto o = ziptest::ExtractRaw(&reader.r, good, 8);
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_TRUE(o.out == text);
}

}  // namespace
