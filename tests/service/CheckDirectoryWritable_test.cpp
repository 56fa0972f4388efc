/*
 * Runs CheckDirectoryWritable on scratch directories and compares its three results: the returned
 * bool, the directory string, which comes back rewritten, and the text appended to a message
 * string. The last argument decides whether the disk is touched: with true a missing directory is
 * made and writing is tried, with false only the string changes. Success, creation, a read-only
 * directory and an impossible place each have their own test. The read-only case runs in a forked
 * child, because it may have to give up root for good.
 */
#include "service/base/CheckDirectoryWritable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/FileTestSupport.h"

namespace {

// An empty FString becomes "" without a call of CStr(), so the comparisons do not depend on what
// CStr() gives for one.
std::string Str(FString& s) { return s.IsEmpty() ? "" : std::string(s.CStr()); }

TEST(CheckDirectoryWritable, ExistingDirectoryPassesQuietly) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    FString messages, directory;
    directory.AssignCStr(dir.Path().c_str());
    EXPECT_TRUE(CheckDirectoryWritable(messages, directory, "tmppath", true));
    // The path comes back with a slash appended, so that callers can add a file name directly.
    EXPECT_EQ(Str(directory), dir.Path() + "/");
    EXPECT_EQ(Str(messages), "");
    // The write check must not leave its probe file behind.
    EXPECT_FALSE(Exists(dir / "_ctest_"));
}

TEST(CheckDirectoryWritable, WithoutTheTestOnlyNormalises) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    FString messages, directory;
    // The literal holds one backslash: a\b has to come back as a/b/, and not even the parent "a"
    // may appear on disk.
    std::string missing = dir / "a\\b";
    directory.AssignCStr(missing.c_str());
    EXPECT_TRUE(CheckDirectoryWritable(messages, directory, "storepath", false));
    EXPECT_EQ(Str(directory), dir / "a/b/");
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(Str(messages), "");
}

// A fresh tree's directories are made without a warning: the ones made one
// after another share one line.
TEST(CheckDirectoryWritable, CreatesMissingTreesOnOneLine) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    FString messages, directory, second, third;
    // Text already present shows that the function appends to the messages and does not replace
    // them.
    messages.AssignCStr("earlier\n");
    std::string want = dir / "tmp/mail/deep/";
    directory.AssignCStr((dir / "tmp\\mail/deep").c_str());
    EXPECT_TRUE(CheckDirectoryWritable(messages, directory, "tmppath", true));
    EXPECT_EQ(Str(directory), want);
    struct stat st;
    ASSERT_EQ(stat(want.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(Exists(want + "_ctest_"));
    EXPECT_EQ(Str(messages), "earlier\nCreated directories: " + want + "\n");

    // The last line of the messages is still the "Created directories" one, so the next path is
    // put before its newline, after a space.
    second.AssignCStr((dir / "store").c_str());
    EXPECT_TRUE(CheckDirectoryWritable(messages, second, "storepath", true));
    EXPECT_EQ(Str(messages), "earlier\nCreated directories: " + want + " " + dir / "store/" + "\n");
    // An existing one adds nothing; after another message a new line starts.
    EXPECT_TRUE(CheckDirectoryWritable(messages, second, "storepath", true));
    messages.AppendCString("later\n");
    third.AssignCStr((dir / "quarantine").c_str());
    EXPECT_TRUE(CheckDirectoryWritable(messages, third, "quarantinepath", true));
    EXPECT_EQ(Str(messages), "earlier\nCreated directories: " + want + " " + dir / "store/" +
                                 "\nlater\nCreated directories: " + dir / "quarantine/" + "\n");
}

// An existing directory the service cannot write in (conf/ read-only) is
// not claimed to be missing: the message says why it cannot be written.
TEST(CheckDirectoryWritable, NamesWhyAnExistingDirectoryIsNotWritable) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string target = dir / "certs/";
    // Mode 0555 lets the directory be listed and entered but not written.
    ASSERT_EQ(mkdir(target.c_str(), 0555), 0);
    // Root writes whatever the mode says: the check runs as nobody then.
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        // The unprivileged child must be able to pass through the parent directory, or the failure
        // would not be about certs/ itself.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The change of user stays in the child, and the result comes back through the pipe, since a
    // failed expectation in there would not reach this process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (asRoot && setresuid(65534, 65534, 65534) != 0) _exit(2);
        FString messages, directory;
        directory.AssignCStr(target.c_str());
        const bool ok = CheckDirectoryWritable(messages, directory, "certs", true);
        const std::string text = (ok ? "ok\n" : "failed\n") + Str(messages);
        // Codes 2 and 3 tell a failed change of user from a short write. _exit keeps the child
        // from running the test program's destructors and exit handlers.
        if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
        _exit(0);
    }
    // With this copy of the write end open, read would never see the end of the data and the loop
    // below would hang.
    close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Reaping comes after the pipe is drained, so a child blocked on a full pipe cannot deadlock
    // with this wait.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, "failed\nERROR: Directory '" + target +
                       "' (specified via option 'certs') is not writable: Permission denied - aborting\n"
                       "Make the directory writable for the service\n");
    EXPECT_FALSE(Exists(target + "_ctest_"));
}

TEST(CheckDirectoryWritable, ReportsAPlaceThatCannotHoldADirectory) {
    // A path below a regular file fails even for root.
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    WriteText(dir / "file", "x");
    FString messages, directory;
    std::string target = dir / "file/quarantine/";
    directory.AssignCStr(target.c_str());
    EXPECT_FALSE(CheckDirectoryWritable(messages, directory, "quarantinepath", true));
    // Here the failed write is announced before the attempt to create; a creation that succeeds
    // leaves no such warning.
    EXPECT_EQ(Str(messages), "Warning: File-write in directory '" + target +
                                 "' failed - trying to create directory\n"
                                 "ERROR: Failed to create directory '" + target +
                                 "' (specified via option 'quarantinepath') - aborting\n"
                                 "Create the directory manually and ensure it is writable\n");
    EXPECT_EQ(ReadText(dir / "file"), "x");
}

} // namespace
