// The incremental patch of the antispam database: an increment made from two
// databases that mkfilterdb builds turns the base into the new database
// section for section (changed, added and removed sections), and the
// refusals of AntiSpam_AsdbPatch.

#include "filterlib/antispam/AntiSpamApi.h"
#include "FilterTestFiles.h"
#include "streams/stream/CMyStreamHandle.h"
#include "unpack/vdb/VdbContainer.h"
#include "unpack/vdb/VdbIncremental.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Both magics fill 8 bytes: the first is padded with zeros, the second has seven letters and one
// zero. MakeIncrement passes the pair on, the database's first and the increment's second.
const u8 kAsdb[8] = {'A', 'S', 'D', 'B', 0, 0, 0, 0};
const u8 kAsdbInc[8] = {'A', 'S', 'D', 'B', 'I', 'N', 'C', 0};

// Read together with kNext: sections described alike in both, such as the whitelist, cover the
// unchanged case beside the changed, added and removed ones.
const char kBase[] = R"(version 100
built 2026-01-02 03:04:05
rule 12 10 UNKNOWN_HOST
rule 32 -5 HAM_SIGN
ruledesc 12 host of the client is unknown
whitelist 10.0.0.0/8
blacklistip 198.51.100.7
urladdress 203.0.113.9
expression 100 0 /cheap/i || body
)";

// Rules changed, URL addresses removed, digests and a meta rule added.
const char kNext[] = R"(version 101
built 2026-02-03 04:05:06
rule 12 12 UNKNOWN_HOST
rule 32 -5 HAM_SIGN
rule 33 7 SINGLE_HOP
ruledesc 12 host of the client is unknown
whitelist 10.0.0.0/8
blacklistip 198.51.100.7
expression 100 0 /cheap/i || body
digest 00112233445566778899aabbccddeeff
meta 90 0 12 32 1
)";

// Asks for the size first and then reads the data. An empty section and one that cannot be read
// can both come back as an empty string, so callers tell them apart by rc.
std::string Section(const std::string& path, u32 n, i32* rc) {
    u32 size = 0;
    *rc = AntiSpam_LoadAsdbSection(path.c_str(), n, nullptr, 0, &size);
    std::string data(size, '\0');
    if (*rc == 0 && size != 0)
        *rc = AntiSpam_LoadAsdbSection(path.c_str(), n, data.data(), size, &size);
    return data;
}

// Makes the increment from base to next at path; the container's result.
i32 MakeIncrement(const std::string& base, const std::string& next, const std::string& path) {
    CMyStreamHandle a(0, 65536, 0), b(0, 65536, 0), out(0, 0, 65536);
    // -1 means that one of the three files could not be opened or created; from there on the
    // result is that of the container code.
    if (!a.OpenSequentialRead(base.c_str()) || !b.OpenSequentialRead(next.c_str()) ||
        !CMyStream::CreateFile(&out, path.c_str()))
        return -1;
    i32 rc = MakeIncrementalVdbAs(kAsdb, kAsdbInc, &a, &b, &out);
    // Writes out what the stream still buffers, since the tests open the increment by its path
    // next.
    out.Flush();
    return rc;
}

class AntiSpamPatch : public ::testing::Test {
protected:
    void SetUp() override {
        base = dir.path() + "/base.sdb";
        next = dir.path() + "/next.sdb";
        inc = dir.path() + "/next.inc";
        // Just a name: nothing is created here, and Refusals depends on the file not existing.
        out = dir.path() + "/out.sdb";
        ASSERT_TRUE(filtertest::BuildAntiSpamDatabase(kBase, base, filtertest::Writer::Tool));
        ASSERT_TRUE(filtertest::BuildAntiSpamDatabase(kNext, next, filtertest::Writer::Tool));
        ASSERT_EQ(MakeIncrement(base, next, inc), 0);
    }
    vxtest::TempDir dir;
    std::string base, next, inc, out;
};

