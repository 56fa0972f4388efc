// The UrlFilter functions on databases built by both writers and on list
// folders: categories of URLs, keys, version record and text, descriptions,
// countries, and loads that must fail.

#include "filterlib/frame/FiltraApi.h"
#include "filterlib/url/UrlKeyHash.h"
#include "unpack/vdb/VdbDatabase.h"
#include "FilterTestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>

namespace {

using filtertest::Writer;

const char kUrlDescription[] = R"(# test database
version 42
built 2026-01-02 03:04:05
category news implies media
category media
domain news example.com
url news b.c/page
domain sport sport.example.org
domain ignored_url safe.example.com
url shop shop.test/cart
domain media tv.example
desc en news News and current affairs
desc de news Nachrichten
webcache ^cache\.example\.net/fetch\?u=(.*)$
country 1.0.0.0 AU
country 2.0.0.0 FR
country 3.0.0.0 US
)";

struct UrlHandle {
    void* h = nullptr;
    ~UrlHandle() { UrlFilter_Exit(h); }
};

u32 Init(UrlHandle* handle, const char* lists, const std::string& database, u32 flags = 0) {
    UrlFilterInitParams p{};
    p.size = sizeof p;
    p.lists = lists;
    p.flags = flags;
    p.database = database.c_str();
    return UrlFilter_Init(&p, &handle->h);
}

std::string Scan(void* h, const char* url, u32* rc = nullptr, u64 size = 8192) {
    std::vector<char> buffer(size + 1, 'Z');
    u32 r = UrlFilter_Scan(h, url, buffer.data(), size);
    if (rc != nullptr)
        *rc = r;
    return buffer.data();
}

class UrlFilterDb : public ::testing::TestWithParam<Writer> {
protected:
    void SetUp() override {
        db = dir.path() + "/urlfilter.udb";
        ASSERT_TRUE(filtertest::BuildDatabase(kUrlDescription, db, GetParam()));
        ASSERT_EQ(Init(&handle, nullptr, db), 0u);
    }
    vxtest::TempDir dir;
    std::string db;
    UrlHandle handle;
};

TEST_P(UrlFilterDb, CategoriesOfUrls) {
    const std::string longHost(256, 'a');
    struct Case {
        const char* url;
        u32 rc;
        const char* want;
    };
    const Case cases[] = {
        {"example.com", 0, "news,media"},
        {"HTTP://WWW.EXAMPLE.COM/", 0, "news,media"},
        {"https://Example.Com:8443/any/path", 0, "news,media"},
        {"www.b.c/page", 0, "news,media"},
        {"www.b.c/page/more?x=1", 0, "news,media"},
        {"www.b.c/pag", 0, ""},
        {"b.c", 2, ""},
        {"10.1.2.3/x", 0, "private_ip"},
        {"172.20.0.1", 0, "private_ip"},
        {"192.168.1.1:80/", 0, "private_ip"},
        {"127.0.0.1", 0, "private_ip"},
        {"8.8.8.8", 0, "public_ip"},
        {"172.32.0.1", 0, "public_ip"},
        {"1.2.3.4.5", 0, ""},
        {"safe.example.com/x", 0, ""},
        {"shop.test/ca%52t", 0, "shop"},
        {"shop.test/cart?x=1", 0, "shop"},
        {"shop.test/car", 0, ""},
        {"shop.test/%63art", 0, "shop"},
        {"tv.example", 0, "media"},
        {"sub.sport.example.org/", 0, "sport"},
        {"cache.example.net/fetch?u=http%3A%2F%2Fsport.example.org%2Fx", 0, "sport"},
        {"", 2, ""},
        {longHost.c_str(), 2, ""},
    };
    for (const Case& c : cases) {
        u32 rc = 99;
        std::string got = Scan(handle.h, c.url, &rc);
        EXPECT_EQ(rc, c.rc) << c.url;
        EXPECT_EQ(got, c.want) << c.url;
    }
    std::string host255 = std::string(251, 'a') + ".com";
    u32 rc = 99;
    Scan(handle.h, host255.c_str(), &rc);
    EXPECT_EQ(rc, 0u) << "a host of 255 characters is still a host";
}

