// The built filtra_l64.so as the service sees it: loaded by path, its
// exported names, a database beside the library found by default, the
// shared handle store, and queries on many threads while the handle is
// reloaded.

#include "filterlib/antispam/AntiSpamApi.h"
#include "filterlib/frame/FiltraApi.h"
#include "FilterTestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using filtertest::Writer;

// The service loads the library once and never unloads it (its handle
// store lives as long as the process); the tests do the same.
struct Library {
    // RTLD_NOW resolves the library's undefined functions during dlopen, so a missing dependency
    // shows as a null handle here and not as a crash in a later call. RTLD_LOCAL keeps the
    // exported names out of the global scope, so a copy loaded from another path is reached
    // through its own handle only.
    explicit Library(const std::string& path) { handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
    // The type F comes from the header's declaration while dlsym knows only the name, so nothing
    // checks that the two agree. The handle must be tested for null first, because glibc takes a
    // null handle as a search of the global scope instead of an error.
    template <typename F> F Get(const char* name) { return reinterpret_cast<F>(dlsym(handle, name)); }
    void* handle;
};

// Resolves the functions from one loaded library. The decltype operands are never evaluated, so
// the header supplies the types without the test calling or linking those functions directly. A
// name that is not exported leaves a null pointer, which is why the tests assert Complete() before
// the first call.
struct Api {
    explicit Api(Library& lib)
        : init(lib.Get<decltype(&UrlFilter_Init)>("UrlFilter_Init")),
          reload(lib.Get<decltype(&UrlFilter_Reload)>("UrlFilter_Reload")),
          exit(lib.Get<decltype(&UrlFilter_Exit)>("UrlFilter_Exit")),
          scan(lib.Get<decltype(&UrlFilter_Scan)>("UrlFilter_Scan")),
          version(lib.Get<decltype(&UrlFilter_GetUrldbVersion)>("UrlFilter_GetUrldbVersion")),
          freeBuffer(lib.Get<decltype(&AntiSpam_FreeBuffer)>("AntiSpam_FreeBuffer")) {}
    bool Complete() const { return init && reload && exit && scan && version && freeBuffer; }
    decltype(&UrlFilter_Init) init;
    decltype(&UrlFilter_Reload) reload;
    decltype(&UrlFilter_Exit) exit;
    decltype(&UrlFilter_Scan) scan;
    decltype(&UrlFilter_GetUrldbVersion) version;
    decltype(&AntiSpam_FreeBuffer) freeBuffer;
};

TEST(FiltraLibrary, ExportsExactlyItsEntryPoints) {
    // The -D option reads the dynamic symbol table, which is what dlsym sees, and --defined-only
    // drops the imports. Imports have no address column and would shift the three-word parsing
    // below.
    std::string out = vxtest::RunCapture(std::string("nm -D --defined-only '") + VX_FILTRA_LIB + "'");
    ASSERT_FALSE(out.empty());
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string address, type, name;
    while (lines >> address >> type >> name)
        names.insert(name);
    const std::set<std::string> want = {
        "AntiSpam_ExFunc",        "AntiSpam_FreeBuffer",          "AntiSpam_Init",
        "AntiSpam_Reload",        "AntiSpam_Exit",                "AntiSpam_GetAsdbVersion",
        "AntiSpam_LoadAsdbSection", "AntiSpam_AsdbPatch", "AntiSpam_StartScan", "AntiSpam_GetResult",
        "AntiSpam_GetResultHtml", "AntiSpam_Cancel",              "UrlFilter_CrcList",
        "UrlFilter_Exit",         "UrlFilter_GetCatDesc",         "UrlFilter_GetUrldbVersion",
        "UrlFilter_Init",         "UrlFilter_IpToCountry",        "UrlFilter_Reload",
        "UrlFilter_Scan",         "ostalib_InterlockedDecrement", "ostalib_InterlockedDecrement64",
        "ostalib_InterlockedExchange64", "ostalib_InterlockedIncrement", "ostalib_InterlockedIncrement64",
        "pMyWinportStore",        "zorvek_versionsinfo",          "GeoLocator_Init",
        "GeoLocator_Reload",      "GeoLocator_Exit",              "GeoLocator_FindIp4",
        "GeoLocator_FindId",      "GeoLocator_GetIndex",          "GeoLocator_GetGldbVersion",
    };
    // Comparing whole sets fails in both directions: a lost entry point breaks callers that look
    // it up by name, and an extra one means an internal symbol has become visible.
    EXPECT_EQ(names, want);
    EXPECT_EQ(std::filesystem::path(VX_FILTRA_LIB).filename(), "filtra_l64.so");
}

// The library installed in an antispam/ folder with urlfilter.udb beside it
// and a user list folder: an empty database path takes the default.
TEST(FiltraLibrary, DefaultDatabaseBesideTheLibraryAndMixedCaseUrl) {
    vxtest::TempDir dir;
    std::string antispam = dir.path() + "/antispam";
    std::filesystem::create_directories(antispam);
    // The library is copied so that its own folder is one the test controls. The default path is
    // derived from where the library lies, so loading the build output directly would look in the
    // build folder.
    std::filesystem::copy_file(VX_FILTRA_LIB, antispam + "/filtra_l64.so");
    // The implied category matters for the scan below: a hit on news must also report media,
    // although no domain is listed under media.
    ASSERT_TRUE(filtertest::BuildDatabase("version 7\ncategory news implies media\ndomain news example.com\n",
                                          antispam + "/urlfilter.udb", Writer::Tool));
    // The folder name games becomes the category name of the user list, with hosts in the file
    // domains and host-plus-path prefixes in the file urls.
    filtertest::WriteText(dir.path() + "/lists/games/domains", "play.example\n");
    filtertest::WriteText(dir.path() + "/lists/games/urls", "example.com/games\n");

    Library lib(antispam + "/filtra_l64.so");
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    Api api(lib);
    ASSERT_TRUE(api.Complete());
    std::string lists = dir.path() + "/lists";
    UrlFilterInitParams p{};
    p.size = sizeof p;
    p.lists = lists.c_str();
    p.database = "";
    void* h = nullptr;
    ASSERT_EQ(api.init(&p, &h), 0u);
    char buffer[8192];
    EXPECT_EQ(api.scan(h, "HTTP://WWW.Example.COM/Games/Index.html", buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "games,news,media");
    // A bare host without scheme or path is accepted as well, and it is found in the domains file
    // in spite of its capitals.
    EXPECT_EQ(api.scan(h, "Play.Example", buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "games");

    UrlDbVersionRecord* r = nullptr;
    char text[200];
    api.version(h, &r, text, sizeof text);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->databasePath, nullptr);
    // Both sides are made canonical, so a symbolic link in the temporary folder's path or a
    // different spelling of it does not fail the comparison.
    EXPECT_EQ(std::filesystem::canonical(r->databasePath), std::filesystem::canonical(antispam + "/urlfilter.udb"));
    // The library allocated this record, so it goes back through the library's own release
    // function, and only after databasePath has been read from it.
    api.freeBuffer(r);
    std::string version = text;
    // rfind with position 0 can match only at the start, so this is a prefix test. The 7 in the
    // next check is the version line of the description built above.
    EXPECT_EQ(version.rfind("UrlFilter: ", 0), 0u) << version;
    EXPECT_NE(version.find(" (7) + userbased filter version: 1.0.0"), std::string::npos) << version;
    api.exit(h);
}

// The antispam functions of the installed library: a null or empty path
// takes antispam.sdb beside the library, and scans run through it.
TEST(FiltraLibrary, AntiSpamDatabaseBesideTheLibrary) {
    vxtest::TempDir dir;
    std::string antispam = dir.path() + "/antispam";
    std::filesystem::create_directories(antispam);
    std::filesystem::copy_file(VX_FILTRA_LIB, antispam + "/filtra_l64.so");
    ASSERT_TRUE(filtertest::BuildAntiSpamDatabase("version 31\nrule 5 2 NESTED\n", antispam + "/antispam.sdb",
                                                  Writer::Python));
    Library lib(antispam + "/filtra_l64.so");
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto init = lib.Get<decltype(&AntiSpam_Init)>("AntiSpam_Init");
    auto version = lib.Get<decltype(&AntiSpam_GetAsdbVersion)>("AntiSpam_GetAsdbVersion");
    auto exitFn = lib.Get<decltype(&AntiSpam_Exit)>("AntiSpam_Exit");
    ASSERT_TRUE(init && version && exitFn);
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        // Positional initialisation: the structure size comes first and the database path third,
        // so a reordering of the fields in the header would have to be followed here.
        AntiSpamInitParams p{sizeof p, 0, path, nullptr, nullptr, 0, 0};
        void* h = init(&p);
        // A failed AntiSpam_Init is recognised by the handle value -1 and not by null, unlike the
        // UrlFilter functions, which return a code and pass the handle through a pointer.
        ASSERT_NE(h, reinterpret_cast<void*>(-1));
        AsdbVersionRecord r{};
        // Here the caller owns the record and states its size beforehand, so there is nothing to
        // free. The null text with length 0 asks for the record alone.
        r.size = sizeof r;
        version(h, &r, nullptr, 0);
        EXPECT_EQ(r.databaseVersion, 31u);
        ASSERT_NE(r.databasePath, nullptr);
        EXPECT_EQ(std::filesystem::canonical(r.databasePath),
                  std::filesystem::canonical(antispam + "/antispam.sdb"));
        exitFn(h);
    }
}

TEST(FiltraLibrary, StoreIsCreatedOnceAndAdoptedByLaterModules) {
    Library filtra(VX_FILTRA_LIB);
    ASSERT_NE(filtra.handle, nullptr) << dlerror();
    // For a variable dlsym returns its address, so own points at the module's pointer and *own is
    // the store itself. No init function has been called yet, so a filled pointer can only come
    // from loading.
    auto** own = filtra.Get<void**>("pMyWinportStore");
    ASSERT_NE(own, nullptr);
    ASSERT_NE(*own, nullptr) << "the library made its store when it was loaded";

    // A second module of this build: the same library under another path.
    vxtest::TempDir dir;
    std::string copy = dir.path() + "/filtra_l64.so";
    // The loader recognises a file it already has and returns the same handle for it. A real copy
    // is a different file and becomes a second module with its own variables.
    std::filesystem::copy_file(VX_FILTRA_LIB, copy);
    Library second(copy);
    ASSERT_NE(second.handle, nullptr) << dlerror();
    ASSERT_NE(second.handle, filtra.handle);
    auto** other = second.Get<void**>("pMyWinportStore");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, own) << "each module has its own variable";
    EXPECT_EQ(*other, *own) << "the module loaded later adopts the store";
}

