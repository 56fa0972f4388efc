/*
 * Checks how a named log takes its path, size limit and overflow mode from a configuration
 * snapshot, and what happens when the section is missing or the directory cannot be made. A test
 * builds a snapshot from text with a service mask, then either hands it straight to LoadConfig or
 * installs it as the current one and calls Update. The log's own mask is matched against that of
 * the snapshot to decide whether a file is opened. The current snapshot is shared by the whole
 * process, so the fixture clears it after each test.
 */
#include "service/log/FZvLogD.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "streams/CfgTreeSupport.h"
#include "streams/FileTestUtil.h"
#include "config/ConfigSnapshot.h"
#include "streams/ffile/FLogException.h"

namespace {

namespace fs = std::filesystem;
using filetest::ReadFile;
using filetest::WriteFile;

// Gives each test a fresh directory, so file checks cannot see the output of another test.
class FZvLogDTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zvlogd_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Without this the next test would start with the old snapshot installed, while
        // UpdateFollowsConfigurationSwap relies on there being none at first.
        ConfigSnapshot::SetCurrent(nullptr);
        fs::remove_all(dir);
    }

    // A snapshot holding one reference for the caller, loaded from text.
    static ConfigSnapshot* Snapshot(const std::string& text, u32 serviceMask) {
        // The new object starts with one reference. SetCurrent takes that one over, as the counts
        // of 1 after an install show; a test that does not install the snapshot has to call
        // ReleaseRef itself.
        ConfigSnapshot* s = new ConfigSnapshot();
        EXPECT_TRUE(LoadCfg(s, text)) << text;
        s->SetServiceMask(serviceMask);
        return s;
    }
    // The body must end with a line break, because the closing tag is appended directly behind it.
    static std::string Section(const char* name, const std::string& body) {
        return std::string("<LOG>\n<") + name + ">\n" + body + "</" + name + ">\n</LOG>\n";
    }
    // The fallback text makes an absent value show up as a readable mismatch and keeps a null
    // pointer out of the std::string.
    static std::string Value(ConfigSnapshot* s, const char* path) {
        return s->GetPathStringF("<missing>", "%s", path);
    }
    static std::string Message(FLogException& e) { return e.GetText(); }

    std::string dir;
};

// Checks the global log objects themselves, as set up during static construction, without loading
// any configuration into them.
TEST_F(FZvLogDTest, FourNamedLogs) {
    struct Case {
        FZvLogD* log;
        const char* module;
        const char* logName;
        // Bit mask of services: -1 has all bits set, 3 is bits 0 and 1, 124 is bits 2 to 6, and
        // 128 is bit 7.
        i32 mask;
        const char* section;
        const char* file;
    };
    const Case cases[] = {
        {&g_zvlogGlobal, "zvlog_global", "global", -1, "log/log_global", "vxlogfile.log"},
        {&g_zvlogProxy, "zvlog_proxy", "proxy", 3, "log/log_proxy", "proxy.log"},
        {&g_zvlogMail, "zvlog_mail", "mail", 124, "log/log_mail", "mail.log"},
        {&g_zvlogWebApi, "zvlog_webapi", "webapi", 128, "log/log_webapi", "webapi.log"},
    };
    const std::string pid = std::to_string(getpid());
    Module* newestFirst[4] = {};
    int found = 0;
    // Other modules in the registration list are skipped. The walk ends after four hits, which
    // keeps the array index in range.
    for (Module* m = Module::GetFirstModule(); m != nullptr && found < 4; m = m->GetNext())
        for (const Case& c : cases)
            if (m == c.log) newestFirst[found++] = m;
    ASSERT_EQ(found, 4);
    for (int i = 0; i < 4; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.module);
        EXPECT_STREQ(c.log->GetName(), c.module);
        // The module name without its "zvlog_" prefix and the process id make up the name:
        // "zvlog_mail" gives "vigilox/mail[pid]".
        EXPECT_EQ(std::string(c.log->Name()), std::string("vigilox/") + c.logName + "[" + pid + "]");
        EXPECT_EQ(c.log->GetServiceMask(), c.mask);
        EXPECT_STREQ(c.log->GetSectionPath(), c.section);
        EXPECT_STREQ(c.log->GetFileName(), c.file);
        // Constructed in table order: the registration list holds them newest first.
        EXPECT_EQ(newestFirst[3 - i], c.log);
        // The dependency may be resolved already or still be waiting by name, depending on how far
        // module setup has come, so either state is accepted.
        const CMyStringListT* pending = c.log->GetPendingDependencies();
        bool dependsOnConfig = false;
        const Module::PointerArray& deps = c.log->GetDependencies();
        for (u64 k = 0; k < deps.count; k++)
            if (strcasecmp(deps.At(k)->GetName(), "config") == 0) dependsOnConfig = true;
        EXPECT_TRUE(dependsOnConfig || pending != nullptr) << "no dependency on config";
    }

    // Only the exact lower-case prefix is stripped.
    FZvLogD other("ZVLOG_x", 1, "log/log_x", "x.log");
    EXPECT_EQ(std::string(other.Name()), "vigilox/ZVLOG_x[" + pid + "]");
}

