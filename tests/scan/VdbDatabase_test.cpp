/*
 * Fills databases in memory, saves them to a stream or a file, and checks the written bytes, the
 * sections and what a load makes of them. Content goes in through the append and add calls, each
 * of which picks a section; Save turns the filled sections into a container, and Load reads one
 * back. Order matters for names: aliases have to be added before the first signature name. Most
 * comparisons are byte for byte, so they depend on a header with a fixed build date.
 */
#include "unpack/vdb/VdbDatabase.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "core/FileTestSupport.h"
#include "scan/VdbTestFiles.h"
#include "unpack/vdb/VdbContainer.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamBuf.h"
#include "support/CommandOutput.h"

namespace {

// Gives "<null>" for a missing section, so that a test can tell it from a section that exists but
// is empty.
std::string VdbContent(CMyStream* s) {
    if (!s) return "<null>";
    std::string out(s->GetSize(), '\0');
    s->Seek(0, 0);
    if (!out.empty()) {
        EXPECT_TRUE(s->ReadExact(out.data(), static_cast<u32>(out.size())));
    }
    return out;
}

std::string Saved(VdbDatabase* db) {
    CMyStreamBuf out(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    EXPECT_EQ(db->Save(&out, false), kVdbOk);
    return VdbContent(&out);
}

// The stored forms in the name section, split at their zero bytes.
std::vector<std::string> StoredNames(VdbDatabase* db) {
    std::string all = VdbContent(db->GetSection(kVdbSectionNames));
    std::vector<std::string> names;
    // Relies on a zero byte behind each name, the last one included: stepping over that byte is
    // what brings pos to the end of the section and stops the loop.
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find('\0', pos);
        names.push_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    return names;
}

void Fill(VdbDatabase* db) {
    db->header.version = 1234;
    db->header.kind = 3;
    // Year, month and day share one number: 2025, 12 and 31 give 0x07E90C1F. The date is fixed
    // because a header without one gets the day of the save, and two saves could then differ.
    db->header.buildDate = 2025 << 16 | 12 << 8 | 31;
    db->header.buildTime = 23 << 16 | 59 << 8 | 58;
    std::string big;
    // The eight letters repeat, moved up by 0, 1 or 2 in turn for each 5000 bytes: position 5000
    // holds b instead of a. That packs very well, which the size limit in the round trip test
    // counts on.
    for (int i = 0; i < 100000; i++) big += static_cast<char>("abcdefgh"[i % 8] + i / 5000 % 3);
    db->AppendToSection(1, big.data(), static_cast<u32>(big.size()));
    db->AddSignatureName("Worm.Test.a", nullptr);
    db->AppendToSection(4200, "x", 1);
    db->config->SetValue("engine/mode", "strict", true);
}

TEST(VdbDatabase, SaveLoadSaveGivesIdenticalFiles) {
    VdbDatabase first;
    Fill(&first);
    std::string a = Saved(&first);

    CMyStreamBuf in(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    in.Write(a.data(), static_cast<u32>(a.size()));
    VdbDatabase second;
    // The stream is not rewound after the write, so Load is expected to find the header by itself.
    ASSERT_EQ(second.Load(&in), kVdbOk);
    EXPECT_EQ(second.header.version, 1234u);
    EXPECT_EQ(VdbContent(second.GetSection(1)).size(), 100000u);
    EXPECT_EQ(VdbContent(second.GetSection(4200)), "x");
    EXPECT_NE(VdbContent(second.GetSection(kVdbSectionConfig)).find("strict"), std::string::npos);
    // Equal bytes mean that the load lost nothing and that packing the same content again gives
    // the same result.
    EXPECT_EQ(Saved(&second), a);

    CMyStreamBuf check(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    check.Write(a.data(), static_cast<u32>(a.size()));
    EXPECT_TRUE(CheckQ7VdbFile(&check, nullptr, nullptr, nullptr));
    // Packing worked: the repetitive section is stored much smaller.
    EXPECT_LT(a.size(), 50000u);
}

TEST(VdbDatabase, EmptyDatabaseAndEmptySlots) {
    VdbDatabase db;
    db.AppendToSection(12, "", 0);  // a stream without bytes: no entry
    // Taken on both sides of the save, because the day may change in between; either date is then
    // accepted.
    time_t before = time(nullptr);
    std::string file = Saved(&db);
    time_t after = time(nullptr);
    ASSERT_EQ(file.size(), kVdbHeaderSize);
    VdbHeader h;
    memcpy(&h, file.data(), sizeof h);
    EXPECT_EQ(h.entryCount, 0u);
    EXPECT_EQ(h.fileSize, kVdbHeaderSize);
    EXPECT_EQ(h.format, 256);
    // Builds the date in UTC as the header stores it. tm_year counts from 1900 and tm_mon from 0,
    // so December 2025 arrives as 125 and 11.
    auto packed = [](time_t t) {
        struct tm u;
        gmtime_r(&t, &u);
        return static_cast<u32>(u.tm_year + 1900) << 16 | static_cast<u32>(u.tm_mon + 1) << 8 |
               static_cast<u32>(u.tm_mday);
    };
    EXPECT_TRUE(h.buildDate == packed(before) || h.buildDate == packed(after)) << std::hex << h.buildDate;
    EXPECT_EQ(db.GetSection(12), nullptr);
    // kVdbSlotCount is the first id past the slots; asking for it has to give null instead of
    // reaching beyond them.
    EXPECT_EQ(db.GetSection(kVdbSlotCount), nullptr);
}

TEST(VdbDatabase, SignatureNamesAndAliases) {
    VdbDatabase db;
    // The fillers take indexes 0 to 69, so that the next alias needs both letters of its code. 70
    // is 1 * 64 + 6, and counting from A as 0 that gives B and G.
    for (int i = 0; i < 70; i++) ASSERT_TRUE(db.AddAliasName(("Filler" + std::to_string(i)).c_str()));
    ASSERT_TRUE(db.AddAliasName("Trojan.Win32"));        // index 70: "BG"
    ASSERT_TRUE(db.AddAliasName("Trojan.Win32.Agent"));  // index 71: "BH"
    ASSERT_TRUE(db.AddAliasName("W3"));                  // too short to be used
    ASSERT_TRUE(db.AddAliasName("Trojan.Win32"));        // known already

    bool found = true;
    u32 first = db.AddSignatureName("Trojan.Win32.Foo.a", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(first, 0u);
    // Two aliases are prefixes of this name. The longer one has to win, giving "BH.xyz" and not
    // "BG.Agent.xyz".
    db.AddSignatureName("Trojan.Win32.Agent.xyz", &found);
    // The alias W3 was accepted above but is not applied: the name is stored in full.
    db.AddSignatureName("W3.Virus.b", &found);
    db.AddSignatureName("Plain", &found);
    EXPECT_EQ(db.AddSignatureName("Trojan.Win32.Foo.a", &found), first);
    EXPECT_TRUE(found);
    std::string longName(80, 'n');
    // Names are cut to 63 characters. Looking up the 63-character form finds the same entry, so
    // two long names that differ only later count as one.
    u32 cut = db.AddSignatureName(longName.c_str(), &found);
    EXPECT_EQ(db.AddSignatureName(longName.substr(0, 63).c_str(), &found), cut);
    EXPECT_TRUE(found);

    std::vector<std::string> want = {"BG.Foo.a", "BH.xyz", "W3.Virus.b", "Plain", longName.substr(0, 63)};
    EXPECT_EQ(StoredNames(&db), want);

    // Aliases must all be known before the first name.
    std::string aliases = VdbContent(db.GetSection(kVdbSectionAliases));
    // The refusal must also leave the alias section as it was: stored names refer to aliases by
    // index, so the list may not shift under them.
    EXPECT_FALSE(db.AddAliasName("Late.Alias"));
    EXPECT_EQ(VdbContent(db.GetSection(kVdbSectionAliases)), aliases);
}


// The name table starts small and grows: names added long before and after
// it doubles are each stored once and found again at their offsets.
TEST(VdbDatabase, ManyNamesAreStoredOnceAcrossTableGrowth) {
    VdbDatabase db;
    std::vector<u32> offsets;
    bool found = true;
    for (int i = 0; i < 20000; i++) {
        offsets.push_back(db.AddSignatureName(("Worm.Many." + std::to_string(i)).c_str(), &found));
        ASSERT_FALSE(found) << i;
    }
    // Every seventh name is looked up again, from the first to number 19999. Each must return its
    // old offset, and the count of 20000 below shows that the lookups added nothing.
    for (int i = 0; i < 20000; i += 7) {
        EXPECT_EQ(db.AddSignatureName(("Worm.Many." + std::to_string(i)).c_str(), &found), offsets[i]);
        EXPECT_TRUE(found);
    }
    std::vector<std::string> names = StoredNames(&db);
    ASSERT_EQ(names.size(), 20000u);
    EXPECT_EQ(names[12345], "Worm.Many.12345");
}
TEST(VdbDatabase, RecordAppendersChooseSections) {
    struct Case {
        const char* what;
        u32 selector;
        u32 section;
    };
    // The sections fit 64 + selector / 500,000, held at 95: 1,000,000 gives 66, while 20,000,000
    // would give 104 and lands in 95.
    const Case sig[] = {{"sig 20,000,000", 20000000, 95}, {"sig 1,000,000", 1000000, 66}, {"sig 0", 0, 64}};
    struct CrcCase {
        const char* what;
        u32 selector;
        u32 section;
        u32 adspySection;
    };
    // The steps fit selector / 10,000,000 - 1, counted from 32 or 128. 25,000,000 gives 1, so 33
    // and 129; 5,000,000 falls below the first step and ends in the last section of each range, 47
    // and 175.
    const CrcCase crc[] = {{"crc 5,000,000 wraps", 5000000, 47, 175},
                           {"crc 25,000,000", 25000000, 33, 129},
                           {"crc 10,000,000", 10000000, 32, 128}};
    VdbDatabase db;
    for (const Case& c : sig) {
        // 24 fixed bytes with the selector at 0 and the length of the tail at 20, then the tail.
        // All 27 bytes must arrive, which shows that the length is read from the record.
        u8 record[24 + 3] = {};
        memcpy(record, &c.selector, 4);
        u32 length = 3;
        memcpy(record + 20, &length, 4);
        memcpy(record + 24, "abc", 3);
        // A new database for each record, so that its section holds this record and nothing else.
        VdbDatabase one;
        one.AddSigRecord(record);
        EXPECT_EQ(VdbContent(one.GetSection(c.section)), std::string(reinterpret_cast<char*>(record), 27)) << c.what;
    }
    for (const CrcCase& c : crc) {
        u8 record[16] = {1, 2, 3, 4, 5, 6, 7, 8};
        memcpy(record + 8, &c.selector, 4);
        VdbDatabase one;
        one.AddCrcRecord(record);
        EXPECT_EQ(VdbContent(one.GetSection(c.section)).size(), 16u) << c.what;
        VdbDatabase adspy;
        adspy.AddAdspyCrcRecord(record);
        EXPECT_EQ(VdbContent(adspy.GetSection(c.adspySection)).size(), 16u) << c.what;
    }
    u8 neg[8] = {};
    db.AddNegCrcRecord(neg, 100000000);
    EXPECT_EQ(VdbContent(db.GetSection(63)).size(), 8u);
    db.AddNegSigRecord("xy", 2);
    EXPECT_EQ(VdbContent(db.GetSection(4)), std::string("\2\0\0\0xy", 6));
    // Stored without padding, low byte first: 2 bytes for the first value, 4 for the second.
    db.AddHeuristicRecord(0x0102, 0x03040506);
    EXPECT_EQ(VdbContent(db.GetSection(6)), std::string("\2\1\6\5\4\3", 6));
    // The length at byte 20 counts the 2 bytes behind the 26 fixed ones, which makes 28 in the
    // section.
    u8 white[26 + 2] = {};
    white[20] = 2;
    db.AddWhitelistRecord(white);
    EXPECT_EQ(VdbContent(db.GetSection(4353)).size(), 28u);
}

// Load refuses damaged files with the format error.
TEST(VdbDatabase, LoadErrors) {
    using vdbtest::MakeContainer;
    struct Case {
        const char* what;
        std::string file;
    };
    std::string sizeOff = MakeContainer({{1, "abc"}});
    sizeOff[12] += 1;
    std::string badSum = MakeContainer({{1, "abc"}});
    badSum[badSum.size() - 1] ^= 1;
    // Nine entries are announced and one is there. Load refuses this, although the handle check
    // lets a directory that ends early pass.
    std::string shortDir = MakeContainer({{1, "abc"}}, "Q7VDB", 9);
    // The section's size field grown by one: its bytes end at the file's end.
    std::string longSection = MakeContainer({{1, "abc"}});
    longSection[kVdbHeaderSize + 2] += 1;
    const Case cases[] = {
        {"wrong magic", MakeContainer({{1, "abc"}}, "Q7INC")},
        {"file size field", sizeOff},
        {"section checksum", badSum},
        {"directory past the end", shortDir},
        {"too short for a header", std::string("Q7VDB\0\0\0", 8)},
        {"section past the end", longSection},
    };
    for (const Case& c : cases) {
        CMyStreamBuf in(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        in.Write(c.file.data(), static_cast<u32>(c.file.size()));
        VdbDatabase db;
        // A wrong checksum is a format error here too, where extracting a single section reports
        // kVdbBadSection.
        EXPECT_EQ(db.Load(&in), kVdbFormatError) << c.what;
    }
}

// A save to a file goes through a temporary file: a failed save leaves the
// old database untouched and no temporary file behind.
TEST(VdbDatabase, SaveToFileReplacesWhole) {
    CTestDir dir;
    std::string path = dir / "Q7Sigs.vdb";
    VdbDatabase db;
    Fill(&db);
    ASSERT_EQ(db.SaveToFile(path.c_str(), false), kVdbOk);
    std::string good = ReadText(path);
    EXPECT_EQ(good, Saved(&db));
    // The rename fails onto a directory that is not empty: the old content
    // stays and the temporary file is gone.
    std::string busy = dir / "busy.vdb";
    ASSERT_EQ(mkdir(busy.c_str(), 0700), 0);
    WriteText(busy + "/keep", "k");
    EXPECT_EQ(db.SaveToFile(busy.c_str(), false), kVdbCannotOpen);
    EXPECT_EQ(ReadText(busy + "/keep"), "k");
    EXPECT_EQ(db.SaveToFile((dir / "missing/Q7Sigs.vdb").c_str(), false), kVdbCannotOpen);
    std::string out;
    // The whole listing is compared, so a leftover temporary file shows up under any name.
    ASSERT_EQ(RunCommandOutput("ls '" + dir.Path() + "'", &out), 0);
    EXPECT_EQ(out, "Q7Sigs.vdb\nbusy.vdb\n");
}

// The temporary file is created anew under a name nobody can foresee: a
// link planted under the old "<path>.tmp<pid>" name is never followed, so
// the file it points to keeps its content.
TEST(VdbDatabase, SaveToFileNeverOpensAPlantedName) {
    CTestDir dir;
    std::string path = dir / "Q7Sigs.vdb";
    std::string victim = dir / "victim";
    WriteText(victim, "precious");
    std::string planted = path + ".tmp" + std::to_string(getpid());
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    VdbDatabase db;
    Fill(&db);
    ASSERT_EQ(db.SaveToFile(path.c_str(), false), kVdbOk);
    EXPECT_EQ(ReadText(victim), "precious");
    EXPECT_EQ(ReadText(path), Saved(&db));
    std::string out;
    ASSERT_EQ(RunCommandOutput("ls '" + dir.Path() + "'", &out), 0);
    // The planted link is still there under its own name, and no other temporary file remains.
    EXPECT_EQ(out, "Q7Sigs.vdb\nQ7Sigs.vdb.tmp" + std::to_string(getpid()) + "\nvictim\n");
}

} // namespace
