// Decoder streams of the 7z reader on their own: restarts and seeks of the
// LZMA kinds (data made by liblzma's encoders), the BCJ filter under every
// split of its input, a hand-made BCJ2 stream whose address spans reads,
// and the 7zAES key and property rules.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>

#include "UnpackTestSupport.h"
#include "unpack/sevenzip/CMyStreamUnpackBCJ.h"
#include "unpack/sevenzip/CMyStreamUnpackBCJ2.h"
#include "unpack/sevenzip/CMyStreamUnpackLzma.h"
#include "unpack/sevenzip/SevenZipAes.h"

namespace {

using namespace unpacktest;

// The .lzma ("alone") form of data: 5 property bytes, 8 size bytes, data.
Bytes LzmaAlone(const Bytes& data) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&s, &options), LZMA_OK);
    Bytes out(data.size() + 4096, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    return out;
}

// Raw LZMA2 of data and its one property byte.
Bytes Lzma2Raw(const Bytes& data, u8* prop) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 1);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    u32 size = 0;
    EXPECT_EQ(lzma_properties_size(&size, filters), LZMA_OK);
    EXPECT_EQ(lzma_properties_encode(filters, prop), LZMA_OK);
    Bytes out(data.size() + 4096, '\0');
    size_t outPos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                     reinterpret_cast<uint8_t*>(out.data()), &outPos, out.size()),
              LZMA_OK);
    out.resize(outPos);
    return out;
}

Bytes ReadN(CMyStream* s, size_t n) {
    Bytes out(n, '\0');
    size_t got = 0;
    while (got < n) {
        u32 r = s->Read(out.data() + got, u32(n - got));
        if (r == 0) break;
        got += r;
    }
    out.resize(got);
    return out;
}

TEST(DecoderStreams, LzmaKindsRestartAndSeek) {
    Bytes data = TextBytes(60000, 7);
    Bytes alone = LzmaAlone(data);
    u8 prop2 = 0;
    Bytes raw2 = Lzma2Raw(data, &prop2);
    // The archive holds junk before the member, as a pack stream would.
    MemArchive lzma(Bytes(100, 'j') + alone);
    MemArchive lzma2(Bytes(7, 'j') + raw2);
    const u8* props = reinterpret_cast<const u8*>(alone.data());
    CMyStreamUnpackLzma viaDecoder(&lzma.stream, 100 + 13, data.size(), props, 5);
    CMyStreamUnpackLzma1 viaSdk(&lzma.stream, 100 + 13, data.size(), props, 5);
    CMyStreamUnpackLzma2 two(&lzma2.stream, 7, data.size(), &prop2, 1);
    CMyStreamUnpack* streams[] = {&viaDecoder, &viaSdk, &two};
    const char* names[] = {"lzma", "lzma1", "lzma2"};
    for (int i = 0; i < 3; i++) {
        CMyStreamUnpack* s = streams[i];
        u8 dummy;
        EXPECT_EQ(s->Read(&dummy, 0), 0u) << names[i];
        EXPECT_TRUE(ReadN(s, 5000) == data.substr(0, 5000)) << names[i];
        // Backwards: a restart decodes the first 1000 bytes again.
        EXPECT_EQ(s->Seek(1000, 0), 1000u) << names[i];
        EXPECT_TRUE(ReadN(s, 3000) == data.substr(1000, 3000)) << names[i];
        // "End" stays where it is; forward seeks decode and discard.
        EXPECT_EQ(s->Seek(123, 2), 4000u) << names[i];
        EXPECT_EQ(s->Seek(50000, 0), 50000u) << names[i];
        // The stream ends at its limit.
        EXPECT_TRUE(ReadN(s, 20000) == data.substr(50000)) << names[i];
    }
    // Streams sharing one source keep their own positions.
    CMyStreamUnpackLzma a(&lzma.stream, 113, data.size(), props, 5);
    CMyStreamUnpackLzma b(&lzma.stream, 113, data.size(), props, 5);
    Bytes fromA, fromB;
    for (int k = 0; k < 30; k++) {
        fromA += ReadN(&a, 1000);
        fromB += ReadN(&b, 2000);
    }
    EXPECT_TRUE(fromA == data.substr(0, 30000));
    EXPECT_TRUE(fromB == data);
    // Bad properties deliver nothing.
    u8 badProps[5] = {225, 0, 0, 1, 0};
    CMyStreamUnpackLzma bad(&lzma.stream, 113, data.size(), badProps, 5);
    EXPECT_EQ(ReadN(&bad, 10).size(), 0u);
}

