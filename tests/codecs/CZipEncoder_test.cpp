// Deflate encoder: output checked by zlib's inflate (built without our code).
#include "codecs/zip/CZipEncoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/CodecTestIo.h"

namespace {

using vxtest::Bytes;

// What one run left behind: method is the one the encoder reports back, which may differ from the
// one asked for, and crc, in and outCount are the encoder's own figures, to be compared with
// independent ones.
struct Result {
    i32 rc;
    u32 method;
    Bytes out;
    u32 crc;
    u64 in, outCount;
};

// Runs a new encoder over data. chunk limits how much the source hands out per read, and failAfter
// how many bytes the sink takes before it fails; the defaults are large enough to affect nothing
// here.
Result Encode(const Bytes& data, u32 method, bool allowStored, u32 mode = CZipEncoder::kModeNone,
           const char* pw = nullptr, size_t chunk = 1u << 30, size_t failAfter = SIZE_MAX) {
    auto enc = std::make_unique<CZipEncoder>();
    enc->Init(mode);
    enc->m_allowStoredEntry = allowStored;
    vxtest::MemSource src(data, chunk);
    vxtest::VecSink sink(failAfter);
    Result r;
    // Compress takes the method by pointer and may change it, so it has to be set before the call
    // and read only afterwards.
    r.method = method;
    r.rc = enc->Compress(&src, &sink, &r.method, pw, nullptr, vxtest::ZlibCrc(data));
    r.out = sink.out;
    r.crc = enc->m_crc;
    r.in = enc->m_inCount;
    r.outCount = enc->m_outCount;
    return r;
}

Bytes Mixed() {
    // Random stretches (stored blocks) followed by repeats of them, so later
    // matches reach into bytes that went out as stored blocks.
    Bytes r = vxtest::RandomBytes(40000, 11), b = r;
    Bytes t = vxtest::TextBytes(50000);
    b.insert(b.end(), t.begin(), t.end());
    b.insert(b.end(), r.begin() + 20000, r.end());
    return b;
}

TEST(CZipEncoder, CorpusRoundTripsThroughZlib) {
    struct Case {
        const char* name;
        Bytes data;
        size_t chunk;
    };
    Bytes zeros(1 << 20, 0);
    Bytes ramp(300000);
    // The low byte of i*i/128: zero up to i = 11, then 1 at 12 and 78 at 100, wrapping after i =
    // 181. It changes slowly at first and ever faster, so runs give way to data with little
    // repetition.
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = u8((i * i) >> 7);
    const Case cases[] = {
        {"one byte", Bytes{'x'}, 1 << 30},
        {"text", vxtest::TextBytes(200000), 1 << 30},
        {"text in 1-byte reads", vxtest::TextBytes(5000), 1},
        {"random", vxtest::RandomBytes(300000, 5), 4093},
        {"zeros 1 MiB", zeros, 1 << 30},
        {"ramp", ramp, 65536},
        {"mixed", Mixed(), 1000},
    };
    for (const Case& c : cases) {
        Result r = Encode(c.data, 8, false, CZipEncoder::kModeNone, nullptr, c.chunk);
        ASSERT_EQ(r.rc, 0) << c.name;
        EXPECT_EQ(r.method, 8u) << c.name;
        Bytes back;
        ASSERT_TRUE(vxtest::ZlibRawInflate(r.out, &back)) << c.name;
        EXPECT_TRUE(back == c.data) << c.name;
        EXPECT_EQ(r.crc, vxtest::ZlibCrc(c.data)) << c.name;
        EXPECT_EQ(r.in, c.data.size()) << c.name;
        EXPECT_EQ(r.outCount, r.out.size()) << c.name;
    }
    // Deflate matches cover at most 258 bytes, so 1 MiB takes about 4064 of them. With the fixed
    // codes, at 13 bits each, that would be some 6600 bytes; staying below 4000 also needs dynamic
    // codes.
    Result z = Encode(zeros, 8, false);
    EXPECT_LT(z.out.size(), 4000u) << "1 MiB of zeros must compress, matches across the slide";
}

TEST(CZipEncoder, StoredEntryAndEmptyInput) {
    // With stored entries allowed, empty input switches the method to 0 and writes nothing at all.
    Result e = Encode(Bytes(), 8, true);
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.method, 0u);
    EXPECT_TRUE(e.out.empty());
    EXPECT_EQ(e.crc, 0u);

