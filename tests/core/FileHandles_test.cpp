/*
 * Checks the handle-based file calls on real files: opening, reading, writing, seeking,
 * truncating, times, copying and deletion. Open and ModeOf shorten the calls, and the results are
 * mostly confirmed by a second route, such as reading the file back by name or asking stat. A
 * failed call leaves an errno value as the last error, so that value is compared before another
 * call can replace it. The tests that change the file creation mask put it back at once, because
 * the mask belongs to the whole process.
 */
#include "core/winport/FileHandles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "core/sync/WinportStore.h"
#include "core/winport/FileNames.h"

namespace {

constexpr u32 kReadWrite = GENERIC_READ | GENERIC_WRITE;

// Passes no sharing, security or flag arguments, so the tests vary access and disposition alone.
HANDLE Open(const std::string& path, u32 access, u32 disposition) {
    return CreateFileA(path.c_str(), access, 0, nullptr, disposition, 0, nullptr);
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    // The mask drops the file type and keeps the permission bits; a missing file gives 0, which
    // matches none of the modes expected here.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FileHandles, DispositionsAndAccess) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string path = dir / "f";
    // Without an access right the call must fail before it creates anything, even though
    // CREATE_ALWAYS would make the file.
    EXPECT_EQ(Open(path, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(Open(path, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));

    HANDLE h = Open(path, kReadWrite, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The handle's pointer value is the file descriptor itself, so it can be passed to fcntl.
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(h));
    // With this flag set, a program started through exec does not inherit the open file.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    u32 written = 0;
    EXPECT_TRUE(WriteFile(h, "hello world", 11, &written, nullptr));
    EXPECT_EQ(written, 11u);
    EXPECT_TRUE(CloseHandle(h));

    EXPECT_EQ(Open(path, kReadWrite, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EEXIST));

    h = Open(path, GENERIC_WRITE, OPEN_ALWAYS); // exists: not truncated
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(ReadText(path), "hello world");

    // Unlike OPEN_ALWAYS above, this disposition empties the existing file on opening.
    h = Open(path, GENERIC_WRITE, TRUNCATE_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(ReadText(path), "");

    h = Open(dir / "new", GENERIC_WRITE, OPEN_ALWAYS); // missing: created
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(Exists(dir / "new"));

    // A directory: refused for reading with ENOENT, for writing by open().
    EXPECT_EQ(Open(dir.Path(), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    EXPECT_EQ(Open(dir.Path(), kReadWrite, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EISDIR));
}

TEST(FileHandles, CreatedFilesKeepTheFileCreationMask) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    // The mask 027 takes write from the group and all rights from others: a file requested with
    // 0666, for example, ends up as 0640.
    mode_t saved = umask(027);
    HANDLE a = Open(dir / "always", GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE n = Open(dir / "new", GENERIC_WRITE, CREATE_NEW);
    HANDLE o = Open(dir / "open", GENERIC_WRITE, OPEN_ALWAYS);
    // Restored before the assertions, since a failing ASSERT leaves the test and would leak the
    // mask into later ones.
    umask(saved);
    for (HANDLE h : {a, n, o}) {
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    EXPECT_EQ(ModeOf(dir / "always"), 0640u);
    EXPECT_EQ(ModeOf(dir / "new"), 0640u);
    EXPECT_EQ(ModeOf(dir / "open"), 0640u);
}

TEST(FileHandles, ReadSeekSizeAndTruncate) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string path = dir / "data";
    WriteText(path, "0123456789");
    HANDLE h = Open(path, kReadWrite, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    char buffer[16];
    u32 got = 99;
    // Three back from the end of ten bytes is position 7, so the read below asks for 16 bytes and
    // gets the three that remain.
    EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "789");
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 0u); // end of file: true and no bytes

    // A position beyond 4 GiB through the high half.
    i32 high = 1;
    // High half 1 and low half 5 make the position 4294967301. The low half is the return value
    // and the high half comes back through the pointer.
    EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
    EXPECT_EQ(high, 1);
    u64 position = 0;
    // Moving by zero from the current position reports it without changing it.
    EXPECT_TRUE(SetFilePointerEx(h, 0, &position, FILE_CURRENT));
    EXPECT_EQ(position, (1ull << 32) + 5);
    // Without a high half the distance is a signed 32-bit value, so this asks for a position
    // before the start.
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);

    EXPECT_TRUE(SetFilePointerEx(h, 4, nullptr, FILE_BEGIN));
    // Cuts the file at the current position, 4. The earlier seek past 4 GiB did not enlarge it,
    // because nothing was written there.
    EXPECT_TRUE(SetEndOfFile(h));
    // Starts at 7 so that the zero checked below must have been stored by the call.
    u32 sizeHigh = 7;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 4u);
    EXPECT_EQ(sizeHigh, 0u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 4u); // position kept
    u64 size = 0;
    EXPECT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size, 4u);
    CloseHandle(h);
    EXPECT_EQ(ReadText(path), "0123");

    // Bad handles.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        // A marker value: a read on a bad handle must fail without touching the count.
        got = 42;
        EXPECT_FALSE(ReadFile(bad, buffer, 1, &got, nullptr));
        EXPECT_EQ(got, 42u);
        // Cleared so that the EBADF below has to come from the next call and not from an earlier
        // one.
        SetLastError(0);
        EXPECT_EQ(SetFilePointer(bad, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
        EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
        EXPECT_FALSE(GetFileSizeEx(bad, &size));
        EXPECT_FALSE(SetEndOfFile(bad));
    }
}

TEST(FileHandles, TimesByHandleAndByName) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string path = dir / "t";
    WriteText(path, "x");
    // The added 1234500 units of 100 ns are 0.12345 seconds, so the comparison below also covers
    // the fraction of a second.
    FILETIME access = U64ToFileTime(kUnixEpochFileTime + 1111111111ull * 10000000 + 1234500);
    FILETIME write = U64ToFileTime(kUnixEpochFileTime + 1222222222ull * 10000000);
    EXPECT_TRUE(SetFileTimesByName(path.c_str(), nullptr, &access, &write));
    HANDLE h = Open(path, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME c, a, w;
    EXPECT_TRUE(GetFileTime(h, &c, &a, &w));
    EXPECT_EQ(FileTimeToU64(a), FileTimeToU64(access));
    EXPECT_EQ(FileTimeToU64(w), FileTimeToU64(write));
    EXPECT_EQ(FileTimeToU64(c), FileTimeToU64(write));
    // Reports success, yet the write time stays at 1222222222 seconds, as the one-second step
    // below relies on.
    EXPECT_TRUE(SetFileTime(h, &access, &access, &access)); // no effect here
    CloseHandle(h);

    // Only the write time given: the access time stays.
    FILETIME later = U64ToFileTime(FileTimeToU64(write) + 10000000);
    // A null pointer leaves that time alone. The 10000000 units added are one second, so the write
    // time ends at 1222222223.
    EXPECT_TRUE(SetFileTimesByName(path.c_str(), nullptr, nullptr, &later));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1111111111);
    EXPECT_EQ(st.st_mtime, 1222222223);
    EXPECT_FALSE(SetFileTimesByName((dir / "missing").c_str(), nullptr, nullptr, &later));
}

TEST(FileHandles, CopyHandleContentsReplacesTarget) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string big(600000, '\0');
    // The slow second term breaks the 256-byte repetition of i * 7, so that a shifted or repeated
    // block would show.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 1000);
    WriteText(dir / "src", big);
    // Longer than the source on purpose: the copy must cut the target to 600006 bytes, or old q
    // characters would remain at the end.
    WriteText(dir / "dst", "HEADER" + std::string(900000, 'q'));
    HANDLE src = Open(dir / "src", GENERIC_READ, OPEN_EXISTING);
    HANDLE dst = Open(dir / "dst", kReadWrite, OPEN_EXISTING);
    ASSERT_NE(src, INVALID_HANDLE_VALUE);
    ASSERT_NE(dst, INVALID_HANDLE_VALUE);
    SetFilePointer(src, 100, nullptr, FILE_BEGIN); // rewound by the copy
    ASSERT_TRUE(SetFilePointerEx(dst, 6, nullptr, FILE_BEGIN));
    // FILE_CURRENT makes the target start at its position 6, which preserves the header, while the
    // source is read from its beginning.
    EXPECT_TRUE(CopyHandleContents(src, dst, FILE_CURRENT));
    CloseHandle(src);
    CloseHandle(dst);
    EXPECT_EQ(ReadText(dir / "dst"), "HEADER" + big);

    // A target opened read-only: the write fails.
    src = Open(dir / "src", GENERIC_READ, OPEN_EXISTING);
    dst = Open(dir / "dst", GENERIC_READ, OPEN_EXISTING);
    EXPECT_FALSE(CopyHandleContents(src, dst, FILE_BEGIN));
    CloseHandle(src);
    CloseHandle(dst);
}

TEST(FileHandles, DirectoriesAndDeletion) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    mode_t saved = umask(022);
    EXPECT_TRUE(CreateDirectoryA((dir / "d").c_str(), nullptr));
    umask(saved);
    // With the mask 022 a directory requested with 0777 comes out as 0755.
    EXPECT_EQ(ModeOf(dir / "d"), 0755u);
    EXPECT_FALSE(CreateDirectoryA((dir / "d").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EEXIST));
    WriteText(dir / "d/f", "x");
    // A directory that still holds a file is not removed; it goes below, once the file is deleted.
    EXPECT_FALSE(RemoveDirectoryA((dir / "d").c_str()));
    std::string file = dir / "d/f";
    EXPECT_TRUE(DeleteFileW(std::wstring(file.begin(), file.end()).c_str()));
    EXPECT_TRUE(RemoveDirectoryA((dir / "d").c_str()));
    // The directory is already gone, so this is the deletion of a missing name.
    EXPECT_FALSE(DeleteFileA((dir / "d").c_str()));
}

} // namespace