TEST_P(UrlFilterDb, NamesThatDoNotFitEndTheList) {
    // "sport" has 5 characters: it needs 5 + 3 bytes more than written.
    EXPECT_EQ(Scan(handle.h, "sport.example.org", nullptr, 8), "");
    EXPECT_EQ(Scan(handle.h, "sport.example.org", nullptr, 9), "sport");
    EXPECT_EQ(Scan(handle.h, "example.com", nullptr, 9), "news");
    EXPECT_EQ(Scan(handle.h, "example.com", nullptr, 1), "");
}

TEST_P(UrlFilterDb, DescriptionsAndCountries) {
    char buffer[64];
    EXPECT_EQ(UrlFilter_GetCatDesc(handle.h, "news", "en", buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "News and current affairs");
    EXPECT_EQ(UrlFilter_GetCatDesc(handle.h, "news", "de", buffer, 5), 0u);
    EXPECT_STREQ(buffer, "Nach");
    std::strcpy(buffer, "x");
    EXPECT_EQ(UrlFilter_GetCatDesc(handle.h, "news", "en", buffer, 1), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(UrlFilter_GetCatDesc(handle.h, "sport", "en", buffer, sizeof buffer), 1u);
    EXPECT_EQ(UrlFilter_GetCatDesc(handle.h, "news", "fr", buffer, sizeof buffer), 1u);

    EXPECT_EQ(AntiSpam_ExFunc(kAntiSpamExCategoryDescription, handle.h, "news", "en", buffer, 5u), 0);
    EXPECT_STREQ(buffer, "News");
    std::strcpy(buffer, "kept");
    EXPECT_EQ(AntiSpam_ExFunc(kAntiSpamExCategoryDescription, handle.h, "news", "en", buffer, 0u), 0);
    EXPECT_STREQ(buffer, "kept");
    EXPECT_EQ(AntiSpam_ExFunc(kAntiSpamExCategoryDescription, handle.h, "none", "en", buffer, 5u), -3);
    EXPECT_EQ(AntiSpam_ExFunc(3u), -1);

    struct Case {
        const char* address;
        u32 rc;
        const char* country;
    };
    const Case cases[] = {
        {"0.255.255.255", 14, ""}, {"1.0.0.0", 0, "AU"},       {"1.2.3.4", 0, "AU"},
        {"1.255.255.255", 0, "AU"}, {"2.0.0.0", 0, "FR"},      {"2.0.0.1", 0, "FR"},
        {"3.0.0.0", 0, "US"},       {"255.255.255.255", 0, "US"},
    };
    for (const Case& c : cases) {
        char country[3] = {'x', 'x', 'x'};
        EXPECT_EQ(UrlFilter_IpToCountry(handle.h, inet_addr(c.address), country), c.rc) << c.address;
        EXPECT_STREQ(country, c.country) << c.address;
    }
}

TEST_P(UrlFilterDb, VersionRecordAndText) {
    UrlDbVersionRecord* r = nullptr;
    char text[256];
    std::strcpy(text, "untouched");
    EXPECT_EQ(UrlFilter_GetUrldbVersion(handle.h, &r, text, 32), 0u);
    EXPECT_STREQ(text, "untouched") << "32 bytes or less: no text";
    ASSERT_NE(r, nullptr);
    // Categories: the three built-in ones, then the database's in order.
    std::vector<std::string> names;
    u64 size = 60;
    for (u32 i = 0; i < r->categoryCount; ++i) {
        names.push_back(r->categories[i].name);
        size += std::strlen(r->categories[i].name) + 17;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ignored_url", "public_ip", "private_ip", "news", "media", "sport",
                                               "shop"}));
    ASSERT_NE(r->databasePath, nullptr);
    EXPECT_EQ(std::string(r->databasePath), db);
    size += db.size() + 1;
    EXPECT_EQ(r->size, size);
    EXPECT_EQ(reinterpret_cast<char*>(r->categories), reinterpret_cast<char*>(r) + 60);
    EXPECT_EQ(r->databaseVersion, 42u);
    EXPECT_EQ(r->buildDate, 2026u << 16 | 1u << 8 | 2u);
    EXPECT_EQ(r->buildTime, 3u << 16 | 4u << 8 | 5u);
    EXPECT_EQ(r->fileLength, std::filesystem::file_size(db));
    EXPECT_EQ(r->databaseDomainKeys, 4u);
    EXPECT_EQ(r->databaseUrlKeys, 2u);
    EXPECT_EQ(r->listUrlEntries + r->listDomainEntries, 0u);
    EXPECT_EQ(r->libraryVersion, 1000000u);
    EXPECT_EQ(r->categories[3].domainKeys, 1u);
    EXPECT_EQ(r->categories[3].urlKeys, 1u);
    AntiSpam_FreeBuffer(r);

    EXPECT_EQ(UrlFilter_GetUrldbVersion(handle.h, nullptr, text, sizeof text), 0u);
    std::tm utc{};
    utc.tm_year = 2026 - 1900;
    utc.tm_mon = 0;
    utc.tm_mday = 2;
    utc.tm_hour = 3;
    utc.tm_min = 4;
    utc.tm_sec = 5;
    time_t t = timegm(&utc);
    std::tm local{};
    localtime_r(&t, &local);
    char want[128];
    std::snprintf(want, sizeof want, "UrlFilter: %02d.%02d.%04d %02d:%02d:%02d (42) version: 1.0.0", local.tm_mday,
                  local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_STREQ(text, want);
}

INSTANTIATE_TEST_SUITE_P(BothWriters, UrlFilterDb, ::testing::Values(Writer::Tool, Writer::Python),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                             return info.param == Writer::Tool ? std::string("Tool") : std::string("Python");
                         });

