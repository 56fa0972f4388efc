/*
 * Carries out the stream's raw operations on a file handle and manages that handle's lifetime.
 * Attach and the open and create functions first close the current handle and drop the buffers,
 * and the ones that open a file store the new handle only once it is open, so a failure leaves the
 * stream closed. Close has to flush while m_handle is still valid, because buffered bytes reach
 * the file through RawWrite.
 */
#include "streams/stream/CMyStreamHandle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/sync/WinportStore.h"
#include "core/winport/FileHandles.h"
#include "core/winport/TempNames.h"

namespace {

constexpr u32 kShareReadWrite = 3;
// This bit has the same value as kOpenFixSlashes but goes into the attributes argument of
// CreateFileA, not into the flags of OpenWithFlags.
constexpr u32 kSequentialScan = 0x08000000;

// An invalid handle passes straight through. If the seek to the end fails, the handle is closed so
// that it does not leak and no write lands at the start of the file.
HANDLE OpenForAppend(HANDLE file) {
    if (file != INVALID_HANDLE_VALUE && !SetFilePointerEx(file, 0, nullptr, FILE_END)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// '\' becomes '/' and runs of '/' fold into one, in place.
void FixSlashes(char* path) {
    // The write pointer never overtakes the read pointer, so no second buffer is needed. A leading
    // "//" also becomes a single "/", and the out > path test avoids reading before the string.
    char* out = path;
    for (const char* in = path; *in != '\0'; ++in) {
        char c = *in == '\\' ? '/' : *in;
        if (c == '/' && out > path && out[-1] == '/')
            continue;
        *out++ = c;
    }
    *out = '\0';
}

// Creates the directories above the last '/' of path; false when there are none.
bool CreateParentDirectories(const char* path) {
    const char* cut = std::strrchr(path, '/');
    // With the only slash in front, as in "/x", the parent is the root and there is nothing to
    // create.
    if (cut == nullptr || cut == path)
        return false;
    size_t length = static_cast<size_t>(cut - path);
    char* parent = static_cast<char*>(std::malloc(length + 1));
    if (parent == nullptr)
        return false;
    // For "/a/b/c.txt" the length is 4 and the copy holds "/a/b".
    std::memcpy(parent, path, length);
    parent[length] = '\0';
    bool made = CreateDirectoryTree(parent);
    std::free(parent);
    return made;
}

} // namespace

CMyStreamHandle::CMyStreamHandle(HANDLE handle, u32 openFlags)
    : CMyStream(kReadBuffer | kSharedBuffer, kBufferSize, 0), m_handle(handle), m_openFlags(openFlags) {}

CMyStreamHandle::CMyStreamHandle(u32 flags, u32 readCapacity, u32 writeCapacity)
    : CMyStream(flags, readCapacity, writeCapacity) {}

CMyStreamHandle::CMyStreamHandle(const char* path) : CMyStream(kReadBuffer | kSharedBuffer, kBufferSize, 0) {
    // OPEN_ALWAYS creates a missing file and keeps the content of an existing one. The open flags
    // stay 0, so the stream owns this handle.
    if (path != nullptr)
        m_handle = OpenForAppend(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareReadWrite, nullptr,
                                             OPEN_ALWAYS, kSequentialScan, nullptr));
}

CMyStreamHandle::CMyStreamHandle(const wchar_t* path) : CMyStream(kReadBuffer | kSharedBuffer, kBufferSize, 0) {
    if (path != nullptr)
        m_handle = OpenForAppend(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, kShareReadWrite, nullptr,
                                             OPEN_ALWAYS, kSequentialScan, nullptr));
}

CMyStreamHandle::~CMyStreamHandle() {
    // The write-out has to happen here: once the base destructor runs, RawWrite of this class can
    // no longer be reached.
    CMyStreamHandle::Close();
}

u32 CMyStreamHandle::RawRead(void* dst, u32 count) {
    u32 got = 0;
    if (count == 0 || !ReadFile(m_handle, dst, count, &got, nullptr))
        return 0;
    return got;
}

