#include "core/winport/DiskSpace.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

namespace {

TEST(DiskSpace, AgreesWithStatvfs) {
    struct statvfs fs;
    ASSERT_EQ(statvfs("/", &fs), 0);
    u64 available = 0, total = 0, free = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExA("/", &available, &total, &free));
    // statvfs counts in fragments of f_frsize; both describe the same bytes.
    EXPECT_EQ(total, static_cast<u64>(fs.f_blocks) * fs.f_frsize);
    // Free space moves while tests run: allow 64 MiB of drift.
    u64 slack = 64ull << 20;
    EXPECT_NEAR(static_cast<double>(available), static_cast<double>(fs.f_bavail) * fs.f_frsize, slack);
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>(fs.f_bfree) * fs.f_frsize, slack);
    EXPECT_LE(available, free);

    u32 sectors = 0, bytes = 0, freeClusters = 0, totalClusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("/", &sectors, &bytes, &freeClusters, &totalClusters));
    EXPECT_EQ(sectors, 64u);
    EXPECT_EQ(bytes, 512u);
    EXPECT_EQ(totalClusters, static_cast<u32>(total / 32768));
    EXPECT_FALSE(GetDiskFreeSpaceExA("/no/such/path", &available, nullptr, nullptr));
}

} // namespace
