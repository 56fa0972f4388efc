// The URL-category filter binding against the built filter library, loaded
// from antispam/ of a test installation directory with a URL database made
// by mkfilterdb: the switch, the load thread, categories, countries, texts,
// reloads with their alert and callback, and queries during reloads.

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "access/names/JoinGeoNames.h"
#include "access/names/UrlFilterNameTable.h"
#include "access/urlfilter/CURLfilter.h"
#include "access/urlfilter/UrlFilterAnswer.h"
#include "access/urlfilter/UrlFilterSwitch.h"
#include "core/containers/HeapCString.h"
#include "config/ConfigSnapshot.h"
#include "service/log/FZvLogD.h"
#include "streams/CfgTreeSupport.h"
#include "streams/store/CInfoStore.h"
#include "support/SampleFiles.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

u32 HostIp(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

// The reload-done callback: counts calls and remembers their flags.
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<bool> g_calls;

void OnReloaded(bool changed) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.push_back(changed);
    g_changed.notify_all();
}

// Waits until the callback has been called n times in all; false after 30 s.
bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> hold(g_lock);
    return g_changed.wait_for(hold, std::chrono::seconds(30), [n] { return g_calls.size() >= n; });
}

std::vector<bool> Calls() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_calls;
}

// Waits until no load is in progress; false after 30 s.
bool WaitForLoadEnd() {
    for (int i = 0; i < 15000; ++i) {
        if (GetUrlFilterLoadingName() == nullptr)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

const char kDatabase[] =
    "version 7\nbuilt 2025-06-07 08:09:10\n"
    "category news\ndomain news example.com\n"
    "category sports\ndomain sports sport.example.org\n"
    "desc en news News sites\n"
    "desc en sports Sports\ndesc de sports Sport\n"
    "country 10.0.0.0 AT\ncountry 10.1.0.0 US\ncountry 10.2.0.0 XX\n";

// A name set over a private copy of the current published table.
struct NameSet {
    explicit NameSet(PublishedNameTable& published) : table(published.CloneCurrent()) { set.table = table; }
    ~NameSet() { UrlFilterNameTable::Free(table); }
    UrlFilterNameTable* table;
    UrlFilterNameSet set;
    bool Has(const char* name) const {
        const i32 p = LookupNameNoCase(table, name);
        return p >= 0 && set.Test(static_cast<u32>(p));
    }
};

class UrlFilterBinding : public ::testing::Test {
protected:
    void SetUp() override {
        install = dir.path() + "/";
        std::filesystem::create_directories(install + "antispam");
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(install.c_str()), 0);
        g_zvlogGlobal.OpenFile((install + "global.log").c_str());
        // Alerts name this host: no look-up of the machine's name.
        auto* snapshot = new ConfigSnapshot();
        snapshot->hostName.SetCStr("gw.example.test");
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_calls.clear();
        }
        // A filter left by an earlier test in this process is switched away.
        if (std::string(GetCurrentUrlFilter()->GetName()) != "none")
            SwitchUrlFilter("none", nullptr, nullptr);
        g_categoryNameTable.ResetToBuiltIn();
    }
    void TearDown() override {
        g_zvlogGlobal.OpenFile("");
        ConfigSnapshot::SetCurrent(nullptr);
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
    }

    void InstallLibrary() {
        std::filesystem::copy_file(VX_FILTRA_LIB, install + "antispam/filtra_l64.so",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Builds antispam/urlfilter.udb (written aside, then renamed in).
    void BuildDatabase(const std::string& description) {
        std::ofstream(install + "udb.txt") << description;
        const std::string command = std::string(VX_MKFILTERDB) + " '" + install + "udb.txt' '" + install +
                                    "udb.new' && mv '" + install + "udb.new' '" + install + "antispam/urlfilter.udb'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void Configure(const std::string& text) {
        CCfgTree tree;
        ASSERT_TRUE(LoadCfg(&tree, text));
        ConfigureUrlFilter(&tree, nullptr, OnReloaded);
    }
    // Installs library and database and waits for the switch.
    void LoadFilter() {
        InstallLibrary();
        BuildDatabase(kDatabase);
        Configure("<zorvekudb>\nudb_enable yes\n</zorvekudb>\n");
        ASSERT_TRUE(WaitForCalls(1));
        ASSERT_STREQ(GetCurrentUrlFilter()->GetName(), "zorvekudb");
    }
    std::string Log() { return ReadFile(install + "global.log"); }

    vxtest::TempDir dir;
    std::string install;
    std::string oldCwd;
};

TEST_F(UrlFilterBinding, LoadsAndClassifies) {
    LoadFilter();
    const std::string log = Log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(ZorvekUDB initialized, info '\d\d\.\d\d\.2025 \d\d:\d\d:\d\d \(7\)')")))
        << log;
    EXPECT_NE(log.find("URLfilter: Switched to filter 'zorvekudb'"), std::string::npos) << log;
    EXPECT_EQ(Calls(), std::vector<bool>{true});
    char stored[CInfoStore::kValueSize];
    ASSERT_TRUE(g_infoStore.GetValueF(stored, "modules/udb"));
    EXPECT_STREQ(stored, UrlFilterInfoText);

    CURLfilter::base* filter = GetCurrentUrlFilter();
    struct Case {
        const char* url;
        const char* category;  // null: no category
    } cases[] = {{"http://www.example.com/page", "news"},
                 {"http://WWW.EXAMPLE.COM/", "news"},
                 {"https://sport.example.org/x", "sports"},
                 {"http://unknown.test/", nullptr}};
    for (const Case& c : cases) {
        NameSet categories(g_categoryNameTable);
        filter->Categorize(categories.set, c.url);
        if (c.category == nullptr) {
            EXPECT_TRUE(categories.set.IsEmpty()) << c.url;
        } else {
            EXPECT_TRUE(categories.Has(c.category)) << c.url;
            EXPECT_FALSE(categories.set.Test(0)) << c.url;
        }
    }

    struct Geo {
        const char* address;
        const char* country;    // JoinCountryNames, null: empty set
        const char* continent;  // JoinContinentNames, null: empty set
    } geos[] = {{"10.0.0.5", "AT", "EU"}, {"10.1.2.3", "US", "NA"}, {"9.9.9.9", nullptr, nullptr},
                // A code unknown to the built-in tables: no country, no continent.
                {"10.2.0.1", nullptr, nullptr}};
    for (const Geo& g : geos) {
        NameSet countries(g_countryNameTable);
        NameSet continents(g_continentNameTable);
        EXPECT_TRUE(filter->Geolocate(countries.set, continents.set, HostIp(g.address), 0));
        char* country = JoinCountryNames(countries.set, ",");
        char* continent = JoinContinentNames(continents.set, ",");
        EXPECT_STREQ(country, g.country) << g.address;
        EXPECT_STREQ(continent, g.continent) << g.address;
        std::free(country);
        std::free(continent);
    }

    struct Text {
        const char* language;
        const char* category;
        const char* text;
    } texts[] = {{"en", "news", "News sites"}, {"de", "news", "News sites"}, {"DE", "sports", "Sport"},
                 {"en", "nothing", ""}};
    for (const Text& t : texts) {
        char* out = nullptr;
        filter->GetCategoryText(t.language, t.category, &out);
        EXPECT_STREQ(out, t.text) << t.language << "/" << t.category;
        FreeHeapString(&out);
    }
    char* out = nullptr;
    filter->GetCountryName("de", "at", &out);
    EXPECT_STREQ(out, "Austria");
    filter->GetCountryName("en", "--", &out);
    EXPECT_STREQ(out, "N/A");
    filter->GetContinentName("en", "oc", &out);
    EXPECT_STREQ(out, "Oceania");
    filter->GetContinentName("en", "XX", &out);
    EXPECT_STREQ(out, "");
    FreeHeapString(&out);
}

TEST_F(UrlFilterBinding, MissingLibraryStaysNoneAndTriesAgain) {
    Configure("");
    ASSERT_TRUE(WaitForLoadEnd());
    EXPECT_EQ(Count(Log(), "ZorvekUDB: Failed to load shared library"), 1u) << Log();
    CURLfilter::base* filter = GetCurrentUrlFilter();
    EXPECT_STREQ(filter->GetName(), "none");
    NameSet categories(g_categoryNameTable);
    filter->Categorize(categories.set, "http://www.example.com/");
    EXPECT_TRUE(categories.set.Test(0));
    char* text = nullptr;
    filter->GetCategoryText("en", "news", &text);
    EXPECT_STREQ(text, "");
    NameSet countries(g_countryNameTable);
    NameSet continents(g_continentNameTable);
    filter->Geolocate(countries.set, continents.set, HostIp("10.0.0.5"), 0);
    char* country = JoinCountryNames(countries.set, ",");
    char* continent = JoinContinentNames(continents.set, ",");
    EXPECT_STREQ(country, "--");
    EXPECT_STREQ(continent, "");
    std::free(country);
    std::free(continent);
    EXPECT_TRUE(Calls().empty());

    // The next configuration load tries again, and now finds the library.
    InstallLibrary();
    BuildDatabase(kDatabase);
    Configure("");
    ASSERT_TRUE(WaitForCalls(1));
    EXPECT_STREQ(GetCurrentUrlFilter()->GetName(), "zorvekudb");
    EXPECT_EQ(Count(Log(), "ZorvekUDB: Failed to load shared library"), 1u);
}

TEST_F(UrlFilterBinding, DatabaseEnabledButMissingUsesTheListsAlone) {
    InstallLibrary();
    std::filesystem::create_directories(install + "lists/games");
    std::ofstream(install + "lists/games/domains") << "play.example.net\n";
    Configure("<zorvekudb>\nudb_enable yes\n<paths>\n000 " + install + "lists\n</paths>\n</zorvekudb>\n");
    ASSERT_TRUE(WaitForCalls(1));
    const std::string log = Log();
    // No database was ever installed here: a note, not a warning.
    EXPECT_NE(log.find("ZorvekUDB: no URL database installed as antispam/urlfilter.udb; URL categories come from "
                       "the URL lists alone"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("UDB enabled but not found"), std::string::npos) << log;
    EXPECT_NE(log.find("ZorvekUDB initialized, info 'userbased filter'"), std::string::npos) << log;
    NameSet categories(g_categoryNameTable);
    GetCurrentUrlFilter()->Categorize(categories.set, "http://play.example.net/");
    EXPECT_TRUE(categories.Has("games"));
}

// A fresh installation has the library but no database and no lists: one
// line says where the database goes, no failure is logged, and the next
// load after the database is installed starts the filter.
TEST_F(UrlFilterBinding, NothingToLoadSaysWhereTheDatabaseGoes) {
    InstallLibrary();
    Configure("");
    ASSERT_TRUE(WaitForLoadEnd());
    std::string log = Log();
    EXPECT_NE(log.find("ZorvekUDB: URL categories are off until a URL database is installed as "
                       "antispam/urlfilter.udb"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Initialize (UrlFilter) failed"), std::string::npos) << log;
    EXPECT_STREQ(GetCurrentUrlFilter()->GetName(), "none");
    // The next load (a reload of the configuration) says it no more.
    Configure("");
    ASSERT_TRUE(WaitForLoadEnd());
    log = Log();
    EXPECT_EQ(Count(log, "URL categories are off"), 1u) << log;
    EXPECT_EQ(log.find("UDB enabled but not found"), std::string::npos) << log;

    BuildDatabase(kDatabase);
    Configure("");
    ASSERT_TRUE(WaitForCalls(1));
    EXPECT_STREQ(GetCurrentUrlFilter()->GetName(), "zorvekudb");
    NameSet categories(g_categoryNameTable);
    GetCurrentUrlFilter()->Categorize(categories.set, "http://www.example.com/");
    EXPECT_TRUE(categories.Has("news"));
}

TEST_F(UrlFilterBinding, ReloadsOnChangedSettingsAndRaisesTheAlert) {
    LoadFilter();
    CURLfilter::base* filter = GetCurrentUrlFilter();
    const size_t initialized = Count(Log(), "ZorvekUDB initialized");
    ASSERT_EQ(initialized, 1u);

    // The same settings: no reload.
    Configure("<zorvekudb>\nudb_enable yes\n</zorvekudb>\n");
    // A changed flag: one reload on a thread of its own; nothing changed in
    // the database, so no alert and the callback says false.
    Configure("<zorvekudb>\nudb_enable yes\nreport_unknown_urls yes\n</zorvekudb>\n");
    ASSERT_TRUE(WaitForCalls(2));
    EXPECT_EQ(Calls(), (std::vector<bool>{true, false}));
    EXPECT_EQ(Count(Log(), "ZorvekUDB initialized"), 2u);
    EXPECT_EQ(Count(Log(), "URLFilter-Database"), 0u);

    // Only the version changed: the alert carries the old and the new text;
    // the category table is the same, so the callback says false.
    std::string description = kDatabase;
    description.replace(description.find("version 7"), 9, "version 8");
    BuildDatabase(description);
    const std::string before = UrlFilterInfoText;
    EXPECT_TRUE(ReloadUrlDatabase(filter));
    const std::string after = UrlFilterInfoText;
    EXPECT_NE(after.find("(8)"), std::string::npos) << after;
    EXPECT_EQ(Calls().back(), false);
    std::string log = Log();
    EXPECT_EQ(Count(log, "URLFilter-Database from"), 1u) << log;
    EXPECT_NE(log.find("udb_old: " + before), std::string::npos) << log;
    EXPECT_NE(log.find("udb_new: " + after), std::string::npos) << log;

    // A new category: the callback says true, and the new name resolves.
    BuildDatabase(description + "category shop\ndomain shop shop.example.com\n");
    ReloadUrlDatabase(filter);
    EXPECT_EQ(Calls().back(), true);
    NameSet categories(g_categoryNameTable);
    filter->Categorize(categories.set, "http://shop.example.com/");
    EXPECT_TRUE(categories.Has("shop"));
}

// A database that the library refuses: the engine in force keeps answering.
TEST_F(UrlFilterBinding, FailedReloadKeepsTheEngine) {
    LoadFilter();
    CURLfilter::base* filter = GetCurrentUrlFilter();
    const std::string before = UrlFilterInfoText;
    std::ofstream(install + "antispam/urlfilter.udb", std::ios::trunc) << "not a database";
    EXPECT_FALSE(ReloadUrlDatabase(filter));
    EXPECT_NE(Log().find("ZorvekUDB: Initialize (UrlFilter) failed, code 6"), std::string::npos) << Log();
    EXPECT_EQ(before, UrlFilterInfoText);
    EXPECT_EQ(Calls().back(), false);
    NameSet categories(g_categoryNameTable);
    filter->Categorize(categories.set, "http://www.example.com/");
    EXPECT_TRUE(categories.Has("news"));
    NameSet countries(g_countryNameTable);
    NameSet continents(g_continentNameTable);
    filter->Geolocate(countries.set, continents.set, HostIp("10.0.0.1"), 0);
    EXPECT_TRUE(countries.Has("AT"));
}

// A database that was in use and is gone at a reload needs the
// administrator: that is a warning.
TEST_F(UrlFilterBinding, DatabaseThatGoesMissingIsAWarning) {
    LoadFilter();
    EXPECT_EQ(Log().find("UDB enabled but not found"), std::string::npos) << Log();
    std::filesystem::remove(install + "antispam/urlfilter.udb");
    ReloadUrlDatabase(GetCurrentUrlFilter());
    EXPECT_NE(Log().find("ZorvekUDB: UDB enabled but not found, disabling UDB"), std::string::npos) << Log();
}

// Eight threads categorise and geolocate while the configuration changes and
// the database reloads: no query fails.
TEST_F(UrlFilterBinding, QueriesDuringReloads) {
    LoadFilter();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> queries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            NameSet categories(g_categoryNameTable);
            NameSet countries(g_countryNameTable);
            NameSet continents(g_continentNameTable);
            while (!stop.load()) {
                CURLfilter::base* filter = GetCurrentUrlFilter();
                filter->Categorize(categories.set, "http://www.example.com/a");
                filter->Geolocate(countries.set, continents.set, HostIp("10.0.0.9"), 0);
                if (!categories.Has("news") || !countries.Has("AT") || !continents.Has("EU"))
                    bad++;
                queries++;
            }
        });
    size_t calls = Calls().size();
    for (int i = 0; i < 4; ++i) {
        Configure(std::string("<zorvekudb>\nudb_enable yes\nreport_unknown_urls ") + (i % 2 == 0 ? "yes" : "no") +
                  "\n</zorvekudb>\n");
        ASSERT_TRUE(WaitForCalls(++calls));
        ReloadUrlDatabase(GetCurrentUrlFilter());
        ++calls;
    }
    while (queries.load() < 64)
        std::this_thread::yield();
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(UrlFilterAnswer, FieldsFromLastToFirst) {
    struct Case {
        const char* answer;
        const char* fields;  // joined with "|", in the order taken
    } cases[] = {
        {"news", "news"},
        {"news,\"odd,name\",,", "odd,name|news"},
        {",,a,,b,", "b|a"},
        {"\"quoted\"tail,x", "x|quoted"},
        {"ab\"c,d\"e,f", "f|ab\"c,d"},
        {"\"open,never closed", "open,never closed"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string got;
        ForEachCategoryField(c.answer, [&got](const char* field, u32 length) {
            if (!got.empty())
                got += "|";
            got.append(field, length);
            return true;
        });
        EXPECT_EQ(got, c.fields) << c.answer;
    }
    // At most 512 fields, empty ones included.
    std::string many;
    for (int i = 0; i < 600; ++i)  // every other field empty
        many += (i == 0 ? "" : ",") + (i % 2 == 0 ? std::string() : "n" + std::to_string(i));
    u32 taken = 0;
    std::string first;
    ForEachCategoryField(many.c_str(), [&](const char* field, u32 length) {
        ++taken;
        first.assign(field, length);
        return true;
    });
    EXPECT_EQ(taken, 256u);
    EXPECT_EQ(first, "n1");
}

} // namespace
