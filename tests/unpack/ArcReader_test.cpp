// ARC archives and squeezed files: the public archives of fixtures/arc
// against their MANIFEST, archives made with arc (Debian) and checked
// against nomarch, and hand-built entries for the edge cases.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "UnpackTestSupport.h"
#include "codecs/digest/CMsgDigest.h"
#include "support/CommandOutput.h"
#include "support/SampleFiles.h"
#include "support/SourceDir.h"
#include "unpack/arc/CUnpackArc.h"
#include "unpack/arc/CUnpackQ.h"

namespace {

using namespace unpacktest;

// The digest is compared with manifest text, so it has to come out in the same hex form. The
// returned string is built before hex goes out of scope.
std::string Sha256(const Bytes& data) {
    CMsgDigest d;
    d.Init(CMsgDigest::kSha256);
    d.Update(data.data(), data.size());
    d.Final();
    char hex[CMsgDigest::kMaxHexSize];
    return d.ToHex(hex);
}

// Bitwise CRC-16 with the reflected polynomial 0xA001, low bit first, starting from 0, so empty
// data gives 0 and the single byte 0x01 gives 0xC0C1. The cast to u8 matters where char is signed:
// a byte such as 0x90 would otherwise be sign-extended and disturb the high half of crc.
u16 Crc16(const Bytes& data) {
    u16 crc = 0;
    for (char ch : data) {
        crc ^= u8(ch);
        for (int i = 0; i < 8; i++) crc = (crc & 1) ? u16((crc >> 1) ^ 0xA001) : u16(crc >> 1);
    }
    return crc;
}

// Appends the low bytes of value, lowest first: 0x0186 with bytes = 2 adds 86 01. bytes must not
// exceed 4, because a 32-bit value cannot be shifted by 32 or more.
void Le(Bytes* out, u32 value, int bytes) {
    for (int i = 0; i < bytes; i++) *out += char(value >> (8 * i));
}

// One ARC entry: header and packed data. name is cut or padded to 13 bytes.
Bytes Entry(u8 method, const std::string& name, const Bytes& packed, const Bytes& original) {
    Bytes e = {0x1A, char(method)};
    Bytes field = name.substr(0, 13);
    field.resize(13, '\0');
    e += field;
    Le(&e, u32(packed.size()), 4);
    Le(&e, 0, 4);  // date, time
    Le(&e, Crc16(original), 2);
    // Without this field a method 1 header is 25 bytes long; the other methods have 29.
    if (method != 1) Le(&e, u32(original.size()), 4);
    return e + packed;
}

// The entry marker followed by method 0, which ends the listing where another header could stand.
const Bytes kEnd = {0x1A, 0x00};

struct Extracted {
    i32 rc;
    Bytes data;
};

// Calls the reader directly and drops the CRC it reports, so rc is the reader's own result and not
// that of the checksum comparison made through the handle.
Extracted ExtractRaw(CUnpackArc* reader, u64 index) {
    MemArchive out;
    u32 crc = 0, kind = 0;
    i32 rc = reader->Extract(index, &out.stream, &crc, &kind);
    return {rc, out.Content()};
}

TEST(Arc, PublicArchivesGiveTheirManifestResults) {
    std::string dir = VxSourcePath("tests/unpack/fixtures/arc");
    std::ifstream manifest(dir + "/MANIFEST.tsv");
    ASSERT_TRUE(manifest.good()) << dir;
    std::string line;
    std::getline(manifest, line);
    int rows = 0;
    while (std::getline(manifest, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        // getline yields no cell for an empty column at the very end of a line, so a row whose
        // fourth and last column is empty fails the size check below.
        for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
        ASSERT_GE(f.size(), 4u) << line;
        rows++;
        const std::string &file = f[0], &entry = f[1], &expected = f[2];
        OpenedArchive a(ReadFile(dir + "/" + file));
        ASSERT_EQ(a.rc, 0) << file;
        EXPECT_EQ(a.handle.GetType(), u32(kArchiveArc)) << file;
        // Widens byte by byte, which is right only for ASCII entry names.
        std::wstring wide(entry.begin(), entry.end());
        i64 index = a.handle.FindItem(wide.c_str());
        ASSERT_GE(index, 0) << file << ": " << entry;
        a.handle.SetCurrentItem(u64(index));
        MemArchive out;
        i32 rc = a.handle.ExtractItem(&out.stream, nullptr, true);
        // Such an archive must still open and list the entry; only the extraction fails. The size
        // column is not looked at for these rows.
        if (expected == "error") {
            EXPECT_EQ(rc, kUnpackBadCrc) << file << ": " << entry;
        } else {
            ASSERT_EQ(rc, 0) << file << ": " << entry;
            EXPECT_EQ(std::to_string(out.Content().size()), f[3]) << file << ": " << entry;
            EXPECT_EQ(Sha256(out.Content()), expected) << file << ": " << entry;
        }
    }
    // Guards against a manifest that has lost its rows, which would otherwise pass with nothing
    // tested. Adding a fixture means changing this number.
    EXPECT_EQ(rows, 5);
}

TEST(Arc, ListingEnds) {
    Bytes a = Entry(2, "ONE.TXT", "first", "first");
    Bytes b = Entry(1, "TWO.TXT", "second!", "second!");
    // items and rc are independent: a damaged header makes Open fail, yet the entry before it
    // stays listed, while data cut short by two bytes drops its entry and Open still returns 0.
    struct Case {
        const char* name;
        Bytes archive;
        u64 items;
        i32 rc;
    } cases[] = {
        {"end marker", a + b + kEnd, 2, 0},
        // No end marker, the data ends exactly at the end of the stream.
        {"no end marker", a + b, 2, 0},
        // The last entry's data runs past the end: not listed.
        {"data past the end", a + b.substr(0, b.size() - 2), 1, 0},
        {"short header", a + Bytes("\x1A\x02" "AB", 4), 1, kUnpackBadDirectory},
        {"empty", Bytes(), 0, kUnpackBadDirectory},
    };
    for (const Case& c : cases) {
        MemArchive in(c.archive);
        CUnpackArc arc(&in.stream);
        u64 count = 99;
        EXPECT_EQ(arc.Open(&count), c.rc) << c.name;
        EXPECT_EQ(arc.GetItemCount(), c.items) << c.name;
    }
    // Method 1 has no unpacked-size field: the size is the packed size.
    MemArchive in(a + b + kEnd);
    CUnpackArc arc(&in.stream);
    u64 count = 0;
    ASSERT_EQ(arc.Open(&count), 0);
    ZIPLIBITEM* second = arc.GetItem(1);
    EXPECT_EQ(second->GetSize(), 7u);
    EXPECT_EQ(second->GetPackedSize(), 7u);
    // Shows that the data is taken from right behind the 25-byte header; reading it as a 29-byte
    // one would skip "seco".
    EXPECT_EQ(ExtractRaw(&arc, 1).data, "second!");
}

TEST(Arc, NameStaysInsideItsField) {
    MemArchive in(Entry(2, "ABCDEFGHIJKLMNOP", "x", "x") + kEnd);  // 13 bytes, no zero
    CUnpackArc arc(&in.stream);
    u64 count = 0;
    ASSERT_EQ(arc.Open(&count), 0);
    // The byte behind the name field is the low byte of the packed size, here 1, so a reader that
    // ran on to the next zero would add a fourteenth character.
    EXPECT_EQ(Narrow(arc.GetItem(0)->name), "ABCDEFGHIJKLM");
}

TEST(Arc, DecodingKinds) {
    // Squeezed tree: node 0 = (leaf 'a', node 1), node 1 = (leaf 'b', end).
    // "abba" and the end code, lowest bit first: 0 10 10 0 11 = 0xCA.
    Bytes tree;
    // The node count comes first, then two 16-bit children for each node, the one for bit 0
    // leading. A child that is not negative is a node index; a leaf is -(value + 1), so 'a' (97)
    // is stored as -98 = 0xFF9E and the end code 256 as -257 = 0xFEFF.
    Le(&tree, 2, 2);
    Le(&tree, u32(-('a' + 1)) & 0xFFFF, 2), Le(&tree, 1, 2);
    Le(&tree, u32(-('b' + 1)) & 0xFFFF, 2), Le(&tree, u32(-257) & 0xFFFF, 2);
    Bytes badTree;
    Le(&badTree, 1, 2);
    Le(&badTree, 5, 2), Le(&badTree, 5, 2);  // children that were never read
    // In packed data 0x90 repeats the byte before it, and the count includes the copy already
    // written: A 90 05 gives five A's. A count of 0 stands for a literal 0x90.
    struct Case {
        const char* name;
        u8 method;
        // 0xAA read from the lowest bit is 0 10 10 10 1, so "abbb" is followed by half a code,
        // which is not an error. With 0xCA and a size of 3, output stops before the last 'a'. The
        // count bytes 01 01 mean 257 nodes, which is refused.
        Bytes packed, original;
        i32 rc;
    } cases[] = {
        {"packed runs", 3, Bytes("A\x90\x05" "B\x90\x00" "C", 7), "AAAAAB\x90" "C", 0},
        // A run that goes past the unpacked size stops there.
        {"packed run past the size", 3, Bytes("A\x90\x64", 3), Bytes(50, 'A'), 0},
        {"squeezed past the size", 4, tree + Bytes("\xCA", 1), "abb", 0},
        {"squeezed", 4, tree + Bytes("\xCA", 1), "abba", 0},
        {"squeezed, data ends inside a code", 4, tree + Bytes("\xAA", 1), "abbb", 0},
        {"squeezed, no nodes", 4, Bytes("\x00\x00\xFF", 3), "", 0},
        {"squeezed, too many nodes", 4, Bytes("\x01\x01", 2), "", -1},
        {"squeezed, unread child", 4, badTree + Bytes("\x00", 1), "", -1},
        {"crunched with 13 bits", 8, Bytes("\x0D\x41\x00", 3), "", kUnpackUnknownMethod},
        {"older crunched variant", 5, Bytes("xx"), "", -34},
        {"unknown method", 11, Bytes("xx"), "", -34},
    };
    for (const Case& c : cases) {
        MemArchive in(Entry(c.method, "F", c.packed, c.original) + kEnd);
        CUnpackArc arc(&in.stream);
        u64 count = 0;
        // Open accepts even unknown methods; the refusal comes at extraction.
        ASSERT_EQ(arc.Open(&count), 0) << c.name;
        Extracted x = ExtractRaw(&arc, 0);
        EXPECT_EQ(x.rc, c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(x.data, c.original) << c.name;
        }
    }
}

TEST(Arc, SqueezedFileThroughTheHandle) {
    Bytes file = Bytes("\x76\xFF", 2);
    // The header holds the 16-bit sum of the unpacked bytes: 97 + 98 + 98 + 97 = 390, stored as 86
    // 01.
    Le(&file, 'a' + 'b' + 'b' + 'a', 2);
    file += Bytes("ABBA.TXT\0", 9);
    Le(&file, 2, 2);
    Le(&file, u32(-('a' + 1)) & 0xFFFF, 2), Le(&file, 1, 2);
    Le(&file, u32(-('b' + 1)) & 0xFFFF, 2), Le(&file, u32(-257) & 0xFFFF, 2);
    file += '\xCA';
    OpenedArchive a(file);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.handle.GetType(), u32(kArchiveSqueezed));
    ASSERT_EQ(a.handle.GetItemCount(), 1u);
    EXPECT_EQ(Narrow(a.handle.GetItemName()), "ABBA.TXT");
    MemArchive out;
    EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), 0);
    EXPECT_EQ(out.Content(), "abba");
    // A wrong sum in the header is a checksum failure.
    file[2] = char(file[2] + 1);
    // The changed sum does not stop the file from opening, since it can only be compared once the
    // data has been unpacked.
    OpenedArchive bad(file);
    ASSERT_EQ(bad.rc, 0);
    MemArchive out2;
    EXPECT_EQ(bad.handle.ExtractItem(&out2.stream, nullptr, true), kUnpackBadCrc);
    // A name without its zero byte within 260 bytes.
    MemArchive in(Bytes("\x76\xFF\x00\x00", 4) + Bytes(300, 'n'));
    CUnpackQ q(&in.stream);
    u64 count = 0;
    EXPECT_EQ(q.Open(&count), kUnpackBadDirectory);
}

