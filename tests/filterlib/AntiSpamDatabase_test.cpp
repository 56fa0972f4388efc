// The antispam engine's database: every table built from databases that
// mkfilterdb and the independent Python writer make from one description,
// the registered-domain rule, the version report, the section reader, and
// the failures of init and reload.

#include "filterlib/antispam/AntiSpamApi.h"
#include "filterlib/antispam/AntiSpamEngine.h"
#include "FilterTestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

using filtertest::Writer;

// The expected counts in the tests below follow from these lines: three whitelist lines give two
// networks, three zones hold 2, 1 and 0 answers, and three rule lines fix the size of section 7.
// Changing a line here means recomputing those numbers.
const char kDescription[] = R"(version 4711
built 2026-03-04 05:06:07
rule 12 10 UNKNOWN_HOST
rule 32 -5 HAM_SIGN
rule 40 0 _HIDDEN
ruledesc 12 host of the client is unknown
blacklistnet 192.0.2.0/24 901
blacklistnet 192.0.2.128/25 902
whitelist 10.0.0.0/8
whitelist 10.1.0.0/16
whitelist 172.16.0.0/12
urldomain 77 Spam.Example
ignoredomain example.org
ignoredomain benign.test
zone 1 relays.bl.test
answer 50 127.0.0.2 255.255.255.255 1
answer 51 127.0.0.3 255.255.255.255 0
zone 3 uri.bl.test
answer 60 127.0.0.2 255.255.255.255 0
zone 5 digest.bl.test
suffix co.uk
suffix ac.jp
meta 90 0 12 32 1
blacklistip 198.51.100.7
blacklistip 198.51.100.3
bodytoken viagra 900 12
bodytoken hello -400 3
urltoken 0x1234ABCD 100 1
urladdress 203.0.113.9
digest 00112233445566778899aabbccddeeff
expression 100 0 /cheap/i || body
)";

u32 Number(const char* dotted) { return ntohl(inet_addr(dotted)); }

// Runs each test once per writer with the same expectations, so a difference between the two
// database formats fails for one of the parameters. Tests that just read go through Load and share
// cached files; a test that changes its database builds it in dir.
class AntiSpamDatabase : public ::testing::TestWithParam<Writer> {
protected:
    // A loaded engine of the description, or null.
    std::unique_ptr<AntiSpamEngine, void (*)(AntiSpamEngine*)> Load(const std::string& description,
                                                                     u32 options = 0, i32* rc = nullptr) {
        // Kept in the fixture because the version report is compared with this path. A second Load
        // in the same test overwrites it, so it names the database loaded last.
        path = Built(description);
        auto* engine = new AntiSpamEngine();
        AntiSpamInitParams params{sizeof params, 0, path.c_str(), nullptr, nullptr, 0, options};
        i32 result = engine->Load(&params);
        if (rc != nullptr)
            *rc = result;
        // A failed load still leaves an engine object to give back. The caller then gets null,
        // which is why the tests assert on the pointer before using it.
        if (result != 0) {
            engine->Release();
            engine = nullptr;
        }
        // The deleter ends the engine through Release, as the failure path above does, instead of
        // deleting it directly.
        return {engine, [](AntiSpamEngine* e) {
                    if (e != nullptr)
                        e->Release();
                }};
    }
    // Each database is built once per writer for the whole suite: the
    // writers are separate processes.
    std::string Built(const std::string& description) {
        // Static, because GoogleTest makes a new fixture object for each test, while the cached
        // files have to outlast them. It is declared before the map, so it is also destroyed after
        // it.
        static vxtest::TempDir shared;
        static std::map<std::pair<int, std::string>, std::string> built;
        // The writer is part of the key: the same description built by the other writer is a
        // different file and must not be taken for this one.
        auto key = std::make_pair(static_cast<int>(GetParam()), description);
        auto found = built.find(key);
        if (found != built.end())
            return found->second;
        // The map's size before the insertion numbers the file: db0.sdb, db1.sdb and so on. Names
        // stay unique because entries are not removed.
        std::string file = shared.path() + "/db" + std::to_string(built.size()) + ".sdb";
        // An ASSERT macro needs a void function, so a failed build is recorded and the path is
        // still cached and returned. The Load that follows then has to cope with whatever is at
        // that path.
        EXPECT_TRUE(filtertest::BuildAntiSpamDatabase(description, file, GetParam()));
        built[key] = file;
        return file;
    }
    vxtest::TempDir dir;
    std::string path;
};