TEST(UrlFilterKeys, KeyHashVectors) {
    EXPECT_EQ(UrlKeyCrc64("abc", 3), 0xE7F47E5D3AEA413Dull);
    EXPECT_EQ(UrlKeyCrc64("", 0), 0xFFFFFFFFFFFFFFFFull);
}

TEST(UrlFilterKeys, CrcListAgreesWithThePythonWriter) {
    const std::vector<std::string> urls = {
        "example.com",
        "HTTP://WWW.Example.COM/Path/To%41x?q=a+b",
        "https://a.b.c.d.e:8080//x%2",
        "www.b.c/a%2Fb",
        "wwwx.org/%zz%4",
        "host.example/" "0123456789012345678901234567890123456789012345678901234567890123456789",
        "10.0.0.1/index.html",
    };
    std::map<std::string, std::string> python = filtertest::PythonKeys(urls);
    for (const std::string& url : urls) {
        char buffer[8192];
        u32 n = UrlFilter_CrcList(url.c_str(), 64, buffer, sizeof buffer);
        EXPECT_EQ(n, std::strlen(buffer)) << url;
        const std::string& want = python[url];
        ASSERT_FALSE(want.empty()) << url;
        EXPECT_EQ(std::string(buffer), want) << url;
    }
}

TEST(UrlFilterKeys, CrcListLimits) {
    char buffer[512];
    // Domain keys of 16, 12 and 4 bytes; the first path key would be 13.
    u32 n = UrlFilter_CrcList("www.example.com/ab", 12, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer).size(), n);
    EXPECT_EQ(std::count(buffer, buffer + n, '\n'), 3);
    EXPECT_NE(std::strstr(buffer, ",16\n"), nullptr);
    EXPECT_NE(std::strstr(buffer, ",12\n"), nullptr);
    EXPECT_NE(std::strstr(buffer, ",4\n"), nullptr);

    std::strcpy(buffer, "x");
    EXPECT_EQ(UrlFilter_CrcList("www.example.com", 64, buffer, 25), 0u);
    EXPECT_STREQ(buffer, "");
    // Lines of 22, 22 and 21 characters; a line is written while what was
    // written so far plus 26 fits in the buffer.
    struct Case {
        u32 size;
        u32 written;
    };
    for (Case c : {Case{26, 22}, Case{47, 22}, Case{48, 44}, Case{69, 44}, Case{70, 65}}) {
        EXPECT_EQ(UrlFilter_CrcList("www.example.com", 64, buffer, c.size), c.written) << "size " << c.size;
        EXPECT_EQ(std::strlen(buffer), c.written) << "size " << c.size;
    }
    EXPECT_EQ(UrlFilter_CrcList("abc", 64, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST(UrlFilterKeys, KeysOfEquivalentSpellings) {
    // A decoded letter is lower-cased; a '%' with one hex digit at the end
    // is keyed as the two characters; a "domains" line and a "urls" line with
    // its "/" share one key.
    auto keys = [](const char* url) {
        char buffer[4096];
        UrlFilter_CrcList(url, 100, buffer, sizeof buffer);
        std::string s = buffer;
        return s.substr(s.rfind("0x"));
    };
    EXPECT_EQ(keys("host.org/a%41b"), keys("host.org/aab"));
    EXPECT_EQ(keys("host.org/a%4"), keys("host.org/A%4"));
    EXPECT_NE(keys("host.org/a%4"), keys("host.org/a"));
    EXPECT_EQ(keys("host.org/a+b"), keys("host.org/a%20b"));
}

TEST(UrlFilterLists, ListsOnlyWithSourceLines) {
    vxtest::TempDir dir;
    std::string lists = dir.path() + "/lists";
    filtertest::WriteText(lists + "/social/domains", "fb.com\nabc\nTwitter.COM\r\n");
    filtertest::WriteText(lists + "/social/urls", "example.org/Profile\n");
    filtertest::WriteText(lists + "/both/domains", "same.org\n");
    filtertest::WriteText(lists + "/other/urls", "same.org/\n");
    filtertest::WriteText(lists + "/ignored_url/urls", "fb.com/ok\n");
    filtertest::WriteText(lists + "/notalist/readme", "x.example.com\n");
    UrlHandle handle;
    UrlFilterInitParams p{};
    p.size = sizeof p;
    p.lists = lists.c_str();
    p.flags = kUrlFilterFlagSourceLines;
    p.database = nullptr;
    ASSERT_EQ(UrlFilter_Init(&p, &handle.h), 0u);

    std::string line3 = "social Line 3 File " + lists + "/social/domains   ";
    EXPECT_EQ(Scan(handle.h, "twitter.com"), line3);
    EXPECT_EQ(Scan(handle.h, "www.twitter.com/x"), line3);
    EXPECT_EQ(Scan(handle.h, "EXAMPLE.org/profile"), "social Line 1 File " + lists + "/social/urls   ");
    EXPECT_EQ(Scan(handle.h, "abc.abc"), "");
    EXPECT_EQ(Scan(handle.h, "fb.com/ok/more"), "") << "an ignored_url entry silences the rest";
    std::string both = Scan(handle.h, "same.org");
    // Two categories of one key; their order is the order the folders were
    // read in.
    EXPECT_NE(both.find("both Line 1 File " + lists + "/both/domains   "), std::string::npos) << both;
    EXPECT_NE(both.find("other Line 1 File " + lists + "/other/urls   "), std::string::npos) << both;
    EXPECT_NE(both.find("   ,\n"), std::string::npos) << both;
    EXPECT_EQ(Scan(handle.h, "x.example.com"), "");

    char text[128];
    UrlFilter_GetUrldbVersion(handle.h, nullptr, text, sizeof text);
    EXPECT_STREQ(text, "UrlFilter: userbased filter version: 1.0.0");
    UrlDbVersionRecord* r = nullptr;
    UrlFilter_GetUrldbVersion(handle.h, &r, nullptr, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->listDomainEntries, 3u);
    EXPECT_EQ(r->listUrlEntries, 3u);
    EXPECT_EQ(r->databasePath, nullptr);
    AntiSpam_FreeBuffer(r);
}

// A plain file given as a list source is read as an archive: its items
// "<category>/domains" and "<category>/urls" (also with '\\') are lists;
// deeper or other items are not. Archives made by python's zipfile and by
// tar.
TEST(UrlFilterLists, ArchiveSources) {
    vxtest::TempDir dir;
    const std::string zip = dir.path() + "/lists.zip";
    const std::string tarFile = dir.path() + "/more.tar";
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('social/domains', 'fb.com\\nabc\\nTwitter.COM\\r\\n')\n"
        "    z.writestr('news\\\\urls', 'example.org/Paper\\n')\n"
        "    z.writestr('deep/more/domains', 'deep.example.com\\n')\n"
        "    z.writestr('domains', 'top.example.com\\n')\n"
        "    z.writestr('social/readme', 'x.example.com\\n')\n";
    filtertest::WriteText(dir.path() + "/make.py", script);
    ASSERT_EQ(std::system(("python3 " + dir.path() + "/make.py " + zip).c_str()), 0);
    filtertest::WriteText(dir.path() + "/t/games/urls", "play.example.net/x\n");
    ASSERT_EQ(std::system(("tar -cf " + tarFile + " -C " + dir.path() + "/t games/urls").c_str()), 0);

    const std::string sources = zip + ", " + tarFile;
    UrlHandle handle;
    UrlFilterInitParams p{};
    p.size = sizeof p;
    p.lists = sources.c_str();
    p.flags = kUrlFilterFlagSourceLines;
    p.database = nullptr;
    ASSERT_EQ(UrlFilter_Init(&p, &handle.h), 0u);

    EXPECT_EQ(Scan(handle.h, "www.twitter.com/x"), "social Line 3 File " + zip + "->social/domains   ");
    const std::string news = Scan(handle.h, "EXAMPLE.org/paper");
    EXPECT_EQ(news.rfind("news Line 1 File " + zip + "->news", 0), 0u) << news;
    EXPECT_EQ(Scan(handle.h, "play.example.net/x"), "games Line 1 File " + tarFile + "->games/urls   ");
    for (const char* none : {"deep.example.com", "top.example.com", "x.example.com"})
        EXPECT_EQ(Scan(handle.h, none), "") << none;

    UrlDbVersionRecord* r = nullptr;
    UrlFilter_GetUrldbVersion(handle.h, &r, nullptr, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->listDomainEntries, 2u);
    EXPECT_EQ(r->listUrlEntries, 2u);
    AntiSpam_FreeBuffer(r);

    // A plain file that is no archive contributes nothing.
    filtertest::WriteText(dir.path() + "/plain.txt", "fb.com\n");
    const std::string plain = dir.path() + "/plain.txt";
    UrlHandle none;
    p.lists = plain.c_str();
    EXPECT_NE(UrlFilter_Init(&p, &none.h), 0u);
}

TEST(UrlFilterLists, DatabaseAndListsTogether) {
    vxtest::TempDir dir;
    std::string db = dir.path() + "/urlfilter.udb";
    ASSERT_TRUE(filtertest::BuildDatabase(kUrlDescription, db, Writer::Tool));
    std::string lists = dir.path() + "/lists";
    filtertest::WriteText(lists + "/News/domains", "local-news.test\n");
    filtertest::WriteText(dir.path() + "/more/Local/urls", "example.com/local\n");
    // Blanks and tabs around the entries go; a wildcard in the last
    // component picks folders; a missing path contributes nothing.
    std::string sources = " " + lists + "/N*\t, " + dir.path() + "/more/Local ," + dir.path() + "/missing";
    UrlHandle handle;
    ASSERT_EQ(Init(&handle, sources.c_str(), db), 0u);
    EXPECT_EQ(Scan(handle.h, "local-news.test"), "News,media") << "list and database share the category";
    EXPECT_EQ(Scan(handle.h, "example.com/local/x"), "News,Local,media");
    char text[160];
    UrlFilter_GetUrldbVersion(handle.h, nullptr, text, sizeof text);
    EXPECT_NE(std::strstr(text, "(42) + userbased filter version: 1.0.0"), nullptr) << text;
}

TEST(UrlFilterLoad, HandlesThatAreNone) {
    UrlFilter_Exit(nullptr);
    UrlFilter_Exit(reinterpret_cast<void*>(-1));
    char buffer[16] = "x";
    EXPECT_EQ(UrlFilter_Scan(nullptr, "example.com", buffer, sizeof buffer), 2u);
    EXPECT_STREQ(buffer, "");
    void* h = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(UrlFilter_Init(nullptr, &h), 6u);
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1234)) << "a failed init leaves the handle alone";
}