// Archives made by arc from inputs that make it choose every method,
// read here and compared with the inputs and with what nomarch extracts.
TEST(Arc, ArchivesMadeByArc) {
    if (Shell("command -v arc") != 0) GTEST_SKIP() << "arc not installed";
    vxtest::TempDir tmp;
    const std::string& d = tmp.path();
    std::mt19937 rng(3);
    Bytes skewed;  // letters of very different frequencies: squeezed
    // The remainder keeps the letters within a to z. About 40% are 'a', 24% 'b' and 14% 'c', which
    // favours codes of unequal length over runs.
    for (int i = 0; i < 3000; i++) skewed += char('a' + std::geometric_distribution<int>(0.4)(rng) % 26);
    std::vector<std::pair<std::string, Bytes>> files = {
        {"TEXT.TXT", TextBytes(40000, 1)},
        {"RANDOM.BIN", RandomBytes(3000, 2)},
        {"RUNS.BIN", Bytes(500, 'r') + Bytes(3, '\x90') + Bytes(700, '\0') + "tail"},
        {"SKEWED.TXT", skewed},
        {"PACKED.TXT", Bytes(39, 'a') + "bcdefgh"},
        {"TINY.TXT", "hi"},
        {"EMPTY.TXT", ""},
    };
    std::string names;
    // Each name gets a leading blank, so the list can be appended straight to the archive path in
    // the command.
    for (const auto& [name, data] : files) WriteFile(d + "/in/" + name, data), names += " " + name;
    std::string methods;
    for (const char* mode : {"a", "aq"}) {  // aq: squash instead of crunch
        std::string archive = d + "/t" + mode + ".arc";
        // Run from inside the input directory so that the entries carry bare names, as FindItem is
        // given below.
        ASSERT_EQ(Shell("cd " + d + "/in && arc " + mode + " " + archive + names), 0);
        std::string listing;
        RunCommandOutput("arc v " + archive, &listing);
        methods += listing;
        OpenedArchive a(ReadFile(archive));
        ASSERT_EQ(a.rc, 0) << mode;
        ASSERT_EQ(a.handle.GetItemCount(), files.size()) << mode;
        std::string x = d + "/x" + mode;
        // nomarch is optional: if it is missing or fails, only the cross-check is skipped. Each
        // mode unpacks into its own directory because both archives hold the same names.
        bool nomarch = Shell("command -v nomarch") == 0 && Shell("mkdir -p " + x + " && cd " + x + " && nomarch " + archive) == 0;
        for (const auto& [name, data] : files) {
            std::wstring wide(name.begin(), name.end());
            i64 index = a.handle.FindItem(wide.c_str());
            ASSERT_GE(index, 0) << mode << " " << name;
            a.handle.SetCurrentItem(u64(index));
            MemArchive out;
            EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), 0) << mode << " " << name;
            // Compared inside EXPECT_TRUE so that a mismatch does not print up to 40000 bytes of
            // content.
            EXPECT_TRUE(out.Content() == data) << mode << " " << name;
            if (nomarch) {
                std::string lower = name;
                for (char& c : lower) c = char(tolower(c));
                EXPECT_TRUE(ReadFile(x + "/" + lower) == data) << "nomarch " << mode << " " << name;
            }
        }
    }
    // The listings of both modes are searched together, as crunching and squashing come from
    // different modes. If the inputs stopped making arc choose one of these methods, this fails
    // instead of letting its decoder go untested.
    for (const char* method : {"Packed", "Squeezed", "Crunched", "Squashed", " -- "})
        EXPECT_NE(methods.find(method), std::string::npos) << method << " not used:\n" << methods;
}

}  // namespace