TEST_P(AntiSpamDatabase, BuildsEveryTable) {
    auto engine = Load(kDescription);
    ASSERT_NE(engine, nullptr);

    RuleDefinition r = engine->Rule(12);
    EXPECT_EQ(r.number, 12u);
    EXPECT_EQ(r.points, 10);
    EXPECT_STREQ(r.name, "UNKNOWN_HOST");
    EXPECT_EQ(engine->Rule(32).points, -5);
    // Rule 5000 is not defined. The lookup answers with an empty name and 0 points instead of a
    // null name, so callers can use the result unchecked.
    EXPECT_STREQ(engine->Rule(5000).name, "");
    EXPECT_EQ(engine->Rule(5000).points, 0);
    EXPECT_STREQ(engine->Description(12), "host of the client is unknown");
    // Rule 32 is defined but has no ruledesc line; its description reads as an empty string, not
    // as null.
    EXPECT_STREQ(engine->Description(32), "");

    // Overlapping networks merge to the wider one.
    ASSERT_NE(engine->Whitelist(Number("10.1.2.3")), nullptr);
    EXPECT_EQ(engine->Whitelist(Number("10.1.2.3"))->mask, 0xFF000000u);
    EXPECT_NE(engine->Whitelist(Number("172.31.255.255")), nullptr);
    EXPECT_EQ(engine->Whitelist(Number("172.32.0.0")), nullptr);
    EXPECT_EQ(engine->Whitelist(Number("11.0.0.1")), nullptr);
    ASSERT_NE(engine->ManualBlacklist(Number("192.0.2.200")), nullptr);
    EXPECT_EQ(engine->ManualBlacklist(Number("192.0.2.200"))->value, 901u);
    EXPECT_EQ(engine->ManualBlacklist(Number("192.0.3.1")), nullptr);

    // Domain tables: case-insensitive blacklist over dotted tails, never the
    // last label alone; ignored domains case-sensitive.
    EXPECT_EQ(engine->BlacklistedDomainRule("www.spam.example"), 77u);
    EXPECT_EQ(engine->BlacklistedDomainRule("SPAM.EXAMPLE"), 77u);
    EXPECT_EQ(engine->BlacklistedDomainRule("example"), 0u);
    // The dotted tails of this name are itself and "example". Neither equals the stored domain, so
    // a match has to begin at a label and not in the middle of one.
    EXPECT_EQ(engine->BlacklistedDomainRule("notspam.example"), 0u);
    EXPECT_TRUE(engine->IsIgnoredDomain("a.b.example.org"));
    EXPECT_FALSE(engine->IsIgnoredDomain("example.orgx"));
    EXPECT_FALSE(engine->IsIgnoredDomain("Example.org"));

    EXPECT_TRUE(engine->IsBlacklistedAddress(Number("198.51.100.3")));
    EXPECT_TRUE(engine->IsBlacklistedAddress(Number("198.51.100.7")));
    EXPECT_FALSE(engine->IsBlacklistedAddress(Number("198.51.100.4")));
    EXPECT_TRUE(engine->IsUrlAddress(Number("203.0.113.9")));

    // Token hashes are the CRC-32 register without the final complement:
    // the complement of zlib's CRC-32.
    const TokenRecord* t = engine->BodyToken(~static_cast<u32>(std::stoul(
        vxtest::RunCapture("python3 -c 'import zlib; print(zlib.crc32(b\"viagra\"))'"))));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->score, 900);
    EXPECT_EQ(t->weight, 12);
    ASSERT_NE(engine->UrlToken(0x1234ABCD), nullptr);
    EXPECT_EQ(engine->UrlToken(0x1234ABCD)->score, 100);
    // The same hash is present as a URL token. Missing it here shows that body and URL tokens are
    // looked up in separate tables.
    EXPECT_EQ(engine->BodyToken(0x1234ABCD), nullptr);

    const u8 digest[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_TRUE(engine->HasDigest(digest));
    u8 other[16] = {};
    EXPECT_FALSE(engine->HasDigest(other));

    // Zones come back in the order of the description, and each answer belongs to the zone line
    // above it. The digest zone has no answer lines and is kept with a count of 0.
    ASSERT_EQ(engine->Zones().Count(), 3u);
    EXPECT_STREQ(engine->Zones()[0].name, "relays.bl.test");
    ASSERT_EQ(engine->Zones()[0].answerCount, 2u);
    EXPECT_EQ(engine->Zones()[0].answers[1].rule, 51u);
    EXPECT_EQ(engine->Zones()[0].answers[0].flags, 1u);
    EXPECT_EQ(engine->Zones()[2].answerCount, 0u);
    ASSERT_EQ(engine->MetaRules().Count(), 1u);
    EXPECT_EQ(engine->MetaRules()[0]->rule, 90u);
    EXPECT_EQ(engine->MetaRules()[0]->length, 12u);

    AsdbVersionRecord v{};
    engine->FillVersion(&v);
    EXPECT_EQ(v.databaseVersion, 4711u);
    // The date is packed as year, month and day in 16, 8 and 8 bits: 2026-03-04 gives 0x07EA0304.
    // The time below uses the same layout, so 05:06:07 gives 0x00050607.
    EXPECT_EQ(v.buildDate, 2026u << 16 | 3 << 8 | 4);
    EXPECT_EQ(v.buildTime, 5u << 16 | 6 << 8 | 7);
    EXPECT_EQ(v.relayZones, 1u);
    EXPECT_EQ(v.urlZones, 1u);
    EXPECT_EQ(v.digestZones, 1u);
    EXPECT_EQ(v.zoneAnswers, 3u);
    EXPECT_EQ(v.whitelistNetworks, 2u);
    EXPECT_EQ(v.ignoredDomains, 2u);
    EXPECT_EQ(v.ruleDefinitions, 3u);
    EXPECT_EQ(v.expressionRules, 1u);
    EXPECT_EQ(v.bodyTokens, 2u);
    EXPECT_EQ(v.urlTokens, 1u);
    EXPECT_EQ(v.blacklistedAddresses, 2u);
    EXPECT_EQ(v.urlAddresses, 1u);
    EXPECT_EQ(v.messageDigests, 1u);
    EXPECT_STREQ(v.databasePath, path.c_str());
}