TEST_F(AntiSpamPatch, IncrementTurnsBaseIntoNewDatabase) {
    ASSERT_EQ(AntiSpam_AsdbPatch(base.c_str(), out.c_str(), inc.c_str()), 0);
    // Every section of the result as in the new database; removed ones gone.
    for (u32 n = 1; n <= 17; n++) {
        i32 rcWant, rcGot;
        std::string want = Section(next, n, &rcWant);
        std::string got = Section(out, n, &rcGot);
        // The result codes have to be compared as well. A removed section yields no data on either
        // side, so the data alone would not show whether the section is absent or merely empty.
        EXPECT_EQ(rcGot, rcWant) << "section " << n;
        EXPECT_EQ(got, want) << "section " << n;
    }
    i32 rc;
    // Guards the removal case: had the base held no section 15, its absence from the result would
    // prove nothing.
    EXPECT_NE(Section(base, 15, &rc), "");  // the URL addresses were there before
    // The whole file passes the container check and the engine loads it
    // with the new version.
    CMyStreamHandle file(0, 65536, 0);
    ASSERT_TRUE(file.OpenSequentialRead(out.c_str()));
    u32 version = 0;
    EXPECT_TRUE(CheckAsdbFile(&file, &version, nullptr, nullptr));
    EXPECT_EQ(version, 101u);
    AntiSpamInitParams params{sizeof params, 0, out.c_str(), nullptr, nullptr, 0, 0};
    void* handle = AntiSpam_Init(&params);
    ASSERT_NE(handle, reinterpret_cast<void*>(-1));
    AsdbVersionRecord record{};
    // The size has to be set before the call, because it limits how much of the record is filled.
    record.size = sizeof record;
    AntiSpam_GetAsdbVersion(handle, &record, nullptr, 0);
    EXPECT_EQ(record.databaseVersion, 101u);
    EXPECT_EQ(record.messageDigests, 1u);
    EXPECT_EQ(record.urlAddresses, 0u);
    AntiSpam_Exit(handle);
}

TEST_F(AntiSpamPatch, Refusals) {
    std::string other = dir.path() + "/other.sdb";
    std::string otherInc = dir.path() + "/other.inc";
    ASSERT_TRUE(filtertest::BuildAntiSpamDatabase("version 99\nrule 1 1 A\n", other, filtertest::Writer::Tool));
    // A well-formed increment to the same target but from version 99. It can be refused just
    // because it does not belong to this base.
    ASSERT_EQ(MakeIncrement(other, next, otherInc), 0);
    std::string text = dir.path() + "/text";
    filtertest::WriteText(text, std::string(64, 'x'));
    // A damaged patch: one byte of the stored data flipped, checksum kept.
    std::string damaged = dir.path() + "/damaged.inc";
    std::string bytes = filtertest::ReadText(inc);
    // XOR with a nonzero value is certain to change the byte, so the stored checksum no longer
    // fits the data.
    bytes[bytes.size() - 3] ^= 0x5A;
    filtertest::WriteText(damaged, bytes);

    struct Case {
        const char* name;
        std::string base, output, increment;
        // 2 stands for a path that cannot be used, 8 for a base that is not a database, 10 for an
        // increment of the wrong kind (here a complete database), and 11 for an increment that is
        // damaged or made for another base.
        int32_t rc;
    } cases[] = {
        {"missing base", dir.path() + "/none.sdb", out, inc, 2},
        {"missing increment", base, out, dir.path() + "/none.inc", 2},
        {"base no database", text, out, inc, 8},
        {"increment no increment", base, out, next, 10},
        {"increment of another base", base, out, otherInc, 11},
        {"damaged increment", base, out, damaged, 11},
        {"output is the base", base, base, inc, 2},
        {"output is the base by another name", base, dir.path() + "/./base.sdb", inc, 2},
    };
    // Taken before the loop because two cases name the base as the output. One spells it with
    // "/./", so comparing the path strings would not notice that both are the same file.
    std::string baseBytes = filtertest::ReadText(base);
    for (const Case& c : cases) {
        EXPECT_EQ(AntiSpam_AsdbPatch(c.base.c_str(), c.output.c_str(), c.increment.c_str()), c.rc) << c.name;
        EXPECT_EQ(access(out.c_str(), F_OK), -1) << c.name << ": a failed patch leaves no output";
    }
    EXPECT_EQ(filtertest::ReadText(base), baseBytes);
    // A null path gets the same code as a missing file.
    EXPECT_EQ(AntiSpam_AsdbPatch(nullptr, out.c_str(), inc.c_str()), 2);
}

TEST_F(AntiSpamPatch, IdenticalDatabasesGiveAnEmptyIncrement) {
    std::string same = dir.path() + "/same.inc";
    ASSERT_EQ(MakeIncrement(base, base, same), 0);
    // With no section differing, the increment shrinks to 48 bytes and carries no section data.
    EXPECT_EQ(filtertest::ReadText(same).size(), 48u);
    // Applying the empty increment still writes a complete database, which the loop compares with
    // the base section by section.
    ASSERT_EQ(AntiSpam_AsdbPatch(base.c_str(), out.c_str(), same.c_str()), 0);
    for (u32 n = 1; n <= 17; n++) {
        i32 a, b;
        EXPECT_EQ(Section(out, n, &a), Section(base, n, &b)) << "section " << n;
    }
}

} // namespace