TEST(DecoderStreams, BcjGivesTheSameBytesForEverySplit) {
    Bytes program = ReadFile("/bin/ls");
    ASSERT_GT(program.size(), 10000u);
    // The filter over the whole buffer at once: the reference.
    Bytes whole = program;
    u32 state = 0;
    u32 done = CMyStreamUnpackBCJ::Convert(reinterpret_cast<u8*>(whole.data()), u32(whole.size()), 0, &state);
    EXPECT_GE(done, whole.size() - 4);
    EXPECT_FALSE(whole == program) << "an executable has calls to convert";
    EXPECT_TRUE(whole.substr(whole.size() - 4) == program.substr(program.size() - 4));
    MemArchive in(program);
    std::mt19937 rng(5);
    for (int round = 0; round < 4; round++) {
        CMyStreamUnpackBCJ bcj(&in.stream, 0, CMyStreamUnpack::kNoLimit);
        Bytes out;
        for (;;) {
            u32 piece = round == 0 ? 1 : 1 + rng() % (round == 1 ? 7 : 70000);
            Bytes got = ReadN(&bcj, piece);
            out += got;
            if (got.size() < piece) break;
        }
        EXPECT_TRUE(out == whole) << "round " << round;
        // A restart gives the same bytes again.
        EXPECT_EQ(bcj.Seek(0, 0), 0u);
        EXPECT_TRUE(ReadN(&bcj, 5000) == whole.substr(0, 5000)) << "round " << round;
    }
}

// The range encoder that BCJ2 writers use (LZMA style), for one bit model.
struct RangeEncoder {
    u64 low = 0;
    u32 range = 0xFFFFFFFF;
    u8 cache = 0;
    u64 cacheSize = 1;
    Bytes out;
    void ShiftLow() {
        if (u32(low) < 0xFF000000u || (low >> 32) != 0) {
            u8 carry = u8(low >> 32);
            u8 temp = cache;
            do {
                out += char(u8(temp + carry));
                temp = 0xFF;
            } while (--cacheSize != 0);
            cache = u8(u32(low) >> 24);
        }
        cacheSize++;
        low = u32(low) << 8;
    }
    void Encode(u16* prob, u32 bit) {
        u32 bound = (range >> 11) * *prob;
        if (bit == 0) {
            range = bound;
            *prob = u16(*prob + ((2048 - *prob) >> 5));
        } else {
            low += bound;
            range -= bound;
            *prob = u16(*prob - (*prob >> 5));
        }
        while (range < (1u << 24)) {
            range <<= 8;
            ShiftLow();
        }
    }
    void Flush() {
        for (int i = 0; i < 5; i++) ShiftLow();
    }
};