TEST(UrlFilterLoad, LoadsThatFail) {
    vxtest::TempDir dir;
    std::string db = dir.path() + "/urlfilter.udb";
    UrlHandle handle;
    // No database, no lists.
    EXPECT_EQ(Init(&handle, nullptr, dir.path() + "/missing.udb"), 6u);
    // Only the built-in categories.
    ASSERT_TRUE(filtertest::BuildDatabase("category ignored_url\ndomain public_ip x.example\n", db, Writer::Tool));
    EXPECT_EQ(Init(&handle, nullptr, db), 6u);
    // The antispam magic is not a URL database; the virus database's is read.
    ASSERT_TRUE(filtertest::BuildDatabase("magic ASDB\ndomain news example.com\n", db, Writer::Python));
    EXPECT_EQ(Init(&handle, nullptr, db), 6u);
    ASSERT_TRUE(filtertest::BuildDatabase("magic Q7VDB\ndomain news example.com\n", db, Writer::Python));
    EXPECT_EQ(Init(&handle, nullptr, db), 0u);
    EXPECT_EQ(Scan(handle.h, "example.com"), "news");
    UrlFilter_Exit(handle.h);
    handle.h = nullptr;

    // One flipped byte anywhere in a section fails its checksum.
    ASSERT_TRUE(filtertest::BuildDatabase("domain news example.com\n", db, Writer::Python));
    std::string bytes = filtertest::ReadText(db);
    bytes[bytes.size() - 3] ^= 0x20;
    filtertest::WriteText(db, bytes);
    EXPECT_EQ(Init(&handle, nullptr, db), 6u);
    // A folder in place of the database file is a missing database.
    EXPECT_EQ(Init(&handle, nullptr, dir.path()), 6u);
}