TEST(FiltraLibrary, ScansOnEightThreadsWhileAnotherReloads) {
    vxtest::TempDir dir;
    std::string first = dir.path() + "/first.udb";
    std::string second = dir.path() + "/second.udb";
    std::string broken = dir.path() + "/broken.udb";
    // Each host has a different category in each database, so an answer shows which one served it,
    // and any mixture or empty text is recognised as wrong.
    ASSERT_TRUE(filtertest::BuildDatabase("domain news example.com\ndomain sport play.example\n", first,
                                          Writer::Tool));
    ASSERT_TRUE(filtertest::BuildDatabase("domain finance example.com\ndomain games play.example\n", second,
                                          Writer::Python));
    filtertest::WriteText(broken, "not a database");

    Library lib(VX_FILTRA_LIB);
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    Api api(lib);
    ASSERT_TRUE(api.Complete());
    UrlFilterInitParams p{};
    p.size = sizeof p;
    p.database = first.c_str();
    void* h = nullptr;
    ASSERT_EQ(api.init(&p, &h), 0u);

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<long> scans{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it; the rest is captured
        // by reference and must outlive the threads. Until they are joined no ASSERT may be used
        // here, since its early return would destroy joinable threads and end the process.
        threads.emplace_back([&, t] {
            char buffer[256];
            const char* url = t % 2 == 0 ? "www.example.com/page" : "PLAY.example";
            // The body runs before the flag is tested, so every thread scans at least once even if
            // the reloads finish before it starts.
            do {
                if (api.scan(h, url, buffer, sizeof buffer) != 0)
                    ++wrong;
                std::string got = buffer;
                bool ok = t % 2 == 0 ? (got == "news" || got == "finance") : (got == "sport" || got == "games");
                if (!ok)
                    ++wrong;
                ++scans;
            } while (!done.load());
        });
    }
    int reloads = 0;
    int failed = 0;
    for (int i = 0; i < 40; ++i) {
        UrlFilterInitParams q = p;
        // Even rounds load the second database and odd rounds the first, so round 39, the last
        // one, leaves the first in service.
        q.database = i % 2 == 0 ? second.c_str() : first.c_str();
        reloads += api.reload(h, &q) == 0;
        // A failing reload keeps the engine in service.
        q.database = broken.c_str();
        // The damaged file must be refused with code 6 in every round while the eight threads keep
        // scanning with the engine loaded just before it.
        failed += api.reload(h, &q) == 6;
    }
    // Reload from the saved parameters of the current engine.
    reloads += api.reload(h, nullptr) == 0;
    done = true;
    for (std::thread& t : threads)
        t.join();
    // Forty reloads from the loop and one with null parameters make 41. That last one reuses the
    // parameters of the engine in service, so the refused path of the damaged file must not have
    // been saved, or it would fail.
    EXPECT_EQ(reloads, 41);
    EXPECT_EQ(failed, 40);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(scans.load(), 8);
    char buffer[64];
    api.scan(h, "example.com", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "news") << "the last good database is the first one";
    api.exit(h);
}

} // namespace
