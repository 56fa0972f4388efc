// The GeoLocator family: databases written at test time by an independent
// Python writer, looked up through the exported functions.

#include "core/winport/WinTypes.h"
#include "filterlib/frame/FiltraApi.h"
#include "filterlib/geo/GeoLocatorApi.h"
#include "FilterTestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Countries AT and DE (entry 0 the placeholder), two regions, three
// locations (Graz without region), and four ranges, the second without a
// location.
const char kDescription[] =
    "version 42\n"
    "built 2025-06-07 08:09:10\n"
    "text\n"                // 0
    "text Austria\n"        // 1
    "text Vienna\n"         // 2
    "text Wien\n"           // 3
    "text Germany\n"        // 4
    "text Berlin\n"         // 5
    "text Graz\n"           // 6
    "text no region\n"      // 7
    "text Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogochuchaf\n"  // 8
    "country -- 0 0\n"
    "country AT 3 1\n"
    "country DE 3 4\n"
    "region XX 0 7\n"
    "region 09 1 2\n"
    "region BE 2 5\n"
    "location 0 0 0 0 0 0\n"
    "location 100 1 1 3 48208 16373\n"
    "location 200 1 0 6 47070 15439\n"
    "location 300 2 2 8 1 2\n"
    "range 10.0.0.0 1\n"
    "range 10.0.1.0 0\n"
    "range 10.0.2.0 2\n"
    "range 192.168.0.0 3\n";

