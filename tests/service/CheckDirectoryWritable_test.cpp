#include "service/base/CheckDirectoryWritable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/FileTestSupport.h"

namespace {

std::string Str(FString& s) { return s.IsEmpty() ? "" : std::string(s.CStr()); }

TEST(CheckDirectoryWritable, ExistingDirectoryPassesQuietly) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    FString messages, directory;
    directory.AssignCStr(dir.Path().c_str());
    EXPECT_TRUE(CheckDirectoryWritable(messages, directory, "tmppath", true));
    EXPECT_EQ(Str(directory), dir.Path() + "/");
    EXPECT_EQ(Str(messages), "");
    EXPECT_FALSE(Exists(dir / "_ctest_"));
}

TEST(CheckDirectoryWritable, WithoutTheTestOnlyNormalises) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    FString messages, directory;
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

TEST(CheckDirectoryWritable, ReportsAPlaceThatCannotHoldADirectory) {
    // A path below a regular file fails even for root.
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    WriteText(dir / "file", "x");
    FString messages, directory;
    std::string target = dir / "file/quarantine/";
    directory.AssignCStr(target.c_str());
    EXPECT_FALSE(CheckDirectoryWritable(messages, directory, "quarantinepath", true));
    EXPECT_EQ(Str(messages), "Warning: File-write in directory '" + target +
                                 "' failed - trying to create directory\n"
                                 "ERROR: Failed to create directory '" + target +
                                 "' (specified via option 'quarantinepath') - aborting\n"
                                 "Create the directory manually and ensure it is writable\n");
    EXPECT_EQ(ReadText(dir / "file"), "x");
}

} // namespace
