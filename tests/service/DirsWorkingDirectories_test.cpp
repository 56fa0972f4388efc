/*
 * Covers how configured working directories are checked, created and later emptied of stale files.
 * CheckConfigPath judges one value; SetupWorkingDirectories and SetupMailDirectories take the
 * paths from a snapshot, store the final names in its dirs member, make the directories and report
 * into a message string. CleanTemporaryFiles takes no argument and works from the current
 * snapshot, so set-up and SetCurrent have to come first. The root given to SetWorkingPathRoot
 * persists between calls, and the tests that set one clear it again with nullptr.
 */
#include "service/dirs/WorkingDirectories.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "config/ConfigSnapshot.h"
#include "streams/CfgTreeSupport.h"
#include "streams/FileTestUtil.h"

namespace {

namespace fs = std::filesystem;

class DirsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vxdirs_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        ConfigSnapshot::SetCurrent(nullptr);
        // remove_all deletes symbolic links without following them, so the links to /var and to
        // other directories made by the tests are harmless here.
        fs::remove_all(dir);
    }

    // A snapshot whose directories lie below dir.
    ConfigSnapshot* Snapshot(const std::string& text, u32 services) {
        ConfigSnapshot* s = new ConfigSnapshot();
        // EXPECT and not ASSERT, because ASSERT needs a function returning void.
        EXPECT_TRUE(LoadCfg(s, text)) << text;
        // The mask decides which mail directories are made: spool/in and spool/scan need SVC_SMTP.
        s->SetServiceMask(services);
        // The caller has to pass the snapshot to ReleaseRef or make it the current one.
        return s;
    }
    // Tests put their own line before this text to override a path, since the first value of a key
    // wins.
    std::string Paths() const {
        return "tmppath " + dir + "/tmp\nstorepath " + dir + "/store\nquarantinepath " + dir + "/q\n<smtp>\npath " + dir +
               "/spool\n</smtp>\n";
    }

    std::string dir;
};

TEST_F(DirsTest, CheckConfigPathRefusesEmptyAndClimbingPaths) {
    struct Case {
        const char* value;
        bool ok;
    };
    // Two dots in a row are refused wherever they stand, even in "x/..y", where they are only part
    // of a name. Single dots as in "a.b/c" pass, and so does an absolute path while no root is
    // set.
    const Case cases[] = {{"tmp/", true}, {"/var/tmp/vx", true}, {"a.b/c", true}, {"", false},
                          {"..", false},  {"tmp/../..", false},  {"x/..y", false}};
    for (const Case& c : cases) {
        FString_G messages;
        EXPECT_EQ(CheckConfigPath(messages, c.value, "storepath"), c.ok) << "\"" << c.value << "\"";
        const std::string expected =
            c.ok ? "" : std::string("ERROR: Invalid path '") + c.value + "' (specified via option 'storepath') - aborting\n";
        EXPECT_EQ(std::string(messages.CStr()), expected);
    }
}