TEST_P(AntiSpamDatabase, RegisteredDomains) {
    struct Case {
        const char* host;
        const char* withSuffixes;
        const char* without;
    };
    // Without suffixes the last two labels are the registered domain. A listed suffix needs one
    // label more: "a.b.shop.co.uk" gives "shop.co.uk" instead of "co.uk". A name that is itself a
    // suffix comes back whole, while a single label or a numeric address has no registered domain,
    // written as null.
    const Case cases[] = {
        {"www.example.com", "example.com", "example.com"},
        {"www.shop.co.uk", "shop.co.uk", "co.uk"},
        {"a.b.shop.co.uk", "shop.co.uk", "co.uk"},
        {"x.y.ac.jp", "y.ac.jp", "ac.jp"},
        {"co.uk", "co.uk", "co.uk"},
        {"localhost", nullptr, nullptr},
        {"192.0.2.1", nullptr, nullptr},
    };
    auto with = Load("suffix co.uk\nsuffix ac.jp\n");
    ASSERT_NE(with, nullptr);
    auto without = Load("rule 1 1 A\n");
    ASSERT_NE(without, nullptr);
    for (const Case& c : cases) {
        char out[256];
        bool found = with->RegisteredDomain(c.host, out, sizeof out);
        EXPECT_EQ(found, c.withSuffixes != nullptr) << c.host;
        // The buffer is compared just for hosts that are expected to have a domain; after a false
        // result its contents are not relied on.
        if (c.withSuffixes != nullptr) {
            EXPECT_STREQ(out, c.withSuffixes) << c.host;
        }
        found = without->RegisteredDomain(c.host, out, sizeof out);
        EXPECT_EQ(found, c.without != nullptr) << c.host;
        if (c.without != nullptr) {
            EXPECT_STREQ(out, c.without) << c.host;
        }
    }
}