    Result g = Encode(Bytes(), 8, false);
    EXPECT_EQ(g.method, 8u);
    // The shortest deflate stream: a final-block bit, the two-bit type for fixed codes and the
    // seven zero bits of the end-of-block code. These ten bits take two bytes.
    EXPECT_EQ(g.out, (Bytes{0x03, 0x00}));

    Bytes rnd = vxtest::RandomBytes(100, 1);
    // Random bytes do not shrink, so the encoder falls back to a plain copy and reports method 0.
    // With the fallback off, the same input below has to remain a valid deflate stream.
    Result s = Encode(rnd, 8, true);
    EXPECT_EQ(s.method, 0u);
    EXPECT_EQ(s.out, rnd);
    Result d = Encode(rnd, 8, false);
    EXPECT_EQ(d.method, 8u);
    Bytes back;
    ASSERT_TRUE(vxtest::ZlibRawInflate(d.out, &back));
    EXPECT_EQ(back, rnd);

    Bytes text = vxtest::TextBytes(10000);
    Result st = Encode(text, 0, true);
    EXPECT_EQ(st.out, text);
    EXPECT_EQ(st.crc, vxtest::ZlibCrc(text));
}

TEST(CZipEncoder, TraditionalEncryptionAddsHeaderAndDecrypts) {
    Bytes data = Mixed();
    Result plain = Encode(data, 8, false);
    Result enc = Encode(data, 8, false, CZipEncoder::kModeTraditional, "pw");
    ASSERT_EQ(enc.rc, 0);
    // The 12-byte encryption header counts as output.
    EXPECT_EQ(enc.outCount, plain.outCount + 12);
    EXPECT_EQ(enc.out.size(), plain.out.size() + 12);
    CZipCryptKeys keys;
    ZipCryptInitKeys(&keys, reinterpret_cast<const u8*>("pw"), 2);
    // The key state advances with every byte, so decryption has to start at the header and run
    // through in order, even though only the body is wanted.
    ZipCryptDecrypt(&keys, enc.out.data(), enc.out.size());
    // The last header byte is the top byte of the CRC, which a reader uses to check the password.
    // It is written ahead of the data, which is why Encode passes the CRC in beforehand.
    EXPECT_EQ(enc.out[11], u8(vxtest::ZlibCrc(data) >> 24));
    Bytes body(enc.out.begin() + 12, enc.out.end()), back;
    ASSERT_TRUE(vxtest::ZlibRawInflate(body, &back));
    EXPECT_TRUE(back == data);
    // Mode none ignores a password.
    Result none = Encode(data, 8, false, CZipEncoder::kModeNone, "pw");
    EXPECT_EQ(none.out, plain.out);
}

TEST(CZipEncoder, SinkFailureIsReported) {
    Bytes data = vxtest::TextBytes(100000);
    struct Case {
        u32 method, mode;
        size_t failAfter;
    };
    // The limits put the failure at different stages: 0 fails on the first byte, 5 lies inside the
    // 12-byte traditional header, and the larger ones are reached while data is being written.
    const Case cases[] = {{8, CZipEncoder::kModeNone, 0},
                          {8, CZipEncoder::kModeNone, 3000},
                          {0, CZipEncoder::kModeNone, 9000},
                          {8, CZipEncoder::kModeTraditional, 5},
                          {8, CZipEncoder::kModeAes, 11},
                          {8, CZipEncoder::kModeAes, 2000}};
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        Result r = Encode(data, cases[i].method, false, cases[i].mode, "pw", 1 << 30, cases[i].failAfter);
        EXPECT_EQ(r.rc, CZipEncoder::kWriteError) << "case " << i;
        // After a failure the sink must hold no more than it agreed to take.
        EXPECT_LE(r.out.size(), cases[i].failAfter) << "case " << i;
    }
}

}  // namespace