u32 CMyStreamHandle::RawWrite(const void* src, u32 count) {
    const u8* in = static_cast<const u8*>(src);
    u32 done = 0;
    // WriteFile may take only part of the data, for example 60 of 100 bytes, and the next pass
    // sends the other 40. Stopping on zero bytes prevents an endless loop.
    while (done < count) {
        u32 wrote = 0;
        if (!WriteFile(m_handle, in + done, count - done, &wrote, nullptr) || wrote == 0)
            break;
        done += wrote;
    }
    return done;
}

bool CMyStreamHandle::RawSetEnd() {
    return SetEndOfFile(m_handle);
}

bool CMyStreamHandle::RawSeek(i64 offset, u64* newPos, u32 whence) {
    return SetFilePointerEx(m_handle, offset, newPos, whence);
}

bool CMyStreamHandle::Close() {
    if (m_handle == INVALID_HANDLE_VALUE)
        return true;
    // Flush gives 0 when nothing was pending and 1 when all was written, so only -1 counts as
    // failure.
    bool ok = Flush() >= 0;
    if (!(m_openFlags & kNotOwned) && !CloseHandle(m_handle))
        ok = false;
    // The handle is forgotten even after a failure, so a later Close, such as the destructor's,
    // does not close it twice.
    m_handle = INVALID_HANDLE_VALUE;
    return ok;
}

void CMyStreamHandle::Attach(HANDLE handle, u32 openFlags) {
    Close();
    // Close returns early on a closed stream and leaves its buffers alone; without this call,
    // bytes buffered meanwhile could reach the new handle.
    DiscardBuffers();
    m_handle = handle;
    m_openFlags = openFlags;
}

bool CMyStreamHandle::OpenWithFlags(u32 flags, const char* path) {
    Close();
    DiscardBuffers();
    if (path == nullptr)
        return false;
    char* fixed = nullptr;
    if (flags & kOpenFixSlashes) {
        fixed = strdup(path);
        if (fixed == nullptr)
            return false;
        FixSlashes(fixed);
        path = fixed;
    }
    const u32 disposition = flags & kOpenDispositionMask;
    const u32 share = (flags & kOpenNoSharing) ? 0 : kShareReadWrite;
    auto open = [&](u32 access) { return CreateFileA(path, access, share, nullptr, disposition, 0, nullptr); };
    HANDLE file = open(GENERIC_READ | GENERIC_WRITE);
    // The read-only retry is limited to OPEN_EXISTING, as the other dispositions may create or
    // truncate a file.
    if (file == INVALID_HANDLE_VALUE && disposition == OPEN_EXISTING && (flags & kOpenReadOnlyFallback))
        file = open(GENERIC_READ);
    // This retry excludes OPEN_EXISTING, so the read-only attempt above has not run and errno
    // still comes from the first open.
    if (file == INVALID_HANDLE_VALUE && (flags & kOpenCreateParents) && errno == ENOENT &&
        disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING && CreateParentDirectories(path))
        file = open(GENERIC_READ | GENERIC_WRITE);
    // The open lambda reads path, which may point at this copy, so it is freed only after the last
    // attempt.
    std::free(fixed);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    m_handle = file;
    // Masking drops kNotOwned, so Close will close this handle.
    m_openFlags = flags & kDeleteOnClose;
    return true;
}

bool CMyStreamHandle::OpenSequentialRead(const char* path) {
    Close();
    DiscardBuffers();
    if (path == nullptr)
        return false;
    // OPEN_EXISTING makes a missing file fail instead of being created.
    HANDLE file = CreateFileA(path, GENERIC_READ, kShareReadWrite, nullptr, OPEN_EXISTING, kSequentialScan, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    m_handle = file;
    m_openFlags = 0;
    return true;
}

bool CMyStream::CreateFile(CMyStreamHandle* stream, const char* path) {
    // Closing comes before SetFileName, so a stream that keeps a name still has its old one while
    // it closes.
    stream->Close();
    stream->DiscardBuffers();
    if (path == nullptr)
        return false;
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareReadWrite, nullptr, CREATE_ALWAYS,
                              kSequentialScan, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    stream->m_handle = file;
    stream->m_openFlags = 0;
    // Reached only after a successful open; a failure does not pass the new name on.
    stream->SetFileName(path);
    return true;
}