// With the installation directory set as the root, a working path must
// resolve strictly below it: "/var/" would make the start-up clean-up empty
// /var/mail.
TEST_F(DirsTest, WorkingPathsMustResolveInsideTheInstallationDirectory) {
    fs::create_directories(dir + "/inside");
    // A path such as escape/mail looks as if it lay inside the directory but resolves to
    // /var/mail.
    fs::create_directory_symlink("/var", dir + "/escape");
    ASSERT_TRUE(SetWorkingPathRoot(dir.c_str()));
    // The error message prints the root with its links resolved, so the expected text needs the
    // same form. realpath allocates the buffer when given null, hence the free below.
    char* real = realpath(dir.c_str(), nullptr);
    const std::string root = real;
    free(real);
    struct Case {
        std::string value;
        bool ok;
    };
    // Relative values count from the root, and a path need not exist yet to pass. The root itself
    // is refused with or without the final slash, because only places strictly below it count. The
    // entry dir + "x/tmp" is a sibling whose name merely starts like the root: for a root /tmp/a
    // it would be /tmp/ax/tmp, which a plain prefix comparison would let through.
    const Case cases[] = {
        {"tmp/", true},        {dir + "/tmp", true},          {dir + "/inside/new/deeper/", true},
        {"log/global", true},  {"/var/", false},              {"/var/tmp/vx", false},
        {"/", false},          {dir, false},                  {dir + "/", false},
        {".", false},          {"escape/mail", false},        {dir + "/escape/", false},
        {dir + "x/tmp", false}, {"/nonexistent/tmp/", false},
    };
    for (const Case& c : cases) {
        FString_G messages;
        EXPECT_EQ(CheckConfigPath(messages, c.value.c_str(), "tmppath"), c.ok) << "\"" << c.value << "\"";
        const std::string expected = c.ok ? ""
                                          : "ERROR: Path '" + c.value +
                                                "' (specified via option 'tmppath') is not inside the installation "
                                                "directory '" + root + "' - aborting\n";
        EXPECT_EQ(std::string(messages.CStr()), expected) << c.value;
    }
    // A whole load refuses it with the option's name, and no root checks
    // nothing more than before.
    ConfigSnapshot* s = Snapshot("tmppath /var/\n" + Paths(), SVC_HTTP);
    FString_G messages;
    EXPECT_FALSE(SetupWorkingDirectories(s, (dir + "/conf/").c_str(), messages));
    EXPECT_NE(std::string(messages.CStr()).find("(specified via option 'tmppath') is not inside"), std::string::npos)
        << messages.CStr();
    ConfigSnapshot::ReleaseRef(s);
    // Clearing the root lifts the restriction: /var/tmp/vx, refused in the table above, passes
    // again.
    ASSERT_TRUE(SetWorkingPathRoot(nullptr));
    FString_G none;
    EXPECT_TRUE(CheckConfigPath(none, "/var/tmp/vx", "tmppath"));
}

TEST_F(DirsTest, WorkingDirectoriesAreMadeAndStored) {
    // Only SVC_HTTP is set, which leaves the mail relay off.
    ConfigSnapshot* s = Snapshot(Paths(), SVC_HTTP);
    FString_G messages;
    ASSERT_TRUE(SetupWorkingDirectories(s, (dir + "/conf/").c_str(), messages)) << messages.CStr();
    // The same message string is passed on, so it collects the reports of both set-up calls.
    ASSERT_TRUE(SetupMailDirectories(s, messages)) << messages.CStr();
    // conf/certs comes from the second argument of SetupWorkingDirectories, and mail, scan and
    // sigqa are derived from tmppath. spool/out is made even though the relay is off.
    for (const char* d : {"conf/certs", "tmp/mail", "tmp/scan", "tmp/sigqa", "store", "q", "spool/out"})
        EXPECT_TRUE(fs::is_directory(dir + "/" + d)) << d;
    // The relay is off: its in and scan directories are named but not made.
    EXPECT_FALSE(fs::exists(dir + "/spool/in"));
    EXPECT_FALSE(fs::exists(dir + "/spool/scan"));
    EXPECT_EQ(std::string(s->dirs.spoolIn.CStr()), dir + "/spool/in/");
    // Stored names end in a slash although the configured ones do not.
    EXPECT_EQ(std::string(s->dirs.tmp.CStr()), dir + "/tmp/");
    EXPECT_EQ(std::string(s->dirs.sigqa.CStr()), dir + "/tmp/sigqa/");
    EXPECT_EQ(std::string(s->dirs.quarantine.CStr()), dir + "/q/");
    // Test files are gone again.
    EXPECT_FALSE(fs::exists(dir + "/store/_ctest_"));
    const std::string text = messages.CStr();
    // rfind with position 0 can match only at the start, so this tests a prefix, including the
    // order in which the directories were made.
    EXPECT_EQ(text.rfind("Created directories: " + dir + "/conf/certs/ " + dir + "/tmp/ " + dir + "/tmp/mail/ ", 0), 0u)
        << text;
    EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
    ConfigSnapshot::ReleaseRef(s);

    // The same paths with the relay switched on: now the two spool directories missing before have
    // to appear.
    s = Snapshot(Paths(), SVC_HTTP | SVC_SMTP);
    FString_G again;
    ASSERT_TRUE(SetupMailDirectories(s, again)) << again.CStr();
    EXPECT_TRUE(fs::is_directory(dir + "/spool/in"));
    EXPECT_TRUE(fs::is_directory(dir + "/spool/scan"));
    ConfigSnapshot::ReleaseRef(s);
}