TEST_F(FZvLogDTest, MissingSection) {
    // Only the global and web API logs may miss their section: they close
    // their file; the others fail and keep the last applied snapshot.
    struct Case {
        FZvLogD* named;
        const char* sectionName;
        const char* error;  // null: no error
    };
    // A null error marks the logs that may lack their section. The error text names the section
    // path, not the module.
    const Case cases[] = {
        {&g_zvlogGlobal, "LOG_GLOBAL", nullptr},
        {&g_zvlogProxy, "LOG_PROXY", "Config-section log/log_proxy not present"},
        {&g_zvlogMail, "LOG_MAIL", "Config-section log/log_mail not present"},
        {&g_zvlogWebApi, "LOG_WEBAPI", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectionName);
        // A local log with the mask, path and file name of the global one leaves the global object
        // unchanged. Its module name differs, so the choice between error and silence cannot
        // depend on that name.
        FZvLogD log("zvlog_test", c.named->GetServiceMask(), c.named->GetSectionPath(), c.named->GetFileName());
        const std::string sub = dir + "/" + c.sectionName;
        const std::string file = sub + "/" + c.named->GetFileName();
        // 0xff shares a bit with each of the four masks, so the first update does open the file.
        ConfigSnapshot* with = Snapshot(Section(c.sectionName, "path " + sub + "\n"), 0xff);
        ConfigSnapshot::SetCurrent(with);
        log.Update();
        ASSERT_TRUE(fs::exists(file));
        log.Print(0, "before");

        // A configuration without the section (its sibling sections present).
        ConfigSnapshot* without = Snapshot("<LOG>\n<LOG_OTHER>\npath /nowhere\n</LOG_OTHER>\n</LOG>\n", 0xff);
        ConfigSnapshot::SetCurrent(without);
        // The second round shows that a failed snapshot is not remembered as applied: Update tries
        // it again and throws again. For the other two logs the repeated call must stay quiet.
        for (int round = 0; round < 2; round++) {
            if (c.error != nullptr) {
                try {
                    log.Update();
                    ADD_FAILURE() << "no exception";
                } catch (FLogException& e) {
                    EXPECT_EQ(Message(e), c.error);
                }
                // The reference taken for the update was released.
                EXPECT_EQ(without->GetRefCount(), 1);
            } else {
                EXPECT_NO_THROW(log.Update());
            }
        }
        log.Print(0, "after");
        const std::string text = ReadFile(file);
        EXPECT_NE(text.find("before"), std::string::npos);
        // A failed log keeps writing to its file; a closed one writes nothing.
        EXPECT_EQ(text.find("after") != std::string::npos, c.error != nullptr) << text;
    }

    // The web API log without its section writes no file at all.
    FZvLogD webapi("zvlog_webapi_t", 128, "log/log_webapi", "webapi.log");
    // Holds the global section alone, so the web API log finds nothing of its own although LOG
    // exists.
    ConfigSnapshot* s = Snapshot(Section("LOG_GLOBAL", "path " + dir + "/g\n"), 0xff);
    webapi.LoadConfig(s);
    webapi.Print(0, "entry");
    EXPECT_FALSE(fs::exists(dir + "/webapi.log"));
    // The relative default place must stay empty too, not just the test directory.
    EXPECT_FALSE(fs::exists("log/webapi.log"));
    ConfigSnapshot::ReleaseRef(s);
    // ReleaseRef also clears the caller's pointer.
    EXPECT_EQ(s, nullptr);
}

