#include "core/winport/FileCopyMove.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "FileTestSupport.h"

namespace {

dev_t DeviceOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return data;
}

TEST(FileCopyMove, CopyWholeFileAndFailIfExists) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    // Sizes around the copy block, and an empty file.
    for (size_t size : {size_t{0}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{100000}}) {
        std::string data = Pattern(size);
        WriteText(dir / "src", data);
        WriteText(dir / "dst", "old content that is longer than nothing");
        EXPECT_TRUE(CopyFileA((dir / "src").c_str(), (dir / "dst").c_str(), FALSE)) << size;
        EXPECT_EQ(ReadText(dir / "dst"), data) << size;
    }
    EXPECT_FALSE(CopyFileA((dir / "src").c_str(), (dir / "dst").c_str(), TRUE));
    EXPECT_TRUE(CopyFileA((dir / "src").c_str(), (dir / "fresh").c_str(), TRUE));
    EXPECT_FALSE(CopyFileA((dir / "missing").c_str(), (dir / "other").c_str(), FALSE));
    EXPECT_FALSE(Exists(dir / "other"));
}

TEST(FileCopyMove, CopyReportsReadAndWriteErrors) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    WriteText(dir / "src", Pattern(50000));
    // Write error: every write to /dev/full fails with ENOSPC.
    EXPECT_FALSE(CopyFileA((dir / "src").c_str(), "/dev/full", FALSE));
    // Read error: the process's own memory file fails reads at address 0.
    EXPECT_FALSE(CopyFileA("/proc/self/mem", (dir / "from-mem").c_str(), FALSE));
    // A directory as source is refused.
    EXPECT_FALSE(CopyFileA(dir.Path().c_str(), (dir / "from-dir").c_str(), FALSE));
    EXPECT_FALSE(Exists(dir / "from-dir"));
    // A target in a directory that does not exist.
    EXPECT_FALSE(CopyFileA((dir / "src").c_str(), (dir / "no/such").c_str(), FALSE));
    EXPECT_EQ(ReadText(dir / "src"), Pattern(50000));
}

TEST(FileCopyMove, MoveOnOneFileSystemReplacesTarget) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    WriteText(dir / "a", "new");
    WriteText(dir / "b", "old");
    EXPECT_TRUE(MoveFileExA((dir / "a").c_str(), (dir / "b").c_str(), 0));
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(ReadText(dir / "b"), "new");
    EXPECT_FALSE(MoveFileExA((dir / "a").c_str(), (dir / "c").c_str(), MOVEFILE_COPY_ALLOWED));
}

class FileCopyMoveAcross : public ::testing::Test {
protected:
    void SetUp() override {
        if (DeviceOf("/dev/shm") == 0 || DeviceOf("/dev/shm") == DeviceOf("/tmp"))
            GTEST_SKIP() << "/dev/shm and /tmp are not two file systems here";
        ASSERT_TRUE(source.Ok());
        ASSERT_TRUE(target.Ok());
    }
    CTestDir source{"/dev/shm"};
    CTestDir target{"/tmp"};
};

TEST_F(FileCopyMoveAcross, NeedsTheCopyFlag) {
    std::string data = Pattern(70000);
    WriteText(source / "f", data);
    EXPECT_FALSE(MoveFileExA((source / "f").c_str(), (target / "f").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadText(source / "f"), data);
    EXPECT_FALSE(Exists(target / "f"));

    WriteText(target / "f", "older file");
    EXPECT_TRUE(MoveFileExA((source / "f").c_str(), (target / "f").c_str(), MOVEFILE_COPY_ALLOWED));
    EXPECT_FALSE(Exists(source / "f"));
    EXPECT_EQ(ReadText(target / "f"), data);
}

TEST_F(FileCopyMoveAcross, FailedCopyKeepsTheSource) {
    std::string data = Pattern(30000);
    WriteText(source / "f", data);
    // The target names a directory: the rename fails across the file
    // systems, and the copy cannot open the target for writing.
    ASSERT_EQ(mkdir((target / "taken").c_str(), 0755), 0);
    EXPECT_FALSE(MoveFileExA((source / "f").c_str(), (target / "taken").c_str(), MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(ReadText(source / "f"), data);
    // The target is /dev/full (another file system again): every write fails.
    EXPECT_FALSE(CopyFileA((source / "f").c_str(), "/dev/full", FALSE));
    EXPECT_EQ(ReadText(source / "f"), data);
}

} // namespace