TEST_P(AntiSpamDatabase, OptionsAndEmptySections) {
    // Directory only: every table empty.
    auto empty = Load("version 1\nemptysection 16\nemptysection 9\n");
    ASSERT_NE(empty, nullptr);
    AsdbVersionRecord v{};
    empty->FillVersion(&v);
    // A section that is listed but holds no data counts as an empty table and does not make the
    // load fail.
    EXPECT_EQ(v.messageDigests, 0u);
    EXPECT_EQ(v.ruleDefinitions, 0u);

    // Option bit 1 skips statistics and digests; bit 0 the descriptions.
    auto lean = Load(kDescription, kAntiSpamLoadNoStatistics | kAntiSpamLoadNoDescriptions);
    ASSERT_NE(lean, nullptr);
    lean->FillVersion(&v);
    // The description has entries for these four tables, so zeros prove that the option skipped
    // them. The blacklisted addresses further down keep their 2 entries, because the option does
    // not cover them.
    EXPECT_EQ(v.bodyTokens, 0u);
    EXPECT_EQ(v.urlTokens, 0u);
    EXPECT_EQ(v.urlAddresses, 0u);
    EXPECT_EQ(v.messageDigests, 0u);
    EXPECT_EQ(v.blacklistedAddresses, 2u);
    EXPECT_STREQ(lean->Description(12), "");
    // The name belongs to the rule definition, not to the description text, so it survives the
    // option that drops the descriptions.
    EXPECT_STREQ(lean->Rule(12).name, "UNKNOWN_HOST");
}