TEST(UrlFilterLoad, WebCacheUrlsAreExpandedToABoundedDepth) {
    vxtest::TempDir dir;
    std::string db = dir.path() + "/urlfilter.udb";
    // The second pattern captures its whole input: expanding it would only
    // find the same text again.
    ASSERT_TRUE(filtertest::BuildDatabase("domain sport sport.example.org\n"
                                          "domain wrapper wrap.example\n"
                                          "webcache ^wrap\\.example/(.*)$\n"
                                          "webcache ^(loop\\.example.*)$\n",
                                          db, Writer::Python));
    UrlHandle handle;
    ASSERT_EQ(Init(&handle, nullptr, db), 0u);
    auto wrapped = [](int times) {
        std::string url = "sport.example.org/x";
        for (int i = 0; i < times; ++i)
            url = "wrap.example/" + url;
        return url;
    };
    EXPECT_EQ(Scan(handle.h, wrapped(1).c_str()), "sport,wrapper");
    EXPECT_EQ(Scan(handle.h, ("http://" + wrapped(4)).c_str()), "sport,wrapper");
    EXPECT_EQ(Scan(handle.h, wrapped(5).c_str()), "wrapper") << "four levels deep at most";
    EXPECT_EQ(Scan(handle.h, wrapped(500).c_str()), "wrapper");
    u32 rc = 99;
    EXPECT_EQ(Scan(handle.h, "loop.example/sport.example.org", &rc), "");
    EXPECT_EQ(rc, 0u);
}

