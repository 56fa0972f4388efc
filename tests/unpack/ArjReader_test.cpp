// The ARJ reader: the public fixtures of fixtures/arj (unarc-rs and
// SharpCompress; origins in SOURCES.tsv, licences in LICENSES/), archives
// made at test time by arj with every method and in text mode, compared
// with what `arj e` extracts, and hand-made headers for the listing's
// edge cases.
#include <gtest/gtest.h>

#include <map>

#include "FixtureManifest.h"
#include "streams/stream/CMyStreamBuf.h"
#include "unpack/arj/CUnpackArj.h"

namespace {

using namespace unpacktest;
using namespace fixturemanifest;

bool HaveArj() { return Shell("command -v arj") == 0; }

// Rows this build answers differently on purpose: garbled entries are
// decoded as they are stored, so the password is not applied and the
// garbled Huffman data fails (-33).
const std::map<std::pair<std::string, std::string>, std::string> kDeviations = {
    {{"unarc_license_crypted.arj", "LICENSE"}, "rc -33"},
};

TEST(ArjFixtures, EveryManifestRow) {
    std::vector<Row> rows = Read("arj");
    ASSERT_EQ(rows.size(), 7u);
    for (const Row& r : rows) {
        OpenedArchive a(ReadFile(Dir("arj") + "/" + r.file), r.password.empty() ? nullptr : r.password.c_str());
        std::string got = "absent";
        for (u64 i = 0; a.rc == 0 && i < a.handle.GetItemCount(); i++) {
            a.handle.SetCurrentItem(i);
            if (Utf8(a.handle.GetItemName()) != r.entry) continue;
            MemArchive out;
            i32 rc = a.handle.ExtractItem(&out.stream, r.password.empty() ? nullptr : r.password.c_str(), true);
            got = rc != 0 ? "rc " + std::to_string(rc) : Sha256Hex(out.Content());
        }
        std::string where = r.file + ": got " + got;
        auto deviation = kDeviations.find({r.file, r.entry});
        if (deviation != kDeviations.end()) {
            EXPECT_EQ(got, deviation->second) << where;
        } else if (r.expected == "error") {
            EXPECT_EQ(got.rfind("rc ", 0), 0u) << where;
        } else {
            EXPECT_EQ(got, r.expected) << where;
        }
    }
}

// arj itself packs text, random and zero bytes with each method (and once
// in text mode); every file must come out as `arj e` gives it.
TEST(ArjReader, ArchivesOfArjMatchArjExtract) {
    if (!HaveArj()) GTEST_SKIP() << "arj is not installed";
    std::string dir = testing::TempDir() + "arj_methods";
    fs::remove_all(dir);
    fs::create_directories(dir + "/in");
    WriteFile(dir + "/in/text.txt", TextBytes(120000, 3));
    WriteFile(dir + "/in/rand.bin", RandomBytes(70000, 4));
    WriteFile(dir + "/in/zeros.bin", Bytes(100000, '\0'));
    WriteFile(dir + "/in/small.txt", "a\nb\n");
    struct Case {
        const char* name;
        const char* options;
    };
    const Case cases[] = {{"m0", "-m0"}, {"m1", "-m1"}, {"m2", "-m2"}, {"m3", "-m3"}, {"m4", "-m4"}, {"t1", "-m1 -t1"}};
    for (const Case& c : cases) {
        std::string archive = dir + "/" + c.name + ".arj", out = dir + "/out_" + c.name;
        ASSERT_EQ(Shell("cd " + dir + "/in && arj a " + c.options + " " + archive + " text.txt rand.bin zeros.bin small.txt"), 0)
            << c.name;
        fs::create_directories(out);
        ASSERT_EQ(Shell("cd " + out + " && arj e " + archive), 0) << c.name;
        std::map<std::string, Bytes> want = TreeFiles(out), got;
        ASSERT_EQ(want.size(), 4u) << c.name;
        OpenedArchive a(ReadFile(archive));
        ASSERT_EQ(a.rc, 0) << c.name;
        EXPECT_EQ(a.handle.GetType(), u32(kArchiveArj)) << c.name;
        ASSERT_EQ(ExtractAll(&a.handle, &got), 0) << c.name;
        EXPECT_TRUE(got == want) << c.name;
    }
}

// ARJ headers built by hand: the main header, then entries, then the end.
struct ArjBuilder {
    Bytes data;
    void Header(u8 fileType, u8 method, const Bytes& name, const Bytes& packed, u32 size, u32 crc) {
        Bytes basic(30, '\0');
        basic[0] = 30;         // first header size
        basic[4] = 0;          // flags
        basic[5] = char(method);
        basic[6] = char(fileType);
        PutLe32(&basic, 12, u32(packed.size()));
        PutLe32(&basic, 16, size);
        PutLe32(&basic, 20, crc);
        basic += name + '\0' + '\0';  // name, empty comment
        Bytes h = "\x60\xEA";
        h += "  ";
        PutLe16(&h, 2, u32(basic.size()));
        data += h + basic + Bytes(4, '\0') + Bytes(2, '\0') + packed;
    }
    void Main() { Header(2, 0, "main.arj", "", 0, 0); }
    void End() { data += Bytes("\x60\xEA\x00\x00", 4); }
};

u32 Crc32(const Bytes& b) {
    u32 c = 0xFFFFFFFF;
    for (unsigned char ch : b) {
        c ^= ch;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320 : c >> 1;
    }
    return ~c;
}

TEST(ArjReader, ListingEdgeCases) {
    // A directory lists with attributes 0x10 and data offset 0 and extracts
    // to nothing; a stored text entry keeps its bytes (CRC over them).
    Bytes text("\x61\x0A\xE1", 3);
    ArjBuilder b;
    b.Main();
    b.Header(3, 0, "dir", "", 0, 0);
    b.Header(1, 0, "t.txt", text, 3, Crc32(text));
    b.End();
    {
        MemArchive m(b.data);
        CUnpackArj reader(&m.stream);
        u64 count = 0;
        ASSERT_EQ(reader.Open(&count), 0);
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(reader.GetItem(0)->attributes, 0x10u);
        EXPECT_EQ(reader.GetItem(0)->GetDataOffset(), 0u);
        EXPECT_EQ(reader.GetItem(1)->attributes, 0x20u);
        EXPECT_EQ(reader.GetItem(1)->internalAttributes, 1u);
        MemArchive out, dirOut;
        u32 crc = 0, kind = 7;
        EXPECT_EQ(reader.Extract(0, &dirOut.stream, &crc, &kind), 0);
        EXPECT_EQ(dirOut.Content(), "");
        EXPECT_EQ(reader.Extract(1, &out.stream, &crc, &kind), 0);
        EXPECT_EQ(out.Content(), text);
        EXPECT_EQ(crc, Crc32(text));
        EXPECT_EQ(kind, 7u);
    }
    // Without the end header the entries read stay, but the listing fails.
    {
        Bytes cut = b.data.substr(0, b.data.size() - 4);
        MemArchive m(cut);
        CUnpackArj reader(&m.stream);
        u64 count = 99;
        EXPECT_EQ(reader.Open(&count), -2);
        EXPECT_EQ(count, 99u);
        EXPECT_EQ(reader.GetItemCount(), 2u);
    }
    // Behind an MZ stub the archive must start at 21476.
    {
        Bytes stub = "MZ" + Bytes(21474, '\0');
        MemArchive atOffset(stub + b.data), elsewhere(stub + Bytes(16, 'x') + b.data);
        CUnpackArj r1(&atOffset.stream), r2(&elsewhere.stream);
        u64 count = 0;
        EXPECT_EQ(r1.Open(&count), 0);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(r2.Open(&count), -2);
        EXPECT_EQ(r2.GetItemCount(), 0u);
    }
    // Neither header id nor MZ; an entry whose data would end past the
    // stream is not listed.
    {
        MemArchive junk(Bytes("PK\x03\x04", 4) + Bytes(40, '\0'));
        CUnpackArj reader(&junk.stream);
        u64 count = 0;
        EXPECT_EQ(reader.Open(&count), -2);
        ArjBuilder big;
        big.Main();
        big.Header(0, 0, "big", Bytes(10, 'x'), 10, 0);
        Bytes truncated = big.data.substr(0, big.data.size() - 4);
        MemArchive m(truncated);
        CUnpackArj r(&m.stream);
        EXPECT_EQ(r.Open(&count), -2);
        EXPECT_EQ(r.GetItemCount(), 0u);
    }
}

TEST(ArjReader, DamagedDataFailsCleanly) {
    if (!HaveArj()) GTEST_SKIP() << "arj is not installed";
    std::string dir = testing::TempDir() + "arj_damage";
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir + "/f.txt", TextBytes(50000, 9));
    for (const char* method : {"-m0", "-m1", "-m4"}) {
        std::string archive = dir + "/d" + method + ".arj";
        ASSERT_EQ(Shell("cd " + dir + " && arj a " + method + " " + archive + " f.txt"), 0);
        Bytes content = ReadFile(archive);
        MemArchive whole(content);
        CUnpackArj listing(&whole.stream);
        u64 count = 0;
        ASSERT_EQ(listing.Open(&count), 0);
        ASSERT_EQ(count, 1u);
        u64 offset = listing.GetItem(0)->GetDataOffset(), packed = listing.GetItem(0)->GetPackedSize();
        // A flipped byte in the packed data fails the CRC (or the tables);
        // a stream cut inside the data gives 105 (stored) or a CRC failure.
        Bytes flipped = content;
        flipped[offset + packed / 2] ^= 0x55;
        OpenedArchive f(flipped);
        MemArchive out;
        i32 rc = f.handle.ExtractItem(&out.stream, nullptr, true);
        EXPECT_TRUE(rc == -25 || rc == -33) << method << " rc " << rc;
        MemArchive cutStream(content.substr(0, offset + packed / 2));
        CUnpackArj reader(&cutStream.stream);
        reader.Open(&count);
        ASSERT_EQ(reader.GetItemCount(), 0u) << method;  // its data ends past the stream: not listed
        // The output limit stops an entry that would write more.
        OpenedArchive limited(content);
        limited.handle.SetUserValue(1000);
        MemArchive small;
        EXPECT_EQ(limited.handle.ExtractItem(&small.stream, nullptr, true), -18) << method;
    }
}

}  // namespace