// LoadConfig writes the completed values back into the snapshot, so both the stored texts and the
// state of the log are checked.
TEST_F(FZvLogDTest, CompletesSectionDefaults) {
    struct Case {
        const char* body;  // "%D" stands for the test directory in backslash form
        const char* path;  // below the test directory
        const char* maxsize;
        const char* overflow;
        // In bytes. A maxsize without a unit counts MiB: 20 is stored as "20480K" and gives 20 <<
        // 20 = 20971520. "512K" stays as it is, and a missing value becomes "10240K", that is 10
        // MiB.
        u64 limit;
    };
    const Case cases[] = {
        {"path %D\\logs\\proxy\\\nmaxsize 20\n", "/logs/proxy/proxy.log", "20480K", "savebak", 20ull << 20},
        {"path %D/logs/\nmaxsize 512K\noverflow trim\n", "/logs/proxy.log", "512K", "trim", 512ull << 10},
        {"path %D/logs\n", "/logs/proxy.log", "10240K", "savebak", 10ull << 20},
    };
    std::string backslashed = dir;
    for (char& ch : backslashed)
        if (ch == '/') ch = '\\';
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        std::string body = c.body;
        // Case 0 puts in the backslash form and must still yield a path with forward slashes; the
        // others use the plain directory. Every body needs a "%D", since replace throws when find
        // returns npos.
        body.replace(body.find("%D"), 2, i == 0 ? backslashed : dir);
        // 0x81 and the log's mask 3 share bit 0, so the file is opened. The SYSLOG block has no
        // type, and the completion is expected to fill in 3.
        ConfigSnapshot* s = Snapshot(Section("LOG_PROXY", body + "<SYSLOG>\nhost local\n</SYSLOG>\n"), 0x81);
        FZvLogD log("zvlog_test", 3, "log/log_proxy", "proxy.log");
        log.LoadConfig(s);
        const std::string full = dir + c.path;
        EXPECT_EQ(Value(s, "log/log_proxy/path"), full);
        EXPECT_EQ(Value(s, "log/log_proxy/maxsize"), c.maxsize);
        EXPECT_EQ(Value(s, "log/log_proxy/overflow"), c.overflow);
        EXPECT_EQ(Value(s, "log/log_proxy/syslog/type"), "3");
        EXPECT_STREQ(log.Path(), full.c_str());
        EXPECT_EQ(log.SizeLimit(), c.limit);
        EXPECT_TRUE(fs::is_regular_file(full));
        ConfigSnapshot::ReleaseRef(s);
    }

    // A section completed before the install is only read when applied:
    // the stored texts stay where they are (sessions may be reading them),
    // and the completed path does not gain the file name twice.
    {
        ConfigSnapshot* pre = Snapshot(Section("LOG_PROXY", "path " + dir + "/pre\nmaxsize 1M\n"), 0x81);
        CompleteNamedLogSections(pre);
        const std::string full = dir + "/pre/proxy.log";
        EXPECT_EQ(Value(pre, "log/log_proxy/path"), full);
        // Taken after the completion and before LoadConfig, to notice any later replacement of the
        // stored texts.
        const char* pathText = pre->GetPathStringF(nullptr, "log/log_proxy/path");
        const char* sizeText = pre->GetPathStringF(nullptr, "log/log_proxy/maxsize");
        const char* overflowText = pre->GetPathStringF(nullptr, "log/log_proxy/overflow");
        FZvLogD log("zvlog_test", 3, "log/log_proxy", "proxy.log");
        log.LoadConfig(pre);
        // Compares addresses, not characters: a value rewritten with equal text would fail here,
        // as readers could still hold the old pointer.
        EXPECT_EQ(pre->GetPathStringF(nullptr, "log/log_proxy/path"), pathText);
        EXPECT_EQ(pre->GetPathStringF(nullptr, "log/log_proxy/maxsize"), sizeText);
        EXPECT_EQ(pre->GetPathStringF(nullptr, "log/log_proxy/overflow"), overflowText);
        EXPECT_EQ(Value(pre, "log/log_proxy/path"), full);
        EXPECT_STREQ(log.Path(), full.c_str());
        EXPECT_TRUE(fs::is_regular_file(full));
        ConfigSnapshot::ReleaseRef(pre);
    }

    // A syslog type already given stays.
    ConfigSnapshot* s = Snapshot(Section("LOG_MAIL", "path " + dir + "\n<SYSLOG>\ntype 5\n</SYSLOG>\n"), 0x84);
    FZvLogD mail("zvlog_test", 124, "log/log_mail", "mail.log");
    mail.LoadConfig(s);
    EXPECT_EQ(Value(s, "log/log_mail/syslog/type"), "5");
    ConfigSnapshot::ReleaseRef(s);
}

