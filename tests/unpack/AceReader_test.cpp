// The ACE reader: the public fixtures of fixtures/ace (unarc-rs; origins in
// SOURCES.tsv, licence in LICENSES/), and hand-made archives for the
// container's edge cases: stubs, widened headers, damaged headers,
// directories, encryption and the output limit.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include "FixtureManifest.h"
#include "core/text/Checksum.h"
#include "unpack/ace/AceCrypt.h"
#include "unpack/ace/CUnpackAce.h"

namespace {

using namespace unpacktest;
using namespace fixturemanifest;

TEST(AceFixtures, EveryManifestRow) {
    std::vector<Row> rows = Read("ace");
    ASSERT_EQ(rows.size(), 2u);
    for (const Row& r : rows) {
        OpenedArchive a(ReadFile(Dir("ace") + "/" + r.file));
        ASSERT_EQ(a.rc, 0) << r.file;
        EXPECT_EQ(a.handle.GetType(), u32(kArchiveAce)) << r.file;
        std::string got = "absent";
        for (u64 i = 0; i < a.handle.GetItemCount(); i++) {
            a.handle.SetCurrentItem(i);
            if (Utf8(a.handle.GetItemName()) != r.entry) continue;
            MemArchive out;
            i32 rc = a.handle.ExtractItem(&out.stream, nullptr, true);
            got = rc != 0 ? "rc " + std::to_string(rc) : Sha256Hex(out.Content());
        }
        EXPECT_EQ(got, r.expected) << r.file;
    }
}

// ACE headers made by hand: the body from the type byte on gets its size
// and its CRC (low 16 bits of the CRC-32 register) in front.
Bytes Header(const Bytes& body) {
    Bytes h(4, '\0');
    PutLe16(&h, 2, u32(body.size()));
    PutLe16(&h, 0, Crc32Update(body.data(), body.size(), 0xFFFFFFFF) & 0xFFFF);
    return h + body;
}

Bytes MainHeader() { return Header(Bytes("\0\0\0**ACE**", 10) + Bytes("\x14\x14\x02\0\0\0\0\0\0\0\0\0\0\0", 14)); }

u32 CrcRegister(const Bytes& data) { return Crc32Update(data.data(), data.size(), 0xFFFFFFFF); }

// A file header with 32-bit sizes (type 1) or 64-bit sizes (type 3).
Bytes FileHeader(const Bytes& name, u64 packed, u64 size, u32 attributes, u32 flags, u32 crc, u32 type = 1,
                 u8 compression = 0) {
    Bytes body(1, char(type));
    body += "  ";
    PutLe16(&body, 1, flags | 0x0001 | (type == 3 ? 0x0004 : 0));
    Bytes sizes(type == 3 ? 16 : 8, '\0');
    if (type == 3) {
        PutLe32(&sizes, 0, u32(packed)), PutLe32(&sizes, 4, u32(packed >> 32));
        PutLe32(&sizes, 8, u32(size)), PutLe32(&sizes, 12, u32(size >> 32));
    } else {
        PutLe32(&sizes, 0, u32(packed)), PutLe32(&sizes, 4, u32(size));
    }
    Bytes rest(20, '\0');
    PutLe32(&rest, 4, attributes);
    PutLe32(&rest, 8, crc);
    rest[12] = char(compression);
    PutLe16(&rest, 18, u32(name.size()));
    return Header(body + sizes + rest + name);
}

Bytes Stored(const Bytes& name, const Bytes& data, u32 type = 1) {
    return FileHeader(name, data.size(), data.size(), 0x20, 0, CrcRegister(data), type) + data;
}

struct AceListing {
    MemArchive data;
    CUnpackAce reader{&data.stream};
    u64 count = 0;
    i32 rc;
    explicit AceListing(const Bytes& content, u64 start = 0) : data(content) {
        reader.SetStartOffset(start);
        rc = reader.Open(&count);
    }
    i32 Extract(u64 i, Bytes* out, u32* crc) {
        MemArchive sink;
        u32 kind = 9;
        i32 result = reader.Extract(i, &sink.stream, crc, &kind);
        EXPECT_EQ(kind, 9u);
        *out = sink.Content();
        return result;
    }
};

TEST(AceReader, ListingEdgeCases) {
    Bytes one = "first item", two = "second";
    Bytes archive = MainHeader() + Stored("a.txt", one) + Stored("dir\\b.txt", two, 3);
    // Behind a stub: found when the signature starts within 2048 bytes.
    for (size_t stub : {size_t(0), size_t(1500), size_t(2100)}) {
        AceListing l(Bytes(stub, 'z') + archive);
        if (stub < 2048) {
            ASSERT_EQ(l.rc, 0) << stub;
            ASSERT_EQ(l.count, 2u) << stub;
            EXPECT_EQ(Narrow(l.reader.GetItem(1)->name), "dir/b.txt");
            Bytes out;
            u32 crc = 0;
            EXPECT_EQ(l.Extract(0, &out, &crc), 0);
            EXPECT_EQ(out, one);
            EXPECT_EQ(crc, CrcRegister(one));
        } else {
            EXPECT_EQ(l.rc, -2) << stub;
            EXPECT_EQ(l.count, 0u) << stub;
        }
    }
    // Type 1 and type 3 headers of the same data give the same item.
    AceListing both(MainHeader() + Stored("x", one, 1) + Stored("x", one, 3));
    ASSERT_EQ(both.count, 2u);
    for (u64 i = 0; i < 2; i++) {
        const ZIPLIBITEM* item = both.reader.GetItem(i);
        EXPECT_EQ(item->GetSize(), one.size());
        EXPECT_EQ(item->GetPackedSize(), one.size());
        EXPECT_EQ(item->crc, CrcRegister(one));
        EXPECT_EQ(item->attributes, 0x20u);
    }
    // A header too long to read, or one with a wrong byte, ends the listing.
    Bytes huge = Stored("big", one);
    PutLe16(&huge, 2, 40000);
    Bytes wrong = Stored("bad", two);
    wrong[10] ^= 1;
    AceListing cut1(MainHeader() + Stored("a", one) + huge + Stored("c", one));
    AceListing cut2(MainHeader() + Stored("a", one) + wrong + Stored("c", one));
    EXPECT_EQ(cut1.count, 1u);
    EXPECT_EQ(cut2.count, 1u);
    // From a start offset the end offset is where the last item's data ends.
    Bytes prefix(3000, 'p');
    AceListing fromOffset(prefix + archive, prefix.size());
    ASSERT_EQ(fromOffset.count, 2u);
    EXPECT_EQ(fromOffset.reader.GetEndOffset(), prefix.size() + archive.size());
}

TEST(AceReader, ExtractionResults) {
    Bytes data = "0123456789abcdef";
    Bytes archive = MainHeader() + FileHeader("d", 0, 0, 0x10, 0, 0) + Stored("f", data) +
                    FileHeader("odd", 3, 3, 0x20, 0, 0, 1, 7) + "xyz";
    AceListing l(archive);
    ASSERT_EQ(l.count, 3u);
    EXPECT_EQ(l.reader.GetItem(0)->attributes, 0x10u);
    Bytes out;
    u32 crc = 0;
    // A directory writes nothing and gives the empty register.
    EXPECT_EQ(l.Extract(0, &out, &crc), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(crc, 0xFFFFFFFFu);
    // An unknown compression type writes nothing.
    EXPECT_EQ(l.Extract(2, &out, &crc), 0);
    EXPECT_EQ(out, "");
    // The output limit stops an item that would write more; a bad index.
    l.reader.m_userValue = 10;
    EXPECT_EQ(l.Extract(1, &out, &crc), -18);
    l.reader.m_userValue = ~0ull;
    EXPECT_EQ(l.Extract(1, &out, &crc), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(l.Extract(3, &out, &crc), -2);
}

// Blowfish-CBC encryption as the format uses it (blocks of two
// little-endian words), made with OpenSSL from the key the reader derives.
Bytes Encrypt(const Bytes& plain, const char* password) {
    u32 words[5];
    AceCipher::HashPassword(password, words);
    unsigned char key[20];
    for (int i = 0; i < 20; i++) key[i] = u8(words[i / 4] >> (24 - 8 * (i % 4)));
    BF_KEY schedule;
    BF_set_key(&schedule, 20, key);
    Bytes out = plain;
    u32 chain[2] = {0, 0};
    for (size_t at = 0; at < out.size(); at += 8) {
        auto le = [&](size_t p) {
            return u32(u8(out[p])) | u32(u8(out[p + 1])) << 8 | u32(u8(out[p + 2])) << 16 | u32(u8(out[p + 3])) << 24;
        };
        BF_LONG block[2] = {le(at) ^ chain[0], le(at + 4) ^ chain[1]};
        BF_encrypt(block, &schedule);
        chain[0] = u32(block[0]), chain[1] = u32(block[1]);
        PutLe32(&out, at, chain[0]);
        PutLe32(&out, at + 4, chain[1]);
    }
    return out;
}

TEST(AceReader, EncryptedItems) {
    Bytes plain = "a secret text of 29 bytes....";  // padded to 32 when encrypted
    Bytes padded = plain + Bytes(3, '\0');
    Bytes cipher = Encrypt(padded, "secret");
    ASSERT_NE(cipher, padded);
    Bytes archive = MainHeader() + FileHeader("s", cipher.size(), plain.size(), 0x20, 0x4000, CrcRegister(plain)) +
                    cipher + FileHeader("s2", cipher.size(), plain.size(), 0x20, 0x4000, CrcRegister(plain)) + cipher;
    {
        AceListing l(archive);
        l.reader.SetPassword("secret");
        ASSERT_EQ(l.count, 2u);
        Bytes out;
        u32 crc = 0;
        // Each item starts its chaining afresh.
        for (u64 i = 0; i < 2; i++) {
            EXPECT_EQ(l.Extract(i, &out, &crc), 0);
            EXPECT_EQ(out, plain);
            EXPECT_EQ(crc, CrcRegister(plain));
        }
    }
    {
        // No password: refused with a code, nothing written.
        AceListing l(archive);
        Bytes out;
        u32 crc = 0;
        EXPECT_EQ(l.Extract(0, &out, &crc), -24);
        EXPECT_EQ(out, "");
    }
    {
        // A wrong password decrypts to other bytes: the handle's CRC check fails.
        OpenedArchive a(archive, "wrong");
        ASSERT_EQ(a.rc, 0);
        MemArchive out;
        EXPECT_EQ(a.handle.ExtractItem(&out.stream, "wrong", true), -25);
    }
}

// A later item with a larger dictionary than the window grows it; an item
// that continues a solid run cannot move into a new window and is refused.
TEST(AceReader, LargerDictionaryGrowsTheWindow) {
    Bytes fixture = ReadFile(Dir("ace") + "/unarc_license2.ace");
    u32 mainSize = u32(u8(fixture[2])) | u32(u8(fixture[3])) << 8;
    Bytes item = fixture.substr(4 + mainSize);  // its one file header (solid flag set) and data
    u32 headerSize = u32(u8(item[2])) | u32(u8(item[3])) << 8;
    Bytes body = item.substr(4, headerSize), data = item.substr(4 + headerSize);
    std::string want = Read("ace")[1].expected;
    for (bool solid : {false, true}) {
        Bytes b = body;
        PutLe16(&b, 1, (u32(u8(b[1])) | u32(u8(b[2])) << 8) & (solid ? 0xFFFF : 0x7FFF));
        Bytes archive = MainHeader() + Stored("small", "tiny") + Header(b) + data;
        AceListing l(archive);
        ASSERT_EQ(l.count, 2u);
        Bytes out;
        u32 crc = 0;
        ASSERT_EQ(l.Extract(0, &out, &crc), 0);
        i32 rc = l.Extract(1, &out, &crc);
        if (solid) {
            EXPECT_EQ(rc, -2);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(Sha256Hex(out), want);
        }
    }
}

}  // namespace