TEST(DecoderStreams, Bcj2AddressesSpanReads) {
    // main: "ab" E8 "cd" E9 "e"; the E8 carries a converted call, the E9 not.
    Bytes main("ab\xE8" "cd\xE9" "e", 7);
    u16 probs[258];
    for (u16& p : probs) p = 1024;
    RangeEncoder rc;
    rc.Encode(&probs['b'], 1);  // E8 after 'b'
    rc.Encode(&probs[256], 0);  // E9
    rc.Flush();
    // Absolute target 0x00001234, stored big-endian; the call ends at 3 + 4.
    Bytes call("\x00\x00\x12\x34", 4);
    Bytes expected = Bytes("ab\xE8", 3);
    u32 rel = 0x1234 - 7;
    for (int i = 0; i < 4; i++) expected += char(u8(rel >> (8 * i)));
    expected += Bytes("cd\xE9" "e", 4);
    for (u32 piece : {1u, 2u, 3u, 100u}) {
        MemArchive m(main), c(call), j(""), r(rc.out);
        CMyStream* inputs[4] = {&m.stream, &c.stream, &j.stream, &r.stream};
        u64 starts[4] = {0, 0, 0, 0};
        CMyStreamUnpackBCJ2 bcj2(inputs, starts, CMyStreamUnpack::kNoLimit);
        Bytes out;
        for (;;) {
            Bytes got = ReadN(&bcj2, piece);
            out += got;
            if (got.size() < piece) break;
        }
        EXPECT_TRUE(out == expected) << "pieces of " << piece;
    }
}

TEST(SevenZipAesState, PropertiesKeysAndBlocks) {
    SevenZipAes aes;
    struct Case {
        const char* name;
        Bytes props;
        bool accepted;
    } cases[] = {
        {"one byte below 64", Bytes("\x13", 1), true},
        {"one byte of 64", Bytes("\x40", 1), false},
        {"salt and vector", Bytes("\xD3\x0F", 2) + Bytes(16, 's') + Bytes(16, 'i'), true},
        {"vector cut short", Bytes("\x53\x0F", 2) + Bytes(8, 'i'), false},
        {"cycles power 25", Bytes("\x19", 1), false},
        {"cycles power 24", Bytes("\x18", 1), true},
        {"nothing", Bytes(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(aes.SetProperties(reinterpret_cast<const u8*>(c.props.data()), u32(c.props.size())), c.accepted)
            << c.name;

    // The first 64 characters of a password count.
    std::string p64(64, 'p'), p70 = p64 + "qqqqqq", p63(63, 'p');
    u8 props[] = {0x02};
    auto keyOf = [&](const std::string& password) {
        SevenZipAes k;
        EXPECT_TRUE(k.SetProperties(props, 1));
        k.SetPasswordAndDerive(password.c_str());
        return Bytes(reinterpret_cast<const char*>(k.Key()), 32);
    };
    EXPECT_TRUE(keyOf(p70) == keyOf(p64));
    EXPECT_FALSE(keyOf(p63) == keyOf(p64));
    // The key schedule against python's hashlib: 2^2 rounds of password
    // (UTF-16LE) and a 64-bit counter.
    vxtest::TempDir tmp;
    ASSERT_EQ(RunPython(tmp.path(),
                        "import hashlib, struct, sys\n"
                        "h = hashlib.sha256()\n"
                        "for i in range(4): h.update('Pw!'.encode('utf-16-le') + struct.pack('<Q', i))\n"
                        "open(sys.argv[1], 'wb').write(h.digest())\n",
                        tmp.path() + "/key"),
              0);
    EXPECT_TRUE(keyOf("Pw!") == ReadFile(tmp.path() + "/key")) << "the password's characters as UTF-16LE";

    // Whole blocks are decrypted, a shorter tail is left alone.
    SevenZipAes d;
    ASSERT_TRUE(d.SetProperties(props, 1));
    d.SetPasswordAndDerive("pw");
    u8 block[16], tail[15];
    memset(block, 0xAB, 16);
    memset(tail, 0xAB, 15);
    EXPECT_EQ(d.Decrypt(block, 16), 16u);
    EXPECT_NE(Bytes(reinterpret_cast<char*>(block), 16), Bytes(16, char(0xAB)));
    EXPECT_EQ(d.Decrypt(tail, 15), 0u);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(tail), 15), Bytes(15, char(0xAB)));
}

}  // namespace