u32 Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// inet_ntop returns a pointer into the local buffer; returning a std::string copies the text
// before the buffer goes out of scope.
std::string IpText(u32 address) {
    char buf[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = address;
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// The record's path pointer sits at offset 28, unaligned by its format.
const char* PathOf(const GeoDbVersionRecord* record) {
    // Offset 28 is not a multiple of 8, so reading the pointer through a cast would be an
    // unaligned access, which is undefined behaviour. Copying the bytes works at any offset.
    const char* path;
    std::memcpy(&path, reinterpret_cast<const char*>(record) + 28, sizeof path);
    return path;
}

// A code fills both bytes and has no terminating zero, so it cannot be used as a C string. strnlen
// stops after two bytes, and a cleared field gives an empty string.
std::string Code(const char (&code)[2]) { return std::string(code, strnlen(code, 2)); }

// Writes the description beside the database and has the Python writer turn it into the binary
// file. The folder belongs to this object, so it has to stay in scope as long as a handle may load
// or reload the path.
struct GeoDb {
    GeoDb(const std::string& description, const std::string& name = "geolocator.ldb") {
        path = dir.path() + "/" + name;
        filtertest::WriteText(path + ".txt", description);
        std::string command = "python3 " + std::string(VX_GLDB_WRITER) + " '" + path + ".txt' '" + path + "'";
        // The status is 0 only if the shell started and the script succeeded. A constructor cannot
        // use ASSERT, so the result is kept in built for the test to check before it opens the
        // file.
        built = std::system(command.c_str()) == 0;
    }
    vxtest::TempDir dir;
    std::string path;
    bool built = false;
};

// Opens a GeoLocator handle and closes it at the end of the scope, also when an ASSERT leaves the
// test early. Declared after the GeoDb, it is destroyed before it. The starting value 99 of rc
// cannot be mistaken for success.
struct Handle {
    explicit Handle(const char* database) {
        GeoLocatorInitParams params{};
        params.size = sizeof params;
        params.database = database;
        rc = GeoLocator_Init(&params, &handle);
    }
    ~Handle() { GeoLocator_Exit(handle); }
    void* handle = nullptr;
    u32 rc = 99;
};

TEST(GeoLocator, FindIp4OverTheRanges) {
    GeoDb db(kDescription);
    ASSERT_TRUE(db.built);
    Handle h(db.path.c_str());
    ASSERT_EQ(h.rc, 0u);

    struct Case {
        const char* address;
        u32 rc;
        const char* first;
        const char* last;  // "0.0.0.0" for the last range
        u32 id;
        // Null means the name is not compared in the loop; the long name of location 300 is
        // checked on its own below.
        const char* location;
        const char* region;
        const char* regionName;
        const char* country;
        const char* continent;
    } cases[] = {
        {"9.255.255.255", 14, "0.0.0.0", "0.0.0.0", 0, "", "", "", "", ""},  // below the first range
        {"10.0.0.0", 0, "10.0.0.0", "10.0.0.255", 100, "Wien", "09", "Vienna", "AT", "EU"},
        {"10.0.0.200", 0, "10.0.0.0", "10.0.0.255", 100, "Wien", "09", "Vienna", "AT", "EU"},
        {"10.0.1.7", 14, "10.0.1.0", "10.0.1.255", 0, "", "", "", "", ""},  // location index 0
        // Without a region the placeholder region entry fills the fields.
        {"10.0.2.1", 0, "10.0.2.0", "192.167.255.255", 200, "Graz", "XX", "no region", "AT", "EU"},
        {"192.168.0.0", 0, "192.168.0.0", "0.0.0.0", 300, nullptr, "BE", "Berlin", "DE", "EU"},
        {"255.255.255.255", 0, "192.168.0.0", "0.0.0.0", 300, nullptr, "BE", "Berlin", "DE", "EU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        GeoRecord r;
        std::memset(&r, 0x5A, sizeof r);
        EXPECT_EQ(GeoLocator_FindIp4(h.handle, Ip(c.address), &r), c.rc);
        EXPECT_EQ(IpText(r.rangeFirst), c.first);
        EXPECT_EQ(IpText(r.rangeLast), c.last);
        EXPECT_EQ(r.locationId, c.id);
        if (c.location != nullptr) {
            EXPECT_STREQ(r.locationName, c.location);
        }
        EXPECT_EQ(Code(r.regionCode), c.region);
        EXPECT_STREQ(r.regionName, c.regionName);
        EXPECT_EQ(Code(r.countryCode), c.country);
        EXPECT_EQ(Code(r.continentCode), c.continent);
        EXPECT_EQ(r.zero1[0] | r.zero2[0] | r.zero3[0], 0);
    }

    GeoRecord r;
    ASSERT_EQ(GeoLocator_FindIp4(h.handle, Ip("10.0.0.1"), &r), 0u);
    // The two numbers are the last ones on the line of location 100 in the description, passed
    // through unchanged.
    EXPECT_EQ(r.locationValue1, 48208u);
    EXPECT_EQ(r.locationValue2, 16373u);
    EXPECT_STREQ(r.countryName, "Austria");
    EXPECT_STREQ(r.continentName, "Europe");
    // A name longer than its field is cut to 59 characters.
    ASSERT_EQ(GeoLocator_FindIp4(h.handle, Ip("192.168.1.1"), &r), 0u);
    // The count of 59 makes the expected text the first 59 characters of the name, so a cut one
    // character earlier or later fails, as does a missing terminator.
    EXPECT_EQ(std::string(r.locationName), std::string("Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogochuchaf", 59));
}

// The query record selects the level: a location id first, then region with country, then country
// alone, then continent. The result is filled from the level found up to the continent, and fields
// below it keep what the caller had there.
TEST(GeoLocator, FindIdByLevel) {
    GeoDb db(kDescription);
    ASSERT_TRUE(db.built);
    Handle h(db.path.c_str());

    // The codes are copied without their terminating zero, since a two-letter code fills its field
    // completely. An empty string copies nothing and leaves the zeros that mark the code as not
    // given.
    auto query = [](u32 id, const char* region, const char* country, const char* continent) {
        GeoRecord q{};
        q.locationId = id;
        std::memcpy(q.regionCode, region, std::strlen(region));
        std::memcpy(q.countryCode, country, std::strlen(country));
        std::memcpy(q.continentCode, continent, std::strlen(continent));
        return q;
    };
    // The query is taken by value so that a temporary from query() has an address to pass on.
    auto findId = [&](GeoRecord q, GeoRecord* out) { return GeoLocator_FindId(h.handle, &q, out); };
    // Prefills the output with recognisable text, so the checks can tell a field that was written
    // from one that was left alone.
    auto marked = [] {
        GeoRecord r{};
        std::strcpy(r.locationName, "keep");
        std::strcpy(r.regionName, "keep");
        r.regionCode[0] = 'k';
        std::strcpy(r.countryName, "keep");
        std::strcpy(r.continentName, "keep");
        return r;
    };

    // A location without region: no region fields, country from the location.
    GeoRecord out = marked();
    // Unlike FindIp4, which fills in the placeholder region for Graz, the lookup by id leaves the
    // region fields untouched.
    ASSERT_EQ(findId(query(200, "", "", ""), &out), 0u);
    EXPECT_STREQ(out.locationName, "Graz");
    EXPECT_STREQ(out.regionName, "keep");
    EXPECT_STREQ(out.countryName, "Austria");
    EXPECT_STREQ(out.continentName, "Europe");

    out = marked();
    ASSERT_EQ(findId(query(100, "", "", ""), &out), 0u);
    EXPECT_STREQ(out.regionName, "Vienna");

    // Region with country: region, country and continent; location kept.
    out = marked();
    // Id 0 means no location is asked for. BE belongs to country entry 2, so it is found only
    // together with DE.
    ASSERT_EQ(findId(query(0, "BE", "DE", ""), &out), 0u);
    EXPECT_STREQ(out.locationName, "keep");
    EXPECT_STREQ(out.regionName, "Berlin");
    EXPECT_STREQ(out.countryName, "Germany");
    EXPECT_EQ(Code(out.continentCode), "EU");

    // A region code without a country code falls back to the continent.
    out = marked();
    // The region 09 exists, but region codes are unique only within a country, so without one the
    // region is not looked up at all.
    ASSERT_EQ(findId(query(0, "09", "", "AN"), &out), 0u);
    EXPECT_STREQ(out.continentName, "Antarctica");
    EXPECT_STREQ(out.regionName, "keep");
    EXPECT_STREQ(out.countryName, "keep");

    out = marked();
    ASSERT_EQ(findId(query(0, "", "DE", ""), &out), 0u);
    EXPECT_STREQ(out.countryName, "Germany");

    // Nothing found leaves the output as it was.
    struct Miss {
        // Each row fails at the first level it selects and does not fall back to the next: ZZ with
        // DE gives nothing although DE alone would be found. The remaining rows are an unknown id,
        // country and continent, an empty query, and the code of the placeholder country, which
        // must not be found as a real one.
        u32 id;
        const char* region;
        const char* country;
        const char* continent;
    } misses[] = {{999, "", "", ""}, {0, "ZZ", "DE", ""}, {0, "", "FR", ""}, {0, "", "", "XX"},
                  {0, "", "", ""},   {0, "", "--", ""}};
    for (const Miss& m : misses) {
        SCOPED_TRACE(std::to_string(m.id) + m.region + "/" + m.country + "/" + m.continent);
        out = marked();
        EXPECT_EQ(findId(query(m.id, m.region, m.country, m.continent), &out),
                  14u);
        EXPECT_STREQ(out.countryName, "keep");
        EXPECT_EQ(out.regionCode[0], 'k');
    }
}

// GetIndex lists a table page by page: level, first entry, number wanted, then the number
// delivered and the records. The continents are also listed by a handle without a database, so
// they do not come from the file.
TEST(GeoLocator, GetIndexSkipsThePlaceholder) {
    GeoDb db(kDescription);
    ASSERT_TRUE(db.built);
    Handle with(db.path.c_str());
    Handle without(nullptr);
    const char* continents[] = {"AF", "AN", "AS", "EU", "NA", "OC", "SA"};
    for (void* handle : {with.handle, without.handle}) {
        GeoRecord records[10];
        u32 filled = 99;
        ASSERT_EQ(GeoLocator_GetIndex(handle, 0, 0, 10, &filled, records), 0u);
        ASSERT_EQ(filled, 7u);
        for (u32 i = 0; i < 7; ++i)
            EXPECT_EQ(Code(records[i].continentCode), continents[i]);
        EXPECT_STREQ(records[4].continentName, "North America");
        // Ten records were asked for and seven exist; the call must clear the unused ones, which
        // is seen here on the eighth.
        EXPECT_EQ(records[7].continentCode[0], 0);
    }

    // Level 0 is continents, 1 countries, 2 regions and 3 locations. From level 1 on, first counts
    // real entries, so 0 means table index 1: first 1 of the countries is Germany at index 2, and
    // first 2 is already the end. With 0xFFFFFFFF, adding one wraps to 0 and would reach the
    // placeholder, so it has to be refused. The continents have no placeholder: first 5 of 7
    // leaves two.
    struct Case {
        u32 level, first, count, rc, filled;
        const char* firstName;
    } cases[] = {
        {1, 0, 1, 0, 1, "Austria"},  // index 1, never the placeholder
        {1, 1, 5, 0, 1, "Germany"},
        {1, 2, 5, 14, 0, nullptr},   // at the end
        {1, 0xFFFFFFFF, 5, 14, 0, nullptr},
        {2, 0, 9, 0, 2, "Vienna"},
        {3, 0, 9, 0, 3, "Wien"},
        {0, 5, 9, 0, 2, "Oceania"},
        {0, 7, 1, 14, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " first " + std::to_string(c.first));
        GeoRecord records[9];
        std::memset(records, 0x5A, sizeof records);
        u32 filled = 99;
        // Keeps the request within the nine records of the local array, whatever a new row in the
        // table asks for.
        u32 count = c.count < 9 ? c.count : 9;
        EXPECT_EQ(GeoLocator_GetIndex(with.handle, c.level, c.first, count, &filled, records), c.rc);
        EXPECT_EQ(filled, c.filled);
        // Looks at the last record asked for, which lies beyond the delivered ones in the rows
        // that want more than exists. It has to be cleared even when the call returns 14.
        EXPECT_EQ(records[count - 1].countryCode[0] == 0x5A, false);  // cleared
        if (c.firstName == nullptr)
            continue;
        const char* name = c.level == 0   ? records[0].continentName
                           : c.level == 1 ? records[0].countryName
                           : c.level == 2 ? records[0].regionName
                                          : records[0].locationName;
        EXPECT_STREQ(name, c.firstName);
    }
    // Levels 2 and 3 are filled up to the continent.
    GeoRecord records[3];
    u32 filled = 0;
    ASSERT_EQ(GeoLocator_GetIndex(with.handle, 3, 0, 3, &filled, records), 0u);
    // The three records are Wien, Graz and the long name, so each check follows a different
    // location up to its region, its country or its continent.
    EXPECT_STREQ(records[0].regionName, "Vienna");
    EXPECT_STREQ(records[1].countryName, "Austria");
    EXPECT_EQ(Code(records[2].continentCode), "EU");
    // An unknown level writes no count.
    filled = 99;
    EXPECT_EQ(GeoLocator_GetIndex(with.handle, 4, 0, 3, &filled, records), 14u);
    // This differs from a known level with nothing left to list, where the same code 14 comes with
    // a count of 0.
    EXPECT_EQ(filled, 99u);
}

TEST(GeoLocator, MissingDatabaseAndVersionRecords) {
    GeoDb db(kDescription);
    ASSERT_TRUE(db.built);
    // A missing file is not an error at init: the handle is valid and works with empty tables, so
    // only the lookups tell that no data is there.
    Handle missing((db.dir.path() + "/absent.ldb").c_str());
    ASSERT_EQ(missing.rc, 0u);
    GeoRecord r;
    EXPECT_EQ(GeoLocator_FindIp4(missing.handle, Ip("10.0.0.1"), &r), 14u);
    GeoRecord q{};
    std::memcpy(q.countryCode, "AT", 2);
    EXPECT_EQ(GeoLocator_FindId(missing.handle, &q, &r), 14u);
    std::memcpy(q.continentCode, "EU", 2);
    // The country code has to be cleared, because a country that is given is tried before the
    // continent and would end the query with 14.
    std::memset(q.countryCode, 0, 2);
    EXPECT_EQ(GeoLocator_FindId(missing.handle, &q, &r), 0u);
    EXPECT_STREQ(r.continentName, "Europe");

    GeoDbVersionRecord* record = nullptr;
    char text[256] = "";
    ASSERT_EQ(GeoLocator_GetGldbVersion(missing.handle, &record, text, sizeof text), 0u);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->size, 56u);
    EXPECT_STREQ(PathOf(record), "");
    // The path is stored directly behind the 56 bytes of the record in the same block, even when
    // it is empty. Freeing the record therefore ends the path too, and it must be read before
    // that.
    EXPECT_EQ(reinterpret_cast<const char*>(record) + 56, PathOf(record));
    AntiSpam_FreeBuffer(record);
    EXPECT_EQ(std::string(text).rfind("GeoLocator: ", 0), 0u) << text;

    Handle loaded(db.path.c_str());
    ASSERT_EQ(GeoLocator_GetGldbVersion(loaded.handle, &record, text, sizeof text), 0u);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(PathOf(record), db.path);
    // Year, month and day are packed as 16, 8 and 8 bits, so 2025-06-07 is 0x07E90607. The time is
    // packed the same way: 08:09:10 is 0x0008090A.
    EXPECT_EQ(record->buildDate, (2025u << 16) | (6u << 8) | 7u);
    EXPECT_EQ(record->buildTime, (8u << 16) | (9u << 8) | 10u);
    EXPECT_EQ(record->databaseVersion, 42u);
    EXPECT_EQ(record->fileLength, std::filesystem::file_size(db.path));
    AntiSpam_FreeBuffer(record);
    EXPECT_NE(std::string(text).find(" (42) version: "), std::string::npos) << text;
    // A buffer of 32 bytes or less is not written.
    char small[32] = "untouched";
    // A null record pointer is allowed and asks for the text alone. The call still returns 0, so a
    // caller cannot tell from the code that its buffer was too small.
    EXPECT_EQ(GeoLocator_GetGldbVersion(loaded.handle, nullptr, small, sizeof small), 0u);
    EXPECT_STREQ(small, "untouched");
}

// Text numbers beyond the pool, a pool without its final zero and indexes
// outside their tables give empty fields, never reads outside the tables.
TEST(GeoLocator, DamagedTablesGiveEmptyFields) {
    GeoDb db("rawpool 0041757374726961\n"  // "", "Austria" without its zero
             "country -- 0 0\n"
             "country AT 9 1\n"           // continent index outside 0..6
             "country DE 3 77\n"          // text number beyond the pool
             "region XX 0 0\n"
             "location 0 0 0 0 0 0\n"
             "location 1 1 5 1 0 0\n"     // region index outside the table
             "location 2 9 0 1 0 0\n"     // country index outside the table
             "range 1.0.0.0 1\n"
             "range 2.0.0.0 2\n"
             "range 3.0.0.0 7\n");        // location index outside the table
    ASSERT_TRUE(db.built);
    Handle h(db.path.c_str());
    GeoRecord r;
    // Location 1 has a valid name and country but region 5, while the table holds only entry 0.
    // Country AT has continent 9. Each bad index empties only its own fields, and the name Austria
    // ends with the pool because its zero is missing.
    ASSERT_EQ(GeoLocator_FindIp4(h.handle, Ip("1.2.3.4"), &r), 0u);
    EXPECT_STREQ(r.locationName, "Austria");
    EXPECT_STREQ(r.regionName, "");
    EXPECT_STREQ(r.countryName, "Austria");
    EXPECT_STREQ(r.continentName, "");
    // A bad country index still counts as a hit: the location is found and only its country fields
    // stay empty.
    ASSERT_EQ(GeoLocator_FindIp4(h.handle, Ip("2.2.3.4"), &r), 0u);
    EXPECT_EQ(Code(r.countryCode), "");
    // A location index outside the table is treated like index 0: no location, code 14, but the
    // range itself is reported.
    EXPECT_EQ(GeoLocator_FindIp4(h.handle, Ip("3.2.3.4"), &r), 14u);
    EXPECT_EQ(IpText(r.rangeFirst), "3.0.0.0");

    GeoRecord q{};
    std::memcpy(q.countryCode, "DE", 2);
    // Text number 77 empties the country name only; continent number 3 is valid and gives Europe.
    ASSERT_EQ(GeoLocator_FindId(h.handle, &q, &r), 0u);
    EXPECT_STREQ(r.countryName, "");
    EXPECT_STREQ(r.continentName, "Europe");
}

// Queries on eight threads while the handle is reloaded between two
// databases: every answer is one of the two, none fails.
TEST(GeoLocator, ReloadSwapsUnderRunningQueries) {
    GeoDb a(kDescription);
    std::string other = kDescription;
    // Only text 3 changes, the name of location 100, so the two databases differ in exactly the
    // field that the threads compare.
    other.replace(other.find("text Wien"), 9, "text Nord");
    GeoDb b(other);
    ASSERT_TRUE(a.built && b.built);
    Handle h(a.path.c_str());

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                GeoRecord r;
                // The name is looked at only after a successful lookup, since the record has no
                // initial value. A failure and a foreign name both count as bad.
                if (GeoLocator_FindIp4(h.handle, Ip("10.0.0.9"), &r) != 0 ||
                    (std::strcmp(r.locationName, "Wien") != 0 && std::strcmp(r.locationName, "Nord") != 0))
                    bad++;
            }
        });
    GeoLocatorInitParams pb{};
    pb.size = sizeof pb;
    pb.database = b.path.c_str();
    // Round 0 switches to the second database. The odd rounds pass null and reload from the saved
    // parameters, which by then name the second database as well, so the handle never returns to
    // the first and the final lookup must give Nord.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(GeoLocator_Reload(h.handle, i % 2 == 0 ? &pb : nullptr), 0u);
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    GeoRecord r;
    ASSERT_EQ(GeoLocator_FindIp4(h.handle, Ip("10.0.0.9"), &r), 0u);
    EXPECT_STREQ(r.locationName, "Nord");
}

} // namespace