TEST_F(DirsTest, UncreatableDirectoryFailsWithItsOption) {
    // No directory can be made below a regular file, whatever rights the test runs with.
    filetest::WriteFile(dir + "/plainfile", "x");
    struct Case {
        const char* key;
        const char* option;
    };
    const Case cases[] = {{"quarantinepath", "quarantinepath"}, {"storepath", "storepath"}, {"tmppath", "tmppath"}};
    for (const Case& c : cases) {
        // The value comes first, so it wins over the one in Paths().
        ConfigSnapshot* s = Snapshot(std::string(c.key) + " " + dir + "/plainfile/sub\n" + Paths(), SVC_HTTP);
        FString_G messages;
        EXPECT_FALSE(SetupWorkingDirectories(s, (dir + "/conf/").c_str(), messages));
        EXPECT_NE(std::string(messages.CStr())
                      .find("ERROR: Failed to create directory '" + dir + "/plainfile/sub/' (specified via option '" +
                            c.option + "') - aborting\nCreate the directory manually and ensure it is writable\n"),
                  std::string::npos)
            << messages.CStr();
        ConfigSnapshot::ReleaseRef(s);
    }
    // The spool fails even with the relay off, as spool/out is still needed. The option is named
    // with its section, smtp/path.
    ConfigSnapshot* s = Snapshot("<smtp>\npath " + dir + "/plainfile\n</smtp>\n", SVC_HTTP);
    FString_G messages;
    EXPECT_FALSE(SetupMailDirectories(s, messages));
    EXPECT_NE(std::string(messages.CStr()).find("(specified via option 'smtp/path')"), std::string::npos);
    ConfigSnapshot::ReleaseRef(s);
}

TEST_F(DirsTest, EmptyOrClimbingKeysAreRefused) {
    for (const char* key : {"tmppath", "storepath", "quarantinepath"})
        for (const char* value : {"", "../elsewhere"}) {
            // The bad value stands before the good one from Paths() and wins, so the later line
            // must not rescue the load.
            ConfigSnapshot* s = Snapshot(std::string(key) + " " + value + "\n" + Paths(), SVC_HTTP);
            FString_G messages;
            EXPECT_FALSE(SetupWorkingDirectories(s, (dir + "/conf/").c_str(), messages)) << key << " " << value;
            EXPECT_NE(std::string(messages.CStr()).find(std::string("(specified via option '") + key + "')"),
                      std::string::npos)
                << messages.CStr();
            ConfigSnapshot::ReleaseRef(s);
        }
    EXPECT_FALSE(fs::exists("/elsewhere"));
}

TEST_F(DirsTest, CleanTemporaryFilesRemovesOnlyStaleFiles) {
    ConfigSnapshot* s = Snapshot(Paths(), SVC_HTTP);
    FString_G messages;
    ASSERT_TRUE(SetupWorkingDirectories(s, (dir + "/conf/").c_str(), messages));
    // The clean-up finds its directories through the current snapshot, so this has to follow the
    // set-up that stored them.
    ConfigSnapshot::SetCurrent(s);
    // In tmp itself the prefixes rm- and content- mark a stale file, in capitals too, as RM-2
    // shows. In tmp/mail and tmp/scan files go without such a prefix, hidden ones included. In the
    // quarantine it is the quarantine.copy. file that goes.
    const std::set<std::string> stale = {"tmp/rm-1", "tmp/content-abc", "tmp/RM-2", "tmp/mail/x.eml",
                                         "tmp/scan/part", "tmp/scan/.hidden", "q/quarantine.copy.0123456789abcdef"};
    // Near misses: xrm-1 has the prefix in the wrong place, while rm-1 and content-1 have the
    // right name in a directory where it does not count.
    const std::set<std::string> kept = {"tmp/keep.txt", "tmp/xrm-1",     "tmp/sigqa/rm-1",  "store/rm-1",
                                        "q/content-1",  "q/00000001.qu", "q/quarantine.log"};
    for (const std::string& f : stale) filetest::WriteFile(dir + "/" + f, "x");
    for (const std::string& f : kept) filetest::WriteFile(dir + "/" + f, "x");
    CleanTemporaryFiles();
    for (const std::string& f : stale) EXPECT_FALSE(fs::exists(dir + "/" + f)) << f;
    for (const std::string& f : kept) EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
    // The directories are emptied but must themselves survive, as they are made at set-up and not
    // by the clean-up.
    for (const char* d : {"tmp/mail", "tmp/scan", "tmp/sigqa"}) EXPECT_TRUE(fs::is_directory(dir + "/" + d)) << d;
}

