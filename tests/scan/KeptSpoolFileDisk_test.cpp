// The spool file a download thread keeps, as the disk sees it: emptying it
// at a download's end must not leave ext4's mark for files cut to nothing
// (auto_da_alloc), which made the next close of any descriptor of the file
// (the engine's, after the next download's scan) write that body to disk,
// and the emptying after it wait for the write and discard the blocks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/FileTestSupport.h"
#include "scan/pipeline/ThreadSpoolFile.h"
#include "streams/ffile/FFile.h"

namespace {

constexpr long kExt4Magic = 0xEF53;

// True when some of the file's bytes have blocks on the disk (extents not
// waiting for their delayed allocation).
bool HasAllocatedBlocks(int fd) {
    std::vector<char> space(sizeof(fiemap) + 64 * sizeof(fiemap_extent), 0);
    auto* map = reinterpret_cast<fiemap*>(space.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = 64;
    EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, map), 0);
    for (u32 i = 0; i < map->fm_mapped_extents; i++)
        if (!(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_DELALLOC)) return true;
    return false;
}

TEST(KeptSpoolFileDisk, TheEnginesCloseDoesNotWriteTheNextBodyToDisk) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    struct statfs fs {};
    ASSERT_EQ(statfs(dir.Path().c_str(), &fs), 0);
    if (fs.f_type != kExt4Magic) GTEST_SKIP() << "not ext4: the mark is ext4's";
    DropThreadSpoolFile();
    const std::string path = dir / "spool";
    FFile first;
    ASSERT_TRUE(first.Open(path.c_str(), FFile::kRead | FFile::kWrite | FFile::kCreateExclusive, 0600));
    ASSERT_EQ(unlink(path.c_str()), 0);
    KeepThreadSpoolFile(first);
    const std::string body(4 << 20, 'b');
    // Each round as a download takes it: the body spooled, the engine's
    // descriptor closed after the scan, the file kept again. The system's
    // own write-back may reach a body in between now and then, never in
    // every round; the mark wrote out every body at the engine's close.
    int unwritten = 0;
    for (int round = 0; round < 5; round++) {
        FFile file;
        const int engineFd = TakeThreadSpoolFile(file);
        ASSERT_GE(engineFd, 0);
        ASSERT_TRUE(file.Write(body.data(), static_cast<u32>(body.size())));
        ASSERT_EQ(close(engineFd), 0);
        if (!HasAllocatedBlocks(file.GetDescriptor())) unwritten++;
        KeepThreadSpoolFile(file);
    }
    DropThreadSpoolFile();
    EXPECT_GT(unwritten, 0);
}

}  // namespace