// Walks one log through four snapshots. An Update with an unchanged snapshot must do nothing, and
// a new one must move the output to its file.
TEST_F(FZvLogDTest, UpdateFollowsConfigurationSwap) {
    FZvLogD log("zvlog_test", 3, "log/log_proxy", "proxy.log");
    log.Update();  // no snapshot installed yet: nothing happens
    EXPECT_STREQ(log.Path(), "");

    ConfigSnapshot* a = Snapshot(Section("LOG_PROXY", "path " + dir + "/a\nmaxsize 1\n"), 0x1);
    ConfigSnapshot::SetCurrent(a);
    log.Update();
    EXPECT_EQ(std::string(log.Path()), dir + "/a/proxy.log");
    EXPECT_EQ(log.SizeLimit(), 1ull << 20);
    // Applying the same snapshot again changes nothing (its path value is
    // already complete and would otherwise get the file name twice).
    log.Update();
    EXPECT_EQ(std::string(log.Path()), dir + "/a/proxy.log");
    // Update gives back the reference it takes while working, so just the installed one remains.
    EXPECT_EQ(a->GetRefCount(), 1);
    log.Print(0, "first");

    ConfigSnapshot* b = Snapshot(Section("LOG_PROXY", "path " + dir + "/b\nmaxsize 2\n"), 0x2);
    ConfigSnapshot::SetCurrent(b);
    log.Update();
    EXPECT_EQ(std::string(log.Path()), dir + "/b/proxy.log");
    EXPECT_EQ(log.SizeLimit(), 2ull << 20);
    log.Print(0, "second");
    EXPECT_NE(ReadFile(dir + "/a/proxy.log").find("first"), std::string::npos);
    // The entry written after the swap must not reach the old file.
    EXPECT_EQ(ReadFile(dir + "/a/proxy.log").find("second"), std::string::npos);
    EXPECT_NE(ReadFile(dir + "/b/proxy.log").find("second"), std::string::npos);

    // Every proxy service off: the path follows, the file stays the old one.
    ConfigSnapshot* c = Snapshot(Section("LOG_PROXY", "path " + dir + "\\c\\\nmaxsize 3\n"), 0x4);
    ConfigSnapshot::SetCurrent(c);
    log.Update();
    EXPECT_EQ(std::string(log.Path()), dir + "/c/proxy.log");
    // The limit belongs to the open file: it stays at 2 MiB although the new section says 3.
    EXPECT_EQ(log.SizeLimit(), 2ull << 20);
    log.Print(0, "third");
    EXPECT_NE(ReadFile(dir + "/b/proxy.log").find("third"), std::string::npos);
    // Even the directory of the new path is not created while the services are off.
    EXPECT_FALSE(fs::exists(dir + "/c"));

    // The configuration manager's direct call counts as applied.
    ConfigSnapshot* d = Snapshot(Section("LOG_PROXY", "path " + dir + "/d\n"), 0x1);
    // Loads before the install, so the Update below finds this snapshot already applied. Applying
    // it once more could append the file name to a path that is already complete.
    log.LoadConfig(d);
    ConfigSnapshot::SetCurrent(d);
    log.Update();
    EXPECT_EQ(std::string(log.Path()), dir + "/d/proxy.log");
}

TEST_F(FZvLogDTest, UnwritableDirectory) {
    // A regular file stands where a parent directory is needed, so creating the directory fails
    // for any user, even root, which a permission bit would not ensure.
    WriteFile(dir + "/plain", "not a directory");
    FZvLogD log("zvlog_test", 124, "log/log_mail", "mail.log");
    ConfigSnapshot* s = Snapshot(Section("LOG_MAIL", "path " + dir + "/plain/sub\n"), 0x4);
    try {
        log.LoadConfig(s);
        ADD_FAILURE() << "no exception";
    } catch (FLogException& e) {
        const std::string text = Message(e);
        // The message names the directory with a closing slash and without the log's file name.
        EXPECT_NE(text.find("ERROR: Failed to create directory '" + dir + "/plain/sub/'"), std::string::npos) << text;
        EXPECT_NE(text.find("(specified via option 'log/log_mail') - this log is not written to a file\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("aborting"), std::string::npos) << text;
    }
    // Switched off, nothing is opened, so the same section is accepted.
    s->SetServiceMask(0);
    EXPECT_NO_THROW(log.LoadConfig(s));
    ConfigSnapshot::ReleaseRef(s);
}

}  // namespace
