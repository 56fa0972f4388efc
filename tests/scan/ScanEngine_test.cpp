// The engine binding against the stand-in engine and its variants (without
// Q8SigQAUpdate, without Q8GetVersion), loaded from an installation
// directory's zorvekq7/ as the service loads it.

#include "scan/engine/ScanEngine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "EngineTree.h"
#include "core/winport/ModuleLoading.h"

namespace {

using enginetree::Count;
using enginetree::Tree;

// The service never exits its engine; the tests do, so that the leak check
// sees the engine's memory freed.
class TestEngine : public ScanEngine {
public:
    using ScanEngine::ScanEngine;
    ~TestEngine() { Unload(false); }
};

class ScanEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The database time is shown in local time: UTC here.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(ScanEngineTest, LoadReadsTheVersionsOfEngineAndDatabase) {
    Tree tree;
    tree.WriteDatabase(enginetree::SignatureList(77, ""));
    TestEngine engine(tree.install.c_str());
    ScanEngineVersions versions;
    ASSERT_EQ(engine.Load(&versions), 0) << tree.GlobalLog();
    EXPECT_EQ(versions.databaseSerial, 77u);
    EXPECT_STREQ(versions.databaseText, "04.03.2026 05:06:07 (77)");
    // The version text is the engine's number, one part per byte.
    HMODULE library = LoadLibraryExA(Q7_ENGINE_FULL, nullptr, 0);
    ASSERT_NE(library, nullptr);
    auto version = reinterpret_cast<Q8GetVersionFn>(GetProcAddress(library, "Q8GetVersion"));
    const u32 v = version();
    const std::string want = std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 0xFF) + "." +
                             std::to_string(v >> 8 & 0xFF) + "." + std::to_string(v & 0xFF);
    EXPECT_EQ(versions.engineVersion, want);
    EXPECT_TRUE(engine.HasSigQA());
    // A second load is a no-op.
    EXPECT_EQ(engine.Load(&versions), 0);
    EXPECT_EQ(Count(tree.GlobalLog(), "SIGQA"), 0u);
    engine.Unload(false);
    EXPECT_FALSE(engine.IsLoaded());
}

TEST_F(ScanEngineTest, FailedLoadsLeaveTheBindingUnloadedForARetry) {
    struct Case {
        const char* what;
        const char* engine;
        bool database;
        const char* logged;  // expected in the global log; "" nothing at all
    } cases[] = {
        {"without Q8GetVersion", Q7_ENGINE_NOVERSION, true, ""},
        {"without database", Q7_ENGINE_FULL, false, "call init finish 0 2 "},
    };
    for (const Case& c : cases) {
        Tree tree(c.engine);
        if (c.database) tree.WriteDatabase(enginetree::SignatureList(1, ""));
        TestEngine engine(tree.install.c_str());
        ScanEngineVersions versions;
        EXPECT_EQ(engine.Load(&versions), -1) << c.what;
        EXPECT_FALSE(engine.IsLoaded()) << c.what;
        EXPECT_EQ(engine.CheckUpdate(0, &versions), -1) << c.what;
        const std::string log = tree.GlobalLog();
        if (c.logged[0] == 0) {
            EXPECT_EQ(log, "") << c.what;
        } else {
            EXPECT_NE(log.find(c.logged + tree.install + "zorvekq7/"), std::string::npos) << c.what << ": " << log;
        }
        if (!c.database) {
            // The database arrives: the next attempt succeeds.
            tree.WriteDatabase(enginetree::SignatureList(2, ""));
            EXPECT_EQ(engine.Load(&versions), 0) << c.what;
            EXPECT_EQ(versions.databaseSerial, 2u);
        }
    }
    // No library at all.
    CTestDir empty;
    ScanEngine none((empty.Path() + "/").c_str());
    ScanEngineVersions versions;
    EXPECT_EQ(none.Load(&versions), -1);
}

TEST_F(ScanEngineTest, EngineWithoutSigQAUpdateLoadsWithoutSigQA) {
    Tree tree(Q7_ENGINE_NOSIGQA);
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    TestEngine engine(tree.install.c_str());
    ScanEngineVersions versions;
    ASSERT_EQ(engine.Load(&versions), 0);
    EXPECT_FALSE(engine.HasSigQA());
    EXPECT_FALSE(engine.ApplySigQA(true, tree.install.c_str()));
    EXPECT_EQ(Count(tree.GlobalLog(), "Cannot load SIGQA functions."), 1u) << tree.GlobalLog();
    EXPECT_EQ(Count(tree.GlobalLog(), "SIGQA is enabled"), 0u);
}

