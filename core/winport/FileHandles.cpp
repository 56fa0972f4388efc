/*
 * Carries Windows-style file calls out with POSIX system calls. CreateFileA turns an open
 * descriptor into a handle, and the other calls turn it back through Descriptor, which rejects the
 * two "no handle" values before any system call is made. Reading, writing, seeking and truncating
 * share the file offset the kernel keeps for the descriptor, so their order matters.
 * CopyHandleContents is built from these calls and depends on that shared offset. Errors travel in
 * errno, which is also what GetLastError returns.
 */
#include "core/winport/FileHandles.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/winport/WideText.h"

namespace {

constexpr mode_t kCreateMode = 0666;
constexpr mode_t kTemporaryMode = 0600;
constexpr u32 kCopyBlock = 262144;

// The descriptor behind a handle, or -1 for 0 and all-ones.
int Descriptor(HANDLE file) {
    auto value = reinterpret_cast<std::uintptr_t>(file);
    if (value == 0 || file == INVALID_HANDLE_VALUE)
        return -1;
    return static_cast<int>(value);
}

// Widened with its sign, so a descriptor of -1 would become all-ones, the same value as
// INVALID_HANDLE_VALUE.
HANDLE FromDescriptor(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

// FILETIME counts units of 100 ns, so seconds are multiplied by 10000000 and nanoseconds divided
// by 100: 1 s and 250 ns give 10000002 units, to which the offset of the Unix epoch is added. The
// sum is signed so that times before 1970 work as well.
u64 TimespecToFileTime(const timespec& ts) {
    i64 units = static_cast<i64>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    return static_cast<u64>(units + static_cast<i64>(kUnixEpochFileTime));
}

bool IsZero(const timespec& ts) { return ts.tv_sec == 0 && ts.tv_nsec == 0; }

} // namespace

// Creation and write receive the same value, because struct stat has no creation time on Linux.
// The directory search uses this function too, so both report equal times for a file.
void StatToFileTimes(const struct stat& st, FILETIME* creation, FILETIME* access, FILETIME* write) {
    const timespec& modified = IsZero(st.st_mtim) ? st.st_ctim : st.st_mtim;
    const timespec& accessed = IsZero(st.st_atim) ? st.st_mtim : st.st_atim;
    if (creation != nullptr)
        *creation = U64ToFileTime(TimespecToFileTime(modified));
    if (write != nullptr)
        *write = U64ToFileTime(TimespecToFileTime(modified));
    if (access != nullptr)
        *access = U64ToFileTime(TimespecToFileTime(accessed));
}

HANDLE CreateFileA(const char* path, u32 access, u32 share, void* security, u32 disposition, u32 flags,
                   HANDLE templateFile) {
    (void)share;
    (void)security;
    (void)templateFile;
    int openFlags;
    bool wantRead = (access & GENERIC_READ) != 0;
    bool wantWrite = (access & GENERIC_WRITE) != 0;
    // Both bits must be tested first, because the single-bit branches below would also accept a
    // read-write request.
    if (wantRead && wantWrite)
        openFlags = O_RDWR;
    else if (wantRead)
        openFlags = O_RDONLY;
    else if (wantWrite)
        openFlags = O_WRONLY;
    else
        return INVALID_HANDLE_VALUE;
    if (path == nullptr) {
        errno = EFAULT;
        return INVALID_HANDLE_VALUE;
    }
    // Keeps the descriptor from leaking into programs started with exec.
    openFlags |= O_CLOEXEC;

    // Temporary files hold mail and web content: owner-only, and never
    // through a symbolic link.
    mode_t createMode = kCreateMode;
    if (flags & FILE_ATTRIBUTE_TEMPORARY) {
        createMode = kTemporaryMode;
        openFlags |= O_NOFOLLOW;
    }

    int fd;
    switch (disposition) {
    // O_EXCL makes the check and the creation one atomic step; of two processes creating the same
    // name only one succeeds.
    case CREATE_NEW:
        fd = open(path, openFlags | O_CREAT | O_EXCL, createMode);
        break;
    // An existing file loses its content at the open itself and keeps its old mode; createMode
    // applies only to a file created here.
    case CREATE_ALWAYS:
        fd = open(path, openFlags | O_CREAT | O_TRUNC, createMode);
        break;
    case OPEN_ALWAYS:
        fd = open(path, openFlags);
        // Runs after any failure of the first open, not just for a missing file, so the errno a
        // caller sees comes from this second attempt.
        if (fd < 0)
            fd = open(path, openFlags | O_CREAT, createMode);
        break;
    case TRUNCATE_EXISTING:
        fd = open(path, openFlags | O_TRUNC);
        break;
    // OPEN_EXISTING lands here, as does any unknown disposition; without O_CREAT a missing file is
    // an error.
    default:
        fd = open(path, openFlags);
        break;
    }
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    // open accepts a directory for reading, so it has to be detected afterwards. With write access
    // no check is needed, as open itself fails on a directory.
    if (!wantWrite) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            close(fd);
            errno = ENOENT;
            return INVALID_HANDLE_VALUE;
        }
    }
    // Descriptor 0 cannot be told apart from "no handle": move it up.
    if (fd == 0) {
        // Duplicates to the lowest free descriptor from 1 upwards and sets close-on-exec again,
        // which a plain dup would not do. errno is saved before close can change it.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        int saved = errno;
        close(fd);
        if (moved < 0) {
            errno = saved;
            return INVALID_HANDLE_VALUE;
        }
        fd = moved;
    }
    return FromDescriptor(fd);
}

