// Unix compress and ZOO readers: .Z files made by ncompress at every code
// width, with and without block mode, compared with uncompress; the public
// ZOO archives of tests/unpack/fixtures/zoo/ against their MANIFEST; and
// small ZOO directories built here for the listing rules.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "UnpackTestSupport.h"
#include "codecs/digest/CMsgDigest.h"
#include "support/SourceDir.h"
#include "unpack/compress/CUnpackZ.h"
#include "unpack/zoo/CUnpackZoo.h"

namespace {

using namespace unpacktest;

std::string CompressZooSha256(const Bytes& data) {
    CMsgDigest d;
    d.Init(CMsgDigest::kSha256);
    d.Update(data.data(), data.size());
    d.Final();
    char hex[CMsgDigest::kMaxHexSize];
    return d.ToHex(hex);
}

TEST(UnixCompress, MatchesTheCompressedInputAtEveryWidth) {
    if (Shell("command -v compress") != 0) GTEST_SKIP() << "ncompress not installed";
    vxtest::TempDir tmp;
    // Text that fills the table (clear codes in block mode) and random bytes.
    Bytes text = TextBytes(400000, 21) + RandomBytes(30000, 22) + TextBytes(100000, 23);
    WriteFile(tmp.path() + "/data", text);
    struct Case {
        const char* name;
        const char* flags;
    } cases[] = {{"10 bits", "-b10"}, {"12 bits", "-b12"}, {"13 bits", "-b13"}, {"16 bits", "-b16"}};
    // (This ncompress writes -b9 and -C output that its own decoder and
    // gzip's refuse; non-block mode is covered by a hand-made stream below.)
    for (const Case& c : cases) {
        std::string z = tmp.path() + "/data.Z";
        ASSERT_EQ(Shell(std::string("compress -c ") + c.flags + " " + tmp.path() + "/data > " + z), 0) << c.name;
        OpenedArchive a(ReadFile(z));
        ASSERT_EQ(a.rc, 0) << c.name;
        EXPECT_EQ(a.handle.GetType(), u32(kArchiveCompress)) << c.name;
        EXPECT_EQ(Narrow(a.handle.GetItemName()), "unnamed") << c.name;
        MemArchive out;
        ASSERT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), 0) << c.name;
        EXPECT_TRUE(out.Content() == text) << c.name;
        // Where the tool's own decoder gets the data back, it agrees.
        if (Shell("compress -d -c " + z + " > " + tmp.path() + "/back") == 0) {
            EXPECT_TRUE(ReadFile(tmp.path() + "/back") == out.Content()) << c.name;
        }
        // The output limit holds.
        a.handle.SetUserValue(100000);
        MemArchive capped;
        EXPECT_EQ(a.handle.ExtractItem(&capped.stream, nullptr, true), kUnpackOverflow) << c.name;
        EXPECT_LE(capped.stream.GetSize(), 100000u) << c.name;
    }
}

// 9-bit LZW codes of data, lowest bit first, with the first free code 256
// (no block mode) and fewer than 256 new strings, so the width stays 9.
Bytes Lzw9(const Bytes& data) {
    std::map<Bytes, u32> table;
    for (u32 i = 0; i < 256; i++) table[Bytes(1, char(i))] = i;
    u32 next = 256;
    std::vector<u32> codes;
    Bytes w;
    for (char c : data) {
        if (table.count(w + c)) {
            w += c;
            continue;
        }
        codes.push_back(table[w]);
        table[w + c] = next++;
        w = Bytes(1, c);
    }
    codes.push_back(table[w]);
    EXPECT_LT(next, 512u);
    Bytes out("\x1F\x9D\x10", 3);  // maximum width 16, no block mode
    u32 bits = 0, held = 0;
    for (u32 code : codes) {
        held |= code << bits;
        bits += 9;
        while (bits >= 8) {
            out += char(held & 0xFF);
            held >>= 8;
            bits -= 8;
        }
    }
    if (bits != 0) out += char(held);
    return out;
}

