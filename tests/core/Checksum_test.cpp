#include "core/text/Checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/SampleFiles.h"

namespace {

// Byte-wise reference of the 64-bit CRC, built from the definition of its
// table (entry i = CRC-32 entry (255 - i) << 32 | CRC-32 entry i).
u64 RefCrc64(const std::vector<unsigned char>& data, u64 crc) {
    u32 t32[256];
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t32[i] = c;
    }
    for (unsigned char b : data) crc = (crc >> 8) ^ ((u64(t32[255 - ((crc ^ b) & 0xFF)]) << 32) | t32[(crc ^ b) & 0xFF]);
    return crc;
}

TEST(Checksum, KnownValues) {
    const char* digits = "123456789";
    EXPECT_EQ(~Crc32Update(digits, 9, 0xFFFFFFFFu), 0xCBF43926u);
    EXPECT_EQ(CksumBuffer(digits, 9), 930766865u);
    EXPECT_EQ(CksumBuffer("", 0), 4294967295u);
    EXPECT_EQ(CksumBuffer(nullptr, 5), 4294967295u);

    // Null data and length 0 leave every register as it was.
    EXPECT_EQ(Crc32Update(nullptr, 10, 0x1234u), 0x1234u);
    EXPECT_EQ(Crc32Update(digits, 0, 0x1234u), 0x1234u);
    EXPECT_EQ(Crc64Update(nullptr, 10, 77u), 77u);
    EXPECT_EQ(RotateSum16Update(nullptr, 3, 9u), 9u);

    const unsigned char ones[] = {1, 1};
    EXPECT_EQ(RotateSum16Update(ones, 2, 0), 6u);
    // Bit 15 wraps to bit 0; bits 16-31 are kept as they are.
    const unsigned char one[] = {0};
    EXPECT_EQ(RotateSum16Update(one, 1, 0xABCD8000u), 0xABCD0001u);
}

TEST(Checksum, CksumPiecewiseEqualsBuffer) {
    CksumState st{0, 0};
    CksumUpdate(&st, "1234", 4);
    CksumUpdate(&st, "56789", 5);
    EXPECT_EQ(st.count, 9u);
    EXPECT_EQ(CksumFinal(&st), 930766865u);
    EXPECT_EQ(st.crc, 930766865u);

    CksumState t{0, 0};
    CksumUpdateText(&t, "123456789", false);
    CksumUpdateText(&t, nullptr, false);
    EXPECT_EQ(t.count, 9u);
    EXPECT_EQ(CksumFinal(&t), 930766865u);

    // Folding lowers a-z and bytes above 0xDF by 0x20 before feeding.
    CksumState a{0, 0}, b{0, 0};
    CksumUpdateText(&a, "abc\xE9", true);
    CksumUpdateText(&b, "ABC\xC9", false);
    EXPECT_EQ(CksumFinal(&a), CksumFinal(&b));

    // An explicit count replaces the state's count.
    CksumState c{0, 0}, d{0, 0};
    CksumUpdate(&c, "12345", 5);
    CksumUpdate(&d, "12345", 5);
    d.count = 300;
    EXPECT_EQ(CksumFinalLength(&c, 300), CksumFinal(&d));

    // Zero bytes leave a register of 0 at 0, so the length alone decides the
    // value: 4091183811 is what cksum prints for a file of 2^32 + 9 zero
    // bytes (`truncate -s 4294967305 f; cksum f`; too slow to run here). All
    // 64 bits of the length are fed, not a count cut to 32 bits.
    CksumState z{0, 0};
    EXPECT_EQ(CksumFinalLength(&z, (1ull << 32) + 9), 4091183811u);
}

TEST(Checksum, TextCrcIgnoresCaseAndOptionallyBlanks) {
    EXPECT_EQ(TextCrc32("Abc", false), TextCrc32("aBC", false));
    EXPECT_EQ(TextCrc32("a b\r\n", true), TextCrc32("AB", true));
    EXPECT_NE(TextCrc32("a b", false), TextCrc32("AB", false));
    EXPECT_EQ(TextCrc32("\xE4", false), TextCrc32("\xC4", false));
    // Not inverted: the register of the upper-cased bytes from all ones.
    EXPECT_EQ(TextCrc32("abc", false), Crc32Update("ABC", 3, 0xFFFFFFFFu));
    EXPECT_EQ(TextCrc32("", false), 0xFFFFFFFFu);
}

// Our CRC-32 against python3's zlib.crc32 and our cksum against the cksum
// program, over the sample set; every buffer is also taken at each start
// alignment and in odd-sized pieces, which must not change the result.
TEST(Checksum, CrossCheckWithSystemTools) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    auto samples = vxtest::MakeSamples(dir.path());

    std::string script = "import sys, zlib\nfor p in sys.argv[1:]:\n    print(zlib.crc32(open(p, 'rb').read()))\n";
    std::string cmd = "python3 -c \"" + script + "\"";
    std::string cksumCmd = "cksum";
    for (auto& s : samples) {
        cmd += " " + s.path;
        cksumCmd += " " + s.path;
    }
    std::istringstream py(vxtest::RunCapture(cmd));
    std::istringstream ck(vxtest::RunCapture(cksumCmd));

    for (auto& s : samples) {
        unsigned long wantCrc = 0, wantCksum = 0, wantLen = 0;
        std::string path;
        ASSERT_TRUE(py >> wantCrc) << s.name;
        ASSERT_TRUE(ck >> wantCksum >> wantLen >> path) << s.name;
        ASSERT_EQ(wantLen, s.data.size());

        std::vector<unsigned char> shifted(s.data.size() + 8);
        for (size_t off = 0; off < 8; off++) {
            if (!s.data.empty()) memcpy(shifted.data() + off, s.data.data(), s.data.size());
            const unsigned char* p = shifted.data() + off;
            EXPECT_EQ(~Crc32Update(p, s.data.size(), 0xFFFFFFFFu), wantCrc) << s.name << " offset " << off;
            EXPECT_EQ(CksumBuffer(p, s.data.size()), wantCksum) << s.name << " offset " << off;
            EXPECT_EQ(Crc64Update(p, s.data.size(), ~0ull), RefCrc64(s.data, ~0ull)) << s.name << " offset " << off;
        }

        u32 crc = 0xFFFFFFFFu;
        CksumState st{0, 0};
        u64 crc64 = ~0ull;
        size_t step = 1;
        for (size_t pos = 0; pos < s.data.size(); step = step * 3 % 97 + 1) {
            size_t n = std::min(step, s.data.size() - pos);
            crc = Crc32Update(s.data.data() + pos, n, crc);
            CksumUpdate(&st, s.data.data() + pos, static_cast<u32>(n));
            crc64 = Crc64Update(s.data.data() + pos, n, crc64);
            pos += n;
        }
        EXPECT_EQ(~crc, wantCrc) << s.name << " in pieces";
        EXPECT_EQ(CksumFinal(&st), wantCksum) << s.name << " in pieces";
        EXPECT_EQ(crc64, RefCrc64(s.data, ~0ull)) << s.name << " in pieces";
    }
}

}  // namespace