HANDLE CreateFileW(const wchar_t* path, u32 access, u32 share, void* security, u32 disposition, u32 flags,
                   HANDLE templateFile) {
    CUtf8FromWide narrow(path);
    if (narrow.Failed()) {
        errno = ENOMEM;
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(narrow.Get(), access, share, security, disposition, flags, templateFile);
}

BOOL SetAppendMode(HANDLE file, bool append) {
    const int fd = Descriptor(file);
    if (fd < 0) {
        errno = EBADF;
        return FALSE;
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_APPEND is changed. If nothing changes, the second call is skipped.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return FALSE;
    const int wanted = append ? flags | O_APPEND : flags & ~O_APPEND;
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

BOOL ReadFile(HANDLE file, void* buffer, u32 count, u32* read, void* overlapped) {
    (void)overlapped;
    int fd = Descriptor(file);
    if (fd < 0) {
        errno = EBADF;
        return FALSE;
    }
    // May return fewer bytes than asked for before the end of the file, for instance on a pipe.
    // Only a count of 0 means the end, so callers that need a full block must loop.
    ssize_t got = ::read(fd, buffer, count);
    if (got < 0) {
        if (read != nullptr)
            *read = 0;
        return FALSE;
    }
    if (read != nullptr)
        *read = static_cast<u32>(got);
    return TRUE;
}

BOOL WriteFile(HANDLE file, const void* data, u32 count, u32* written, void* overlapped) {
    (void)overlapped;
    int fd = Descriptor(file);
    if (fd < 0) {
        errno = EBADF;
        if (written != nullptr)
            *written = 0;
        return FALSE;
    }
    ssize_t put = ::write(fd, data, count);
    if (written != nullptr)
        *written = put < 0 ? 0 : static_cast<u32>(put);
    // A short write also returns true; callers have to compare *written with count, as
    // CopyHandleContents does.
    return put < 0 ? FALSE : TRUE;
}

u32 SetFilePointer(HANDLE file, i32 low, i32* high, u32 origin) {
    int fd = Descriptor(file);
    if (fd < 0) {
        errno = EBADF;
        return INVALID_SET_FILE_POINTER;
    }
    // The low half is made unsigned before the halves are joined, or its sign would overwrite the
    // high half: *high 1 with low -1 gives 8589934591. A negative distance needs *high negative
    // too: -1 with low -16 gives -16.
    i64 distance = high == nullptr ? static_cast<i64>(low)
                                   : static_cast<i64>((static_cast<u64>(static_cast<u32>(*high)) << 32) |
                                                      static_cast<u32>(low));
    // The origin is passed on unchanged, because FILE_BEGIN, FILE_CURRENT and FILE_END have the
    // values of SEEK_SET, SEEK_CUR and SEEK_END.
    off_t position = lseek(fd, static_cast<off_t>(distance), static_cast<int>(origin));
    if (position < 0)
        return INVALID_SET_FILE_POINTER;
    if (high != nullptr)
        *high = static_cast<i32>(static_cast<u64>(position) >> 32);
    // A position whose low half is all-ones, such as 4294967295, looks like a failure here;
    // SetFilePointerEx keeps the two apart.
    return static_cast<u32>(position);
}

BOOL SetFilePointerEx(HANDLE file, i64 distance, u64* newPosition, u32 origin) {
    int fd = Descriptor(file);
    if (fd < 0) {
        errno = EBADF;
        return FALSE;
    }
    off_t position = lseek(fd, static_cast<off_t>(distance), static_cast<int>(origin));
    if (position < 0)
        return FALSE;
    if (newPosition != nullptr)
        *newPosition = static_cast<u64>(position);
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
    int fd = Descriptor(file);
    if (fd < 0) {
        errno = EBADF;
        return FALSE;
    }
    // Seeking by 0 only asks for the position. It fails on a pipe, which has none. If the position
    // lies past the end, ftruncate extends the file with zeros instead of cutting it.
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0)
        return FALSE;
    return ftruncate(fd, position) == 0 ? TRUE : FALSE;
}

BOOL GetFileSizeEx(HANDLE file, u64* size) {
    int fd = Descriptor(file);
    if (fd < 0) {
        errno = EBADF;
        return FALSE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return FALSE;
    if (size != nullptr)
        *size = static_cast<u64>(st.st_size);
    return TRUE;
}

u32 GetFileSize(HANDLE file, u32* high) {
    u64 size = 0;
    // On failure *high stays unchanged, so its value means something only after a successful call.
    if (!GetFileSizeEx(file, &size))
        return INVALID_FILE_SIZE;
    if (high != nullptr)
        *high = static_cast<u32>(size >> 32);
    return static_cast<u32>(size);
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* access, FILETIME* write) {
    int fd = Descriptor(file);
    if (fd < 0) {
        errno = EBADF;
        return FALSE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return FALSE;
    StatToFileTimes(st, creation, access, write);
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* access, const FILETIME* write) {
    (void)file;
    (void)creation;
    (void)access;
    (void)write;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    (void)file;
    return TRUE;
}

// The values are errno numbers such as ENOENT, not Windows error codes, and must be compared as
// such.
DWORD GetLastError() { return static_cast<DWORD>(errno); }

void SetLastError(DWORD error) { errno = static_cast<int>(error); }

BOOL CopyHandleContents(HANDLE source, HANDLE target, u32 targetOrigin) {
    // Source and target must not share one file offset, since each read and write moves it.
    if (!SetFilePointerEx(source, 0, nullptr, FILE_BEGIN) || !SetFilePointerEx(target, 0, nullptr, targetOrigin))
        return FALSE;
    char* block = static_cast<char*>(std::malloc(kCopyBlock));
    if (block == nullptr)
        return FALSE;
    // Stays FALSE until the end of the source is reached, so every early break reports failure.
    // The target then keeps what was written so far.
    BOOL ok = FALSE;
    for (;;) {
        u32 got = 0;
        if (!ReadFile(source, block, kCopyBlock, &got, nullptr))
            break;
        if (got == 0) {
            // Cuts off what is left of a longer old target: 4 bytes copied over the start of a
            // 10-byte file leave 4 bytes, not 10.
            ok = SetEndOfFile(target);
            break;
        }
        u32 put = 0;
        if (!WriteFile(target, block, got, &put, nullptr) || put != got)
            break;
    }
    std::free(block);
    return ok;
}
