/*
 * Feeds textual signature lists to Q7BuildFromList and checks both outcomes. A bad list must
 * return false and leave a message giving the number and fault of the offending line. A good one
 * must fill the database, whose sections are then read back as raw records, so these tests pin the
 * record layout as well as the parsing.
 */
#include "platform/zorvekq7/Q7SigList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/zorvekq7/Q7Records.h"
#include "unpack/vdb/VdbDatabase.h"
#include "streams/stream/CMyStream.h"

namespace {

TEST(Q7SigList, RefusesBadListsNamingTheLine) {
    struct Case {
        const char* list;
        const char* error;
    };
    const Case cases[] = {
        {"frobnicate 1\n", "line 1: unknown directive \"frobnicate\""},
        {"# fine\n\npattern x Name * 00\n", "line 3: bad signature id"},
        {"pattern 1 Name -5 00\n", "line 1: bad offset"},
        {"pattern 1 Name * 0\n", "line 1: pattern needs 1 to 4096 bytes in hex"},
        {"pattern 1 Name *\n", "line 1: pattern needs 1 to 4096 bytes in hex"},
        {"crc 1 Name 10 zz\n", "line 1: bad CRC"},
        {"pattern 1 A.b * 00\nalias Some.Prefix\n", "line 2: aliases must come before the first name"},
        {"alias Trojan.Win\npattern 1 AB.c * 00\n", "line 2: name \"AB.c\" would read as an alias reference"},
        {"date 2026-13-01 00:00:00\n", "line 1: date wants yyyy-mm-dd hh:mm:ss"},
        {"kind 70000\n", "line 1: kind above 65535"},
        {"pattern 1 * *\n", "line 1: pattern needs 1 to 4096 bytes in hex"},
    };
    for (const Case& c : cases) {
        // A new database for each case keeps an alias or name accepted before the error from
        // affecting the next list.
        VdbDatabase db;
        char error[256];
        EXPECT_FALSE(Q7BuildFromList(&db, c.list, error, sizeof error)) << c.list;
        EXPECT_STREQ(error, c.error) << c.list;
    }
}

TEST(Q7SigList, WritesOurRecords) {
    VdbDatabase db;
    char error[256];
    ASSERT_TRUE(Q7BuildFromList(&db,
                                "version 9\r\nkind 2\r\n"
                                "pattern 1500000 Worm.X 16 41424344\r\n"
                                "crc 30000000 Virus.Y 100 DEADBEEF\r\n"
                                "clean 7 1\r\n",
                                error, sizeof error))
        << error;
    EXPECT_EQ(db.header.version, 9u);
    EXPECT_EQ(db.header.kind, 2);

    // The id selects the section. Reads advance the stream, so the head must be taken first; the
    // pattern's 4 bytes follow it directly.
    CMyStream* sig = db.GetSection(VdbDatabase::SigSectionFor(1500000));
    ASSERT_NE(sig, nullptr);
    Q7PatternHead head;
    ASSERT_TRUE(sig->ReadExact(&head, sizeof head));
    EXPECT_EQ(head.id, 1500000u);
    EXPECT_EQ(head.offset, 16);
    EXPECT_EQ(head.length, 4u);
    // The zeroed fifth byte terminates the 4 bytes read, as the string comparison needs.
    char bytes[5] = {};
    ASSERT_TRUE(sig->ReadExact(bytes, 4));
    EXPECT_STREQ(bytes, "ABCD");

    CMyStream* crc = db.GetSection(VdbDatabase::CrcSectionFor(30000000));
    ASSERT_NE(crc, nullptr);
    Q7CrcRecord record;
    ASSERT_TRUE(crc->ReadExact(&record, sizeof record));
    EXPECT_EQ(record.crc, 0xDEADBEEFu);
    EXPECT_EQ(record.size, 100u);
    EXPECT_EQ(record.nameOffset, 7u);  // after "Worm.X\0"

    CMyStream* names = db.GetSection(kVdbSectionNames);
    ASSERT_NE(names, nullptr);
    // "Worm.X" and "Virus.Y" with their terminators take 7 + 8 = 15 bytes; the clean entry adds no
    // name.
    EXPECT_EQ(names->GetSize(), 15u);
    EXPECT_NE(db.GetSection(VdbDatabase::NegCrcSectionFor(7)), nullptr);
}

} // namespace