TEST_F(ScanEngineTest, SigQAFollowsTheSetting) {
    Tree tree;
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    TestEngine engine(tree.install.c_str());
    ScanEngineVersions versions;
    ASSERT_EQ(engine.Load(&versions), 0);
    EXPECT_FALSE(engine.ApplySigQA(false, ""));  // off and never on: no exit call
    EXPECT_TRUE(engine.ApplySigQA(true, (tree.install + "tmp/sigqa/").c_str()));
    EXPECT_TRUE(engine.ApplySigQA(true, (tree.install + "tmp/sigqa/").c_str()));  // initialised again
    EXPECT_EQ(Count(tree.GlobalLog(), "SIGQA is enabled"), 2u) << tree.GlobalLog();
    EXPECT_FALSE(engine.ApplySigQA(false, ""));
    EXPECT_FALSE(engine.IsSigQAActive());
}

TEST_F(ScanEngineTest, CheckUpdateFindsAndLoadsANewerDatabase) {
    Tree tree;
    tree.WriteDatabase(enginetree::SignatureList(5, ""));
    TestEngine engine(tree.install.c_str());
    ScanEngineVersions versions;
    ASSERT_EQ(engine.Load(&versions), 0);
    EXPECT_EQ(engine.CheckUpdate(0, &versions), 0);  // nothing new
    tree.WriteDatabase(enginetree::SignatureList(6, ""));
    // Mode 1 only looks: the old database stays in use.
    EXPECT_EQ(engine.CheckUpdate(1, &versions), 1);
    EXPECT_EQ(versions.databaseSerial, 5u);
    EXPECT_EQ(engine.CheckUpdate(1, &versions), 1);
    EXPECT_EQ(engine.CheckUpdate(0, &versions), 1);
    EXPECT_EQ(versions.databaseSerial, 6u);
    EXPECT_STREQ(versions.databaseText, "04.03.2026 05:06:07 (6)");
    EXPECT_EQ(engine.CheckUpdate(0, &versions), 0);
    // A damaged new file is found but not loaded: the old one stays, and the
    // outcome is not "nothing newer" but a failure that names the file.
    WriteText(tree.DatabasePath(), "Q7VDB damaged");
    EXPECT_EQ(engine.CheckUpdate(0, &versions), ScanEngine::kReloadFailed);
    EXPECT_EQ(std::string(engine.GetLoadFailure()),
              "the signature database '" + tree.DatabasePath() + "' cannot be read or failed its check");
    EXPECT_EQ(versions.databaseSerial, 6u);
    EXPECT_EQ(engine.CheckUpdate(ScanEngine::kReloadAlways, &versions), ScanEngine::kReloadFailed);
    // No database on disk at all is a failure too.
    ASSERT_EQ(unlink(tree.DatabasePath().c_str()), 0);
    EXPECT_EQ(engine.CheckUpdate(0, &versions), ScanEngine::kReloadFailed);
    EXPECT_EQ(std::string(engine.GetLoadFailure()), "the signature database '" + tree.DatabasePath() + "' is missing");
    EXPECT_EQ(versions.databaseSerial, 6u);
}

TEST_F(ScanEngineTest, KnownHeadersAndExecutables) {
    Tree tree;
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    TestEngine engine(tree.install.c_str());
    ScanEngineVersions versions;
    EXPECT_FALSE(engine.HasKnownHeader("MZ\x90\x00", 4));  // nothing loaded yet
    ASSERT_EQ(engine.Load(&versions), 0);
    struct Case {
        const char* bytes;
        u32 length;
        bool known;
        bool executableOrArchive;
    } cases[] = {
        {"MZ\x90\x00\x03\x00", 6, true, true},
        {"PK\x03\x04\x14\x00", 6, true, true},
        {"plain text here", 15, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine.HasKnownHeader(c.bytes, c.length), c.known) << c.bytes;
        EXPECT_EQ(engine.IsExecutableOrArchive(c.bytes, c.length) != 0, c.executableOrArchive) << c.bytes;
    }
}

}  // namespace