// A category directory with a broken record fails the load.
TEST(UrlFilterLoad, DamagedCategoryRecordsFailTheLoad) {
    struct Case {
        const char* what;
        u32 length;      // record length field
        u32 nameOffset;
        u32 impliedOffset;
        u32 actual;      // bytes present in the section
        u32 rc;
    };
    const Case cases[] = {
        {"sound record", 30, 24, 0, 30, 0},
        {"implied name", 40, 24, 30, 40, 0},
        {"shorter than its fields", 20, 24, 0, 30, 6},
        {"longer than the section", 64, 24, 0, 30, 6},
        {"longer than 2048 bytes", 3000, 24, 0, 3000, 6},
        {"name outside the record", 30, 40, 0, 30, 6},
        {"name inside the fields", 30, 8, 0, 30, 6},
        {"implied name outside", 30, 24, 31, 30, 6},
        {"name not terminated", 30, 24, 0, 30, 6},
        {"trailing bytes too few for a record", 30, 24, 0, 40, 6},
    };
    vxtest::TempDir dir;
    for (const Case& c : cases) {
        std::vector<u8> record(c.actual, 0);
        std::memcpy(record.data(), &c.length, 4);
        std::memcpy(record.data() + 16, &c.nameOffset, 4);
        std::memcpy(record.data() + 20, &c.impliedOffset, 4);
        std::memcpy(record.data() + 24, "games", 6);
        if (c.impliedOffset == 30)
            std::memcpy(record.data() + 30, "media", 6);
        if (std::string(c.what) == "name not terminated")
            std::memset(record.data() + 24, 'x', 6);
        VdbDatabase database;
        database.AppendToSection(256, record.data(), static_cast<u32>(record.size()));
        std::string path = dir.path() + "/case.udb";
        static const u8 kMagic[8] = {'U', 'F', 'D', 'B', 0, 0, 0, 0};
        SetVdbMagic(kMagic, nullptr);
        ASSERT_EQ(database.SaveToFile(path.c_str(), false), 0);
        SetVdbMagic(nullptr, nullptr);
        UrlHandle handle;
        EXPECT_EQ(Init(&handle, nullptr, path), c.rc) << c.what;
    }
}

} // namespace