// The clean-up never follows a link: a tmp/scan or tmp/mail that is a link
// to another directory is refused at load when a root is set, and the
// start-up clean-up leaves the target's files alone when it is not.
TEST_F(DirsTest, CleanUpNeverFollowsLinks) {
    // A sibling of dir, so it lies outside the root. TearDown does not reach it, which is why the
    // test removes it at its end.
    const std::string outside = dir + "-outside";
    fs::create_directories(outside);
    filetest::WriteFile(outside + "/precious", "x");
    fs::create_directories(dir + "/tmp");
    // The link exists before set-up, which therefore meets tmp/scan as a directory that is already
    // there.
    fs::create_directory_symlink(outside, dir + "/tmp/scan");
    filetest::WriteFile(outside + "/target", "x");
    // The name carries the stale prefix, so the clean-up will pick this link; its target must not
    // go with it.
    fs::create_symlink(outside + "/target", dir + "/tmp/rm-link");

    ASSERT_TRUE(SetWorkingPathRoot(dir.c_str()));
    ConfigSnapshot* refused = Snapshot(Paths(), SVC_HTTP);
    FString_G messages;
    // The tmppath value itself is inside the root. It is the link at tmp/scan below it that leads
    // out, and the refusal is reported under the option it derives from.
    EXPECT_FALSE(SetupWorkingDirectories(refused, (dir + "/conf/").c_str(), messages));
    EXPECT_NE(std::string(messages.CStr()).find("(specified via option 'tmppath') is not inside"), std::string::npos)
        << messages.CStr();
    ConfigSnapshot::ReleaseRef(refused);
    // The spool too.
    fs::create_directory_symlink(outside, dir + "/spool");
    ConfigSnapshot* spool = Snapshot(Paths(), SVC_HTTP);
    FString_G spoolMessages;
    // Here the configured spool directory is itself the link, so the mail set-up has to refuse it.
    EXPECT_FALSE(SetupMailDirectories(spool, spoolMessages));
    EXPECT_NE(std::string(spoolMessages.CStr()).find("(specified via option 'smtp/path') is not inside"),
              std::string::npos)
        << spoolMessages.CStr();
    ConfigSnapshot::ReleaseRef(spool);

    // Without a root the set-up accepts the links, so from here on only the clean-up's own
    // handling protects the files outside.
    ASSERT_TRUE(SetWorkingPathRoot(nullptr));
    ConfigSnapshot* s = Snapshot(Paths(), SVC_HTTP);
    FString_G unrooted;
    ASSERT_TRUE(SetupWorkingDirectories(s, (dir + "/conf/").c_str(), unrooted)) << unrooted.CStr();
    ConfigSnapshot::SetCurrent(s);
    CleanTemporaryFiles();
    // Files in tmp/scan are normally removed under names like "part" or ".hidden", so this one
    // survives only because the linked directory is not entered.
    EXPECT_TRUE(fs::exists(outside + "/precious"));
    EXPECT_TRUE(fs::exists(outside + "/target"));
    // is_symlink looks at the link and not at its target, which still exists at this point.
    EXPECT_FALSE(fs::is_symlink(dir + "/tmp/rm-link"));  // the link itself goes
    fs::remove_all(outside);
}

}  // namespace