TEST(UnixCompress, WithoutBlockModeCode256IsAString) {
    Bytes data = "abababababababab and again abababab";
    Bytes z = Lzw9(data);
    MemArchive in(z);
    CUnpackZ plain(&in.stream);
    u64 count = 0;
    ASSERT_EQ(plain.Open(&count), 0);
    MemArchive out;
    u32 crc = 0, kind = 0;
    ASSERT_EQ(plain.Extract(0, &out.stream, &crc, &kind), 0);
    EXPECT_EQ(out.Content(), data);
    // The same codes in block mode: 256 clears the table instead.
    z[2] = char(z[2] | 0x80);
    MemArchive blockIn(z);
    CUnpackZ block(&blockIn.stream);
    ASSERT_EQ(block.Open(&count), 0);
    MemArchive other;
    block.Extract(0, &other.stream, &crc, &kind);
    EXPECT_NE(other.Content(), data);
}

TEST(UnixCompress, DamagedAndForeignData) {
    // No magic: one item, its extraction fails.
    MemArchive plain(Bytes("plain text, not compressed"));
    CUnpackZ reader(&plain.stream);
    u64 count = 0;
    ASSERT_EQ(reader.Open(&count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Narrow(reader.GetItem(0)->name), "unnamed");
    MemArchive out;
    u32 crc = 0, kind = 0;
    EXPECT_EQ(reader.Extract(0, &out.stream, &crc, &kind), kUnpackUnknownType);
    EXPECT_EQ(reader.Extract(1, &out.stream, &crc, &kind), -7);
    struct Case {
        const char* name;
        Bytes data;
        i32 rc;
    } cases[] = {
        {"width above 16", Bytes("\x1F\x9D\x91\x41\x00", 5), kUnpackUnknownType},
        // 'A', then code 300 while the next free code is 257.
        {"code beyond the table", Bytes("\x1F\x9D\x90\x41\x58\x02\x00", 7), kUnpackBadCrc},
        {"two bytes", Bytes("\x1F\x9D", 2), 0},
    };
    // What decoded before the bad code comes out, as uncompress writes it:
    // a file followed by other bytes is read up to them.
    {
        MemArchive in(Bytes("\x1F\x9D\x90\x41\x58\x02\x00", 7));
        CUnpackZ z(&in.stream);
        u64 n = 0;
        ASSERT_EQ(z.Open(&n), 0);
        MemArchive o;
        EXPECT_EQ(z.Extract(0, &o.stream, &crc, &kind), kUnpackBadCrc);
        EXPECT_EQ(o.Content(), Bytes("A"));
    }
    for (const Case& c : cases) {
        MemArchive in(c.data);
        CUnpackZ z(&in.stream);
        u64 n = 0;
        i32 open = z.Open(&n);
        if (c.data.size() < 3) {
            EXPECT_EQ(open, kUnpackBadDirectory) << c.name;
            continue;
        }
        ASSERT_EQ(open, 0) << c.name;
        MemArchive o;
        EXPECT_EQ(z.Extract(0, &o.stream, &crc, &kind), c.rc) << c.name;
    }
}

// The public ZOO archives: every MANIFEST row.
TEST(Zoo, PublicArchivesGiveTheirManifestResults) {
    std::string dir = VxSourcePath("tests/unpack/fixtures/zoo");
    std::ifstream manifest(dir + "/MANIFEST.tsv");
    ASSERT_TRUE(manifest.good()) << dir;
    std::string line;
    std::getline(manifest, line);
    int rows = 0;
    while (std::getline(manifest, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
        ASSERT_GE(f.size(), 4u) << line;
        rows++;
        const std::string &file = f[0], &entry = f[1], &expected = f[2];
        OpenedArchive a(ReadFile(dir + "/" + file));
        ASSERT_EQ(a.rc, 0) << file;
        EXPECT_EQ(a.handle.GetType(), u32(kArchiveZoo)) << file;
        // Names come out in the form that cannot leave a directory.
        std::wstring wide(entry.begin(), entry.end());
        MakeSafeItemName(wide.data());
        i64 index = a.handle.FindItem(wide.c_str());
        ASSERT_GE(index, 0) << file << ": " << entry;
        a.handle.SetCurrentItem(u64(index));
        MemArchive out;
        i32 rc = a.handle.ExtractItem(&out.stream, nullptr, true);
        if (expected == "error") {
            EXPECT_NE(rc, 0) << file << ": " << entry;
        } else {
            ASSERT_EQ(rc, 0) << file << ": " << entry;
            EXPECT_EQ(std::to_string(out.Content().size()), f[3]) << file << ": " << entry;
            EXPECT_EQ(CompressZooSha256(out.Content()), expected) << file << ": " << entry;
        }
    }
    EXPECT_EQ(rows, 2);
}

u16 Crc16Arc(const Bytes& data) {
    u16 crc = 0;
    for (char ch : data) {
        crc ^= u8(ch);
        for (int i = 0; i < 8; i++) crc = (crc & 1) ? u16((crc >> 1) ^ 0xA001) : u16(crc >> 1);
    }
    return crc;
}


struct ZooMember {
    std::string shortName;
    Bytes data;
    bool deleted;
    std::string longName, dirName;  // type 2 entries when either is set
    u8 method = 0;                  // with packed: the data as stored
    Bytes packed = {};
};

// A ZOO archive of stored members; nextOf(i) may redirect entry i's link.
Bytes BuildZoo(const std::vector<ZooMember>& members, i64 backLinkFrom = -1) {
    Bytes z = "ZOO 2.10 Archive.\x1A";
    z.resize(34, '\0');
    PutLe32(&z, 20, 0xFDC4A7DC);
    PutLe32(&z, 24, 34);
    std::vector<size_t> entryAt;
    for (size_t i = 0; i <= members.size(); i++) {
        size_t at = z.size();
        entryAt.push_back(at);
        Bytes e(51, '\0');
        PutLe32(&e, 0, 0xFDC4A7DC);
        if (i == members.size()) {  // the closing entry: next position 0
            z += e;
            break;
        }
        const ZooMember& m = members[i];
        bool type2 = !m.longName.empty() || !m.dirName.empty();
        Bytes var;
        if (type2) {
            var = Bytes(7, '\0');
            var[5] = char(m.longName.empty() ? 0 : m.longName.size() + 1);
            var[6] = char(m.dirName.empty() ? 0 : m.dirName.size() + 1);
            if (!m.longName.empty()) var += m.longName + Bytes(1, '\0');
            if (!m.dirName.empty()) var += m.dirName + Bytes(1, '\0');
            PutLe16(&var, 0, u32(var.size() - 7));
        }
        e[4] = char(type2 ? 2 : 1);
        e[5] = char(m.method);
        const Bytes& stored = m.method == 0 ? m.data : m.packed;
        size_t dataAt = at + 51 + var.size();
        PutLe32(&e, 6, u32(dataAt + stored.size()));
        PutLe32(&e, 10, u32(dataAt));
        PutLe16(&e, 18, Crc16Arc(m.data));
        PutLe32(&e, 20, u32(m.data.size()));
        PutLe32(&e, 24, u32(stored.size()));
        e[30] = char(m.deleted ? 1 : 0);
        memcpy(&e[38], m.shortName.data(), std::min<size_t>(m.shortName.size(), 12));
        z += e + var + stored;
    }
    if (backLinkFrom >= 0) PutLe32(&z, entryAt[size_t(backLinkFrom)] + 6, u32(entryAt[0]));
    return z;
}

TEST(Zoo, ListingRules) {
    std::vector<ZooMember> members = {
        {"first.txt", "first member\n", false, "", ""},
        {"gone.txt", "deleted", true, "", ""},
        {"A~1.TXT", "in docs\n", false, "a.txt", "/docs"},
        {"third.bin", RandomBytes(5000, 1), false, "", ""},
    };
    MemArchive in(BuildZoo(members));
    CUnpackZoo zoo(&in.stream);
    u64 count = 0;
    ASSERT_EQ(zoo.Open(&count), 0);
    ASSERT_EQ(count, 3u) << "the deleted entry is not listed";
    EXPECT_EQ(Narrow(zoo.GetItem(0)->name), "first.txt");
    EXPECT_EQ(Narrow(zoo.GetItem(1)->name), "docs/a.txt");
    EXPECT_EQ(Narrow(zoo.GetItem(2)->name), "third.bin");
    OpenedArchive a(BuildZoo(members));
    ASSERT_EQ(a.rc, 0);
    std::map<std::string, Bytes> files;
    ASSERT_EQ(ExtractAll(&a.handle, &files), 0);
    EXPECT_TRUE(files["docs/a.txt"] == "in docs\n");
    EXPECT_TRUE(files["third.bin"] == members[3].data);

    // A link back to an earlier entry ends the listing after what came before.
    MemArchive loop(BuildZoo(members, 2));
    CUnpackZoo looped(&loop.stream);
    EXPECT_EQ(looped.Open(&count), kUnpackBadDirectory);
    EXPECT_EQ(count, 2u);

}

// An empty file packed with LZW is a clear code and the end code (9 bits
// each, lowest bit first): a valid empty member.
TEST(Zoo, EmptyLzwMemberIsEmptyFile) {
    u32 bits = 256u | (257u << 9);
    Bytes packed = {char(bits), char(bits >> 8), char(bits >> 16)};
    std::vector<ZooMember> members = {{"empty.txt", "", false, "", "", 1, packed},
                                      {"after.txt", "next\n", false, "", ""}};
    OpenedArchive a(BuildZoo(members));
    ASSERT_EQ(a.rc, 0);
    std::map<std::string, Bytes> files;
    ASSERT_EQ(ExtractAll(&a.handle, &files), 0);
    EXPECT_TRUE(files.count("empty.txt") == 1 && files["empty.txt"].empty());
    EXPECT_TRUE(files["after.txt"] == "next\n");
}

TEST(Zoo, MethodsAndDamage) {
    std::string dir = VxSourcePath("tests/unpack/fixtures/zoo");
    for (const char* file : {"unarc_default.zoo", "unarc_high_per.zoo"}) {
        Bytes archive = ReadFile(dir + "/" + file);
        // A flipped byte in the packed data fails the CRC-16 (or the decoder).
        OpenedArchive good(archive);
        ASSERT_EQ(good.rc, 0) << file;
        u64 dataAt = good.handle.GetUnpacker()->GetItem(0)->GetDataOffset();
        Bytes damaged = archive;
        damaged[dataAt + 200] = char(damaged[dataAt + 200] ^ 0x21);
        OpenedArchive bad(damaged);
        ASSERT_EQ(bad.rc, 0) << file;
        MemArchive out;
        EXPECT_NE(bad.handle.ExtractItem(&out.stream, nullptr, true), 0) << file;
        // An unknown method.
        Bytes method = archive;
        method[0x2a + 5] = 7;
        OpenedArchive m(method);
        ASSERT_EQ(m.rc, 0) << file;
        MemArchive o2;
        EXPECT_EQ(m.handle.ExtractItem(&o2.stream, nullptr, true), -34) << file;
        // Packed data that ends early (the packed size cut by 40 bytes): the
        // decoder stops as damaged instead of reading on.
        Bytes cut = archive;
        u32 packed = u32(u8(cut[0x2a + 24])) | u32(u8(cut[0x2a + 25])) << 8 | u32(u8(cut[0x2a + 26])) << 16;
        PutLe32(&cut, 0x2a + 24, packed - 40);
        OpenedArchive c(cut);
        ASSERT_EQ(c.rc, 0) << file;
        MemArchive o3;
        EXPECT_EQ(c.handle.ExtractItem(&o3.stream, nullptr, true), kUnpackDecodeError) << file;
        // The output limit.
        good.handle.SetUserValue(1000);
        MemArchive capped;
        EXPECT_EQ(good.handle.ExtractItem(&capped.stream, nullptr, true), kUnpackOverflow) << file;
        EXPECT_LE(capped.stream.GetSize(), 1000u) << file;
    }
}

}  // namespace