TEST_P(AntiSpamDatabase, InitReloadVersionAndSections) {
    // Built in the test's own directory and not through Built, since the file is overwritten,
    // emptied and deleted below. Doing that to a cached file would break other tests.
    path = dir.path() + "/antispam.sdb";
    ASSERT_TRUE(filtertest::BuildAntiSpamDatabase(kDescription, path, GetParam()));
    AntiSpamInitParams params{sizeof params, 0, path.c_str(), nullptr, nullptr, 0, 0};
    void* handle = AntiSpam_Init(&params);
    // Init reports failure as a pointer of value -1, not as null, so a null check would take a
    // failure for a valid handle.
    ASSERT_NE(handle, reinterpret_cast<void*>(-1));

    // A short record receives only its first 40 bytes.
    AsdbVersionRecord v;
    std::memset(&v, 0xAB, sizeof v);
    // The size going in is the caller's capacity, and the call replaces it with the full size, 92.
    // The 0xAB fill shows where writing stopped: databaseVersion lies within the 40 bytes,
    // whitelistNetworks behind them.
    v.size = 40;
    char text[200];
    EXPECT_EQ(AntiSpam_GetAsdbVersion(handle, &v, text, sizeof text), 0);
    EXPECT_EQ(v.size, 92u);
    EXPECT_EQ(v.databaseVersion, 4711u);
    EXPECT_EQ(v.whitelistNetworks, 0xABABABABu);
    EXPECT_NE(std::strstr(text, "AntiSpam: "), nullptr) << text;
    EXPECT_NE(std::strstr(text, "(4711) version: "), nullptr) << text;
    char small[12];
    AntiSpam_GetAsdbVersion(handle, nullptr, small, sizeof small);
    // Twelve bytes hold eleven characters and the terminator, so the text is cut right after the
    // first digit. The record pointer may be null when just the text is wanted.
    EXPECT_STREQ(small, "AntiSpam: 0");

    // The section reader: size query, then the rule definitions as written.
    u32 size = 0;
    EXPECT_EQ(AntiSpam_LoadAsdbSection(path.c_str(), 7, nullptr, 0, &size), 0);
    // Each definition takes 8 bytes and its name with the terminator: 24 + 13 + 9 + 8 = 54.
    EXPECT_EQ(size, 3u * 8 + sizeof("UNKNOWN_HOST") + sizeof("HAM_SIGN") + sizeof("_HIDDEN"));
    std::string buffer(size, '\0');
    EXPECT_EQ(AntiSpam_LoadAsdbSection(path.c_str(), 7, buffer.data(), size, &size), 0);
    // The first name starts behind its 8-byte head; comparing 13 bytes includes the terminator.
    EXPECT_EQ(std::memcmp(buffer.data() + 8, "UNKNOWN_HOST", 13), 0);
    EXPECT_EQ(AntiSpam_LoadAsdbSection(path.c_str(), 11, nullptr, 0, &size), 13);
    EXPECT_EQ(AntiSpam_LoadAsdbSection((dir.path() + "/none").c_str(), 7, nullptr, 0, &size), 3);

    // Reload reads the same file again; a damaged file keeps the old engine.
    ASSERT_TRUE(filtertest::BuildAntiSpamDatabase("version 4712\nrule 1 1 A\n", path, GetParam()));
    EXPECT_EQ(AntiSpam_Reload(handle), 0);
    // v.size holds 92 since the first call, so the fill is no longer cut at 40 bytes.
    AntiSpam_GetAsdbVersion(handle, &v, nullptr, 0);
    EXPECT_EQ(v.databaseVersion, 4712u);
    ASSERT_TRUE(filtertest::BuildAntiSpamDatabase("magic UFDB\nrule 1 1 A\n", path, GetParam()));
    // A wrong magic gives -2 and, below, a missing file gives -1. For the empty file just a
    // nonzero result is required.
    EXPECT_EQ(AntiSpam_Reload(handle), -2);
    filtertest::WriteText(path, "");
    EXPECT_NE(AntiSpam_Reload(handle), 0);
    std::remove(path.c_str());
    EXPECT_EQ(AntiSpam_Reload(handle), -1);
    AntiSpam_GetAsdbVersion(handle, &v, nullptr, 0);
    // Three reloads have failed by now, and the engine from the last good one still answers.
    EXPECT_EQ(v.databaseVersion, 4712u);
    AntiSpam_Exit(handle);
    AntiSpam_Exit(nullptr);

    // Init collapses every failure into -1.
    EXPECT_EQ(AntiSpam_Init(&params), reinterpret_cast<void*>(-1));
    // Without a database no file is read.
    params.engineFlags = kAntiSpamEngineNoDatabase;
    // The path still names the deleted file, so success here depends on the flag keeping Init from
    // opening it.
    handle = AntiSpam_Init(&params);
    ASSERT_NE(handle, reinterpret_cast<void*>(-1));
    AntiSpam_GetAsdbVersion(handle, &v, nullptr, 0);
    EXPECT_EQ(v.ruleDefinitions, 0u);
    AntiSpam_Exit(handle);
}

INSTANTIATE_TEST_SUITE_P(Writers, AntiSpamDatabase, ::testing::Values(Writer::Tool, Writer::Python),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                             // These names become part of the test names, where GoogleTest accepts
                             // just letters, digits and underscores.
                             return info.param == Writer::Tool ? "mkfilterdb" : "python";
                         });

} // namespace
