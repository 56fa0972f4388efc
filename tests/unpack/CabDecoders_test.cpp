// The MSZIP, Quantum and LZX decoders on their own, over memory streams:
// MSZIP frames made by zlib, LZX streams of uncompressed blocks written here
// bit by bit and cross-checked with cabextract.
#include <gtest/gtest.h>
#include <zlib.h>

#include "CabTestSupport.h"
#include "support/BitWriter.h"
#include "unpack/cab/CUnCabLZX.h"
#include "unpack/cab/CUnCabQTM.h"
#include "unpack/cab/CUnCabZIP.h"

namespace {

using namespace cabtest;
using unpacktest::MemArchive;

Bytes RawDeflate(const Bytes& data, const Bytes& dictionary = {}, int level = 6) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (!dictionary.empty())
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), uInt(dictionary.size()));
    Bytes out(deflateBound(&z, uLong(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct MszipRun {
    i32 rc;
    Bytes out;
};

MszipRun RunMszip(const Bytes& input, i64 count) {
    MemArchive in(input), out;
    CUnCabIO io;
    CUnCabZIP zip;
    EXPECT_TRUE(zip.Init(&io, &in.stream, &out.stream, 4096, false));
    MszipRun r;
    r.rc = zip.Decompress(count, false);
    r.out = out.Content();
    // A recorded failure stays.
    if (r.rc == kCabDataError) {
        EXPECT_EQ(zip.Decompress(1, false), kCabDataError);
    }
    return r;
}

TEST(CabDecoders, MszipFrames) {
    Bytes a = unpacktest::TextBytes(32768, 21), b = unpacktest::TextBytes(20000, 21);
    Bytes text = unpacktest::TextBytes(30000, 22);
    Bytes full = RawDeflate(text);
    Bytes overlong = Bytes(32769, 'z');
    struct Case {
        const char* what;
        Bytes input;
        i64 count;
        i32 rc;
        Bytes out;  // expected output (a prefix check when rc is -11)
    } cases[] = {
        {"one frame", "CK" + full, i64(text.size()), 0, text},
        {"bytes before the signature", "junkC" + Bytes("CK") + full, i64(text.size()), 0, text},
        // The second frame refers back into the first one.
        {"two frames", "CK" + RawDeflate(a) + "CK" + RawDeflate(b, a), i64(a.size() + b.size()), 0, a + b},
        {"frame of 32,769 bytes", "CK" + RawDeflate(overlong), 32769, kCabDataError, ""},
        {"stored block, bad complement", Bytes("CK\x01\x05\x00\xFA\xFE" "abcde", 12), 5, kCabDataError, ""},
        {"stored block", Bytes("CK\x01\x05\x00\xFA\xFF" "abcde", 12), 5, 0, "abcde"},
        {"cut inside a Huffman block", "CK" + full.substr(0, full.size() / 2), i64(text.size()), kUnpackReadError,
         text},
        {"no signature", Bytes(100, 'x'), 10, kUnpackReadError, ""},
    };
    for (const Case& c : cases) {
        MszipRun r = RunMszip(c.input, c.count);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        if (c.rc == kUnpackReadError) {
            EXPECT_TRUE(c.out.compare(0, r.out.size(), r.out) == 0) << c.what;
            // The part of the frame decoded before the cut is delivered.
            EXPECT_EQ(r.out.size() > 1000, !c.out.empty()) << c.what;
        } else if (c.rc == 0) {
            EXPECT_TRUE(r.out == c.out) << c.what;
        }
    }
}

// Raw inflate by zlib after the given dictionary, of a stream that may stop
// before its last block.
Bytes RawInflate(const Bytes& data, const Bytes& dictionary) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    EXPECT_EQ(inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), uInt(dictionary.size())),
              Z_OK);
    Bytes out(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    int rc = inflate(&z, Z_SYNC_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// Found by the MSZIP fuzz target: at output position 7 a match reaches
// 32,745 bytes back into the (zeroed) window, which puts its source 23 bytes
// ahead of its target; the run of 66 bytes was copied at once over itself.
// The window starts zeroed, as zlib's does after a dictionary of zeros; the
// stream stops before its last block, so the frame ends as a cut one.
TEST(CabDecoders, MszipMatchWhoseSourceRunsAheadOfItsTarget) {
    const unsigned char raw[] = {0xf3, 0x4c, 0xbe, 0x92, 0x51, 0xe5, 0x9e, 0x45, 0xf9,
                                 0x45, 0xff, 0x99, 0x79, 0xe9, 0x8a, 0x5c, 0x40};
    Bytes stream(reinterpret_cast<const char*>(raw), sizeof raw);
    Bytes expected = RawInflate(stream, Bytes(32768, '\0'));
    ASSERT_EQ(expected.size(), 78u);
    MszipRun r = RunMszip("CK" + stream, i64(expected.size()));
    EXPECT_EQ(r.rc, kUnpackReadError);
    EXPECT_TRUE(r.out == expected);
}

TEST(CabDecoders, MszipDynamicBlockWithoutDistanceCodes) {
    // Literal 'A' and end-of-block get 1-bit codes, every distance length
    // is 0: the distance code cannot be built.
    ziptest::BitWriter w;
    w.Put(1, 1), w.Put(2, 2);           // last block, dynamic
    w.Put(0, 5), w.Put(0, 5), w.Put(14, 4);  // 257 literal codes, 1 distance code, 18 code-length codes
    const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<u8> codeLengths(19, 0);
    codeLengths[18] = 1, codeLengths[0] = 2, codeLengths[1] = 2;
    for (int i = 0; i < 18; i++) w.Put(codeLengths[order[i]], 3);
    std::vector<u32> codes = ziptest::Canonical(codeLengths);
    w.PutCode(codes[18], 1), w.Put(65 - 11, 7);  // 65 zero lengths
    w.PutCode(codes[1], 2);                         // 'A'
    w.PutCode(codes[18], 1), w.Put(127, 7);         // 138 zero lengths
    w.PutCode(codes[18], 1), w.Put(52 - 11, 7);     // 52 more
    w.PutCode(codes[1], 2);                         // end of block
    w.PutCode(codes[0], 2);                         // the one distance length: 0
    w.Put(0, 1);                                    // the code of 'A'
    std::vector<u8> bits = w.Done();
    MszipRun r = RunMszip("CK" + Bytes(bits.begin(), bits.end()), 1);
    EXPECT_EQ(r.rc, kCabDataError);
}

TEST(CabDecoders, WindowSizesOfInit) {
    CUnCabIO io;
    for (u32 bits : {9u, 10u, 21u, 22u}) {
        CUnCabQTM q;
        EXPECT_EQ(q.Init(&io, nullptr, nullptr, bits, 4096), bits >= 10 && bits <= 21) << bits;
    }
    for (u32 bits : {14u, 15u, 21u, 22u}) {
        CUnCabLZX l;
        EXPECT_EQ(l.Init(&io, nullptr, nullptr, bits, 0, 4096, 0), bits >= 15 && bits <= 21) << bits;
    }
    CUnCabZIP z;
    EXPECT_FALSE(z.Init(nullptr, nullptr, nullptr, 4096, false));
}

TEST(CabDecoders, QuantumModelUpdates) {
    QuantumModel m;
    m.Init(7, 0);
    for (int update = 1; update <= 60; update++) {
        // Make the last pair's symbol the most frequent one.
        u16 favourite = m.symbol[m.symbols - 1];
        m.cumulative[0] = u16(m.cumulative[0] + 3800);
        for (u32 i = 1; i < m.symbols; i++) m.cumulative[i] = u16(m.cumulative[i] + 3800);
        QtmUpdateModel(&m);
        for (u32 i = 0; i < m.symbols; i++)
            ASSERT_GT(m.cumulative[i], m.cumulative[i + 1]) << "update " << update << " pair " << i;
        EXPECT_EQ(m.cumulative[m.symbols], 0) << update;
        // The 4th update rebuilds the model sorted by frequency, and every
        // 50th after it.
        if (update == 4 || update == 54) {
            EXPECT_EQ(m.symbol[0], favourite) << update;
            for (u32 i = 0; i + 1 < m.symbols; i++)
                EXPECT_GE(m.cumulative[i] - m.cumulative[i + 1], m.cumulative[i + 1] - m.cumulative[i + 2]) << update;
        }
        EXPECT_EQ(m.rescalesLeft, update < 4 ? 4 - update : 50 - (update - 4) % 50) << update;
    }
}

// LZX streams of uncompressed blocks: 16-bit little-endian words, bits
// most significant first.
class LzxWriter {
public:
    void Bits(u32 value, u32 count) {
        for (u32 i = count; i-- > 0;) {
            word_ = u16((word_ << 1) | ((value >> i) & 1));
            if (++used_ == 16) Flush();
        }
    }
    // Pads to the next 16-bit boundary (a whole word when already there).
    void Pad() { Bits(0, used_ == 0 ? 16 : 16 - used_); }
    void Raw(const Bytes& b) { out_ += b; }
    void Uncompressed(const Bytes& data, bool padOdd = true) {
        Bits(3, 3), Bits(u32(data.size()) >> 8, 16), Bits(u32(data.size()) & 0xFF, 8);
        Pad();
        Bytes r;
        for (int i = 0; i < 3; i++) Add32(&r, 1);
        Raw(r + data);
        if (padOdd && data.size() % 2 == 1) Raw(Bytes(1, '\0'));
    }
    Bytes Done() { return out_; }

private:
    void Flush() {
        out_.push_back(char(word_ & 0xFF)), out_.push_back(char(word_ >> 8));
        word_ = 0, used_ = 0;
    }
    Bytes out_;
    u16 word_ = 0;
    u32 used_ = 0;
};

TEST(CabDecoders, LzxUncompressedBlocksMatchCabextract) {
    Bytes calls;  // x86 calls: E8 and a 32-bit target
    for (int i = 0; i < 40; i++) calls += Bytes("\x90\xE8", 2) + Bytes(1, char(i * 3)) + Bytes("\x00\x00\x00\x90", 4);
    struct Case {
        const char* what;
        bool e8;
        std::vector<Bytes> blocks;
        u32 declared;  // file length; 0: the data's length
        i32 rc;
    } cases[] = {
        {"odd block then another", false, {"hello", "world, again"}, 0, 0},
        {"calls translated", true, {calls}, 0, 0},
        {"first bit 0: no translation", false, {calls}, 0, 0},
        {"10-byte frame not translated", true, {calls.substr(0, 10)}, 0, 0},
        {"more asked than the stream holds", false, {"short"}, 20, kCabDataError},
    };
    vxtest::TempDir tmp;
    for (const Case& c : cases) {
        LzxWriter w;
        w.Bits(c.e8 ? 1 : 0, 1);
        if (c.e8) w.Bits(0, 16), w.Bits(12000000 & 0xFFFF, 16);
        Bytes data;
        for (const Bytes& b : c.blocks) {
            // The header words of a block written after raw bytes start fresh.
            w.Uncompressed(b);
            data += b;
        }
        CabSpec spec;
        spec.type = 0x0F03;  // LZX, 2^15 window
        spec.blocks = {{w.Done(), u32(data.size())}};
        spec.files = {{"out.bin", c.declared != 0 ? c.declared : u32(data.size()), 0}};
        Bytes cab = BuildCab(spec);
        CabReader reader(cab);
        ASSERT_EQ(reader.rc, 0) << c.what;
        Bytes got;
        EXPECT_EQ(reader.Extract(0, &got), c.rc) << c.what;
        std::string dir = tmp.path() + "/" + std::to_string(&c - cases);
        unpacktest::WriteFile(dir + "/in.cab", cab);
        int tool = unpacktest::Shell("cabextract -q -d " + dir + "/out " + dir + "/in.cab");
        if (c.rc != 0) {
            EXPECT_NE(tool, 0) << c.what;
            continue;
        }
        ASSERT_EQ(tool, 0) << c.what;
        EXPECT_TRUE(got == unpacktest::ReadFile(dir + "/out/out.bin")) << c.what;
        bool translated = c.e8 && data.size() >= 11;
        EXPECT_EQ(got == data, !translated) << c.what;
    }
}

}  // namespace
