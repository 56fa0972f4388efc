// Cabinet directories built here byte by byte (the cases no tool writes):
// header plausibility, names, folder indexes, the scan for embedded
// cabinets and the joining of set parts.
#include <gtest/gtest.h>

#include "CabTestSupport.h"
#include "support/SourceDir.h"

namespace {

using namespace cabtest;

CabSpec TwoFiles() {
    CabSpec spec;
    Bytes content = "first file.second file, a little longer.";
    spec.blocks = StoredBlocks(content);
    spec.files = {{"one.txt", 11, 0}, {"dir\\two.txt", 29, 11}};
    return spec;
}

TEST(CabDirectory, HeaderChecks) {
    Bytes good = BuildCab(TwoFiles());
    struct Case {
        const char* what;
        size_t at;
        u32 value;  // written as 16 bits when below 0x10000 and wide is false
        bool wide;
        i32 rc;
    } cases[] = {
        {"valid", 0, 0, false, 0},
        {"total length beyond the stream", 8, u32(good.size() + 1), true, kUnpackBadDirectory},
        {"reserved field set", 4, 1, true, kUnpackBadDirectory},
        {"index in set 10", 34, 10, false, 0},
        {"index in set 11", 34, 11, false, kUnpackBadDirectory},
        {"no folders", 26, 0, false, kUnpackBadDirectory},
        {"32768 files (negative as 16-bit)", 28, 0x8000, false, kUnpackBadDirectory},
        {"version 0xFF", 24, 0x01FF, false, kUnpackBadDirectory},
        {"file table at the end", 16, u32(good.size()), true, kUnpackBadDirectory},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        if (c.at != 0) c.wide ? Put32(&b, c.at, c.value) : Put16(&b, c.at, c.value);
        CabReader cab(b);
        EXPECT_EQ(cab.rc, c.rc) << c.what;
        if (c.rc != 0) continue;
        ASSERT_EQ(cab.count, 2u) << c.what;
        EXPECT_EQ(cab.Name(1), "dir/two.txt") << c.what;
        Bytes out;
        EXPECT_EQ(cab.Extract(1, &out), 0) << c.what;
        EXPECT_EQ(out, "second file, a little longer.") << c.what;
    }
}

TEST(CabDirectory, FileTableEndsAtTheFirstBadEntry) {
    struct Case {
        const char* what;
        std::string secondName;
        u16 secondFolder;
        u64 listed;
    } cases[] = {
        {"name of 254 bytes", std::string(254, 'n'), 0, 3},
        {"name of 255 bytes", std::string(255, 'n'), 0, 1},
        {"folder index 5 of 1", "b", 5, 1},
    };
    for (const Case& c : cases) {
        CabSpec spec;
        spec.blocks = StoredBlocks("abc");
        spec.files = {{"a", 1, 0}, {c.secondName, 1, 1, c.secondFolder}, {"c", 1, 2}};
        CabReader cab(BuildCab(spec));
        ASSERT_EQ(cab.rc, 0) << c.what;
        EXPECT_EQ(cab.count, c.listed) << c.what;
        Bytes out;
        EXPECT_EQ(cab.Extract(0, &out), 0) << c.what;
        EXPECT_EQ(out, "a") << c.what;
        if (c.listed == 3) {
            EXPECT_EQ(cab.Name(1), c.secondName) << c.what;
            EXPECT_EQ(cab.Extract(2, &out), 0) << c.what;
            EXPECT_EQ(out, "c") << c.what;
        }
    }
    // A header that announces more files than the table holds keeps those read.
    Bytes cut = BuildCab(TwoFiles());
    Put16(&cut, 28, 9);
    CabReader cab(cut);
    ASSERT_EQ(cab.rc, 0);
    EXPECT_GE(cab.count, 2u);
}

TEST(CabDirectory, NoCabinet) {
    for (const Bytes& b : {Bytes("MSCF"), Bytes(300, 'M'), Bytes("MSCF") + Bytes(200, '\xFF')}) {
        CabReader plain(b), search(b, 1);
        EXPECT_EQ(plain.rc, kUnpackBadDirectory);
        EXPECT_EQ(search.rc, kUnpackBadDirectory);
        EXPECT_EQ(plain.count + search.count, 0u);
    }
}

TEST(CabDirectory, SearchSkipsFalseSignaturesAndKeepsUnrelatedCabinetsApart) {
    Bytes first = BuildCab(TwoFiles());
    CabSpec other;
    other.blocks = StoredBlocks("other");
    other.files = {{"other.txt", 5, 0}};
    // "MSCF" inside ordinary data, with fields that are no cabinet's, and
    // "MMSCF" right before the real one.
    Bytes junk = "data MSCF" + Bytes(40, '\x01') + "MM";
    Bytes stream = junk + first + "gap" + BuildCab(other);
    CabReader cab(stream, 1);
    ASSERT_EQ(cab.rc, 0);
    ASSERT_EQ(cab.count, 2u);  // only the first cabinet's files
    EXPECT_EQ(cab.Name(0), "one.txt");
    EXPECT_EQ(cab.reader.GetEndOffset(), junk.size() + first.size());
    Bytes out;
    EXPECT_EQ(cab.Extract(1, &out), 0);
    EXPECT_EQ(out, "second file, a little longer.");
}

// The libmspack five-part set: one folder spanning all five cabinets, every
// part listing the same three files.
Bytes FivePartSet() {
    Bytes set;
    for (int i = 1; i <= 5; i++)
        set += unpacktest::ReadFile(VxSourcePath("tests/unpack/fixtures/cab/cabd_multi_basic_pt" + std::to_string(i) + ".cab"));
    return set;
}

TEST(CabDirectory, SetPartsJoinOnlyWhenTheyContinueEachOther) {
    Bytes set = FivePartSet();
    CabReader joined(set, 1);
    ASSERT_EQ(joined.rc, 0);
    ASSERT_EQ(joined.count, 3u);
    std::vector<Bytes> files(3);
    for (u64 i = 0; i < 3; i++) EXPECT_EQ(joined.Extract(i, &files[i]), 0) << i;
    EXPECT_EQ(files[0].size(), 76u);
    EXPECT_EQ(files[1].size(), 38u);
    EXPECT_EQ(files[2].size(), 76u);
    // Going back in the folder decodes it again from the first part.
    Bytes again;
    EXPECT_EQ(joined.Extract(0, &again), 0);
    EXPECT_EQ(again, files[0]);

    // A part whose folder starts in a cabinet that is not there.
    CabReader last(unpacktest::ReadFile(VxSourcePath("tests/unpack/fixtures/cab/cabd_multi_basic_pt5.cab")));
    ASSERT_EQ(last.rc, 0);
    ASSERT_EQ(last.count, 3u);
    Bytes out;
    EXPECT_EQ(last.Extract(0, &out), kUnpackBadDirectory);
    // The first part alone: the folder's data runs out in the next cabinet.
    CabReader firstOnly(unpacktest::ReadFile(VxSourcePath("tests/unpack/fixtures/cab/cabd_multi_basic_pt1.cab")));
    ASSERT_EQ(firstOnly.rc, 0);
    EXPECT_NE(firstOnly.Extract(2, &out), 0);

    // A second part whose continued file starts at another offset does
    // not join: it stays a separate cabinet and its entries are not listed.
    Bytes p1 = unpacktest::ReadFile(VxSourcePath("tests/unpack/fixtures/cab/cabd_multi_basic_pt1.cab"));
    Bytes p2 = unpacktest::ReadFile(VxSourcePath("tests/unpack/fixtures/cab/cabd_multi_basic_pt2.cab"));
    Bytes moved = p2;
    size_t entry = CabLe32(reinterpret_cast<const u8*>(moved.data()) + 16);
    Put32(&moved, entry + 4, 1);  // test1.txt continues at another offset
    CabReader mismatch(p1 + moved, 1);
    ASSERT_EQ(mismatch.rc, 0);
    EXPECT_EQ(mismatch.count, 3u);  // the right part stays a separate cabinet
}

}  // namespace
