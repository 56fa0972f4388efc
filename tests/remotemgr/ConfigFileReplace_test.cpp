// Replacing the main configuration file: backup, rename, the state a
// failure leaves, and that a process killed at any moment leaves whole
// files only.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <vector>
#include <string>

#include "core/strings/FString.h"
#include "remotemgr/commands/ConfigFileReplace.h"
#include "streams/FileTestUtil.h"

namespace fs = std::filesystem;

namespace {

struct Dir {
    std::string path;
    explicit Dir(const char* base = "/tmp") {
        std::string pattern = std::string(base) + "/vxcfgrep_XXXXXX";
        path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~Dir() {
        if (!path.empty()) fs::remove_all(path);
    }
};

TEST(ConfigFileReplace, BackupFollowsTheFlagAndTheNewFileTakesTheName) {
    struct Case {
        const char* name;
        bool mainExists;
        bool makeBackup;
        const char* backupAfter;  // null: no backup file
    };
    const Case cases[] = {
        {"backup replaced by the old main file", true, true, "old"},
        {"backup in force stays", true, false, "older"},
        {"no main file yet", false, true, "older"},
    };
    for (const Case& c : cases) {
        Dir dir;
        const std::string main = dir.path + "/vigilox.conf";
        const std::string incoming = dir.path + "/rm-00000001";
        if (c.mainExists) filetest::WriteFile(main, "old");
        filetest::WriteFile(main + "~", "older");
        filetest::WriteFile(incoming, "new");
        ASSERT_TRUE(ReplaceConfigFile(incoming.c_str(), main.c_str(), c.makeBackup)) << c.name;
        EXPECT_EQ(filetest::ReadFile(main), "new") << c.name;
        EXPECT_EQ(filetest::ReadFile(main + "~"), c.backupAfter) << c.name;
        EXPECT_FALSE(fs::exists(incoming)) << c.name;
        // No temporary names left beside them.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2) << c.name;
    }
}

TEST(ConfigFileReplace, FailedBackupLeavesMainAndNewFile) {
    Dir dir;
    const std::string main = dir.path + "/vigilox.conf";
    const std::string incoming = dir.path + "/rm-00000002";
    filetest::WriteFile(main, "old");
    filetest::WriteFile(incoming, "new");
    // A directory in the backup's place: neither rename nor copy can take it.
    fs::create_directories(main + "~/inside");
    EXPECT_FALSE(ReplaceConfigFile(incoming.c_str(), main.c_str(), true));
    EXPECT_EQ(filetest::ReadFile(main), "old");
    EXPECT_EQ(filetest::ReadFile(incoming), "new");
}

TEST(ConfigFileReplace, CopiesAcrossFileSystems) {
    Dir shm("/dev/shm");
    Dir dir;
    struct stat a, b;
    if (shm.path.empty() || stat(shm.path.c_str(), &a) != 0 || stat(dir.path.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system for the temporary file";
    const std::string main = dir.path + "/vigilox.conf";
    const std::string incoming = shm.path + "/rm-00000003";
    filetest::WriteFile(main, "old");
    filetest::WriteFile(incoming, "new text\r\n");
    ASSERT_TRUE(ReplaceConfigFile(incoming.c_str(), main.c_str(), true));
    EXPECT_EQ(filetest::ReadFile(main), "new text\r\n");
    EXPECT_EQ(filetest::ReadFile(main + "~"), "old");
    EXPECT_FALSE(fs::exists(incoming));
}

// The new text cannot be written beside the main file (no room: a file-size
// limit plays the full disk): the failure names the file and the cause, and
// the main file, the older backup and the received text are as they were.
TEST(ConfigFileReplace, NoRoomForTheNewTextChangesNothing) {
    Dir shm("/dev/shm");
    Dir dir;
    struct stat a, b;
    if (shm.path.empty() || stat(shm.path.c_str(), &a) != 0 || stat(dir.path.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system for the temporary file";
    const std::string main = dir.path + "/vigilox.conf";
    const std::string incoming = shm.path + "/rm-00000005";
    filetest::WriteFile(main, "old");
    filetest::WriteFile(main + "~", "older");
    filetest::WriteFile(incoming, std::string(64 << 10, 'n'));
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        FString_G why;
        const bool replaced = ReplaceConfigFile(incoming.c_str(), main.c_str(), true, &why);
        const std::string line = (replaced ? "replaced " : "refused ") + std::string(why.CStr());
        if (write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
        _exit(0);
    }
    close(report[1]);
    std::string line;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(line, "refused cannot write a new file beside '" + main + "': File too large");
    EXPECT_EQ(filetest::ReadFile(main), "old");
    EXPECT_EQ(filetest::ReadFile(main + "~"), "older");
    EXPECT_EQ(filetest::ReadFile(incoming).size(), 64u << 10);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

// A child replaces the file again and again with one of two large texts;
// it is killed at random moments. Every time, the main file and the backup
// are one of the two texts in full.
TEST(ConfigFileReplace, KilledAtAnyMomentLeavesWholeFiles) {
    Dir dir;
    const std::string main = dir.path + "/vigilox.conf";
    const std::string texts[2] = {std::string(3 << 20, 'a') + "\r\n", std::string(2 << 20, 'b') + "\r\n"};
    filetest::WriteFile(main, texts[0]);
    std::mt19937 random(12345);
    for (int round = 0; round < 12; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            for (unsigned i = 0;; ++i) {
                const std::string incoming = dir.path + "/rm-" + std::to_string(getpid());
                filetest::WriteFile(incoming, texts[i & 1]);
                if (!ReplaceConfigFile(incoming.c_str(), main.c_str(), true)) _exit(3);
                if (i == 0 && write(ready[1], "x", 1) != 1) _exit(4);
            }
        }
        close(ready[1]);
        char byte;
        // The child has done one whole replacement: it is in its loop.
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        usleep(std::uniform_int_distribution<int>(0, 40000)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child failed with " << status;
        const std::string now = filetest::ReadFile(main);
        EXPECT_TRUE(now == texts[0] || now == texts[1]) << "round " << round << ": main file of " << now.size() << " bytes";
        const std::string backup = filetest::ReadFile(main + "~");
        EXPECT_TRUE(backup == texts[0] || backup == texts[1])
            << "round " << round << ": backup of " << backup.size() << " bytes";
    }
}

// What a write killed while it copied or linked leaves beside the main
// file and the backup goes with the next write; other files stay.
TEST(ConfigFileReplace, LeftoversOfAKilledWriteGoWithTheNext) {
    Dir dir;
    const std::string main = dir.path + "/vigilox.conf";
    const std::string incoming = dir.path + "/rm-00000004";
    filetest::WriteFile(main, "old");
    filetest::WriteFile(incoming, "new");
    const std::vector<std::string> leftovers = {main + ".0123456789abcdef", main + "~.fedcba9876543210"};
    for (const std::string& path : leftovers) filetest::WriteFile(path, "half");
    filetest::WriteFile(main + ".keep", "other");
    ASSERT_TRUE(ReplaceConfigFile(incoming.c_str(), main.c_str(), true));
    EXPECT_EQ(filetest::ReadFile(main), "new");
    EXPECT_EQ(filetest::ReadFile(main + "~"), "old");
    for (const std::string& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(main + ".keep"));
}

}  // namespace
