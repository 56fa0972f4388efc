#include "core/winport/FileCopyMove.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "core/sync/WinportStore.h"
#include "core/winport/FileHandles.h"
#include "core/winport/WideText.h"

namespace {

constexpr u32 kCopyBlock = 16384;

// Copies until the end of the source; false on a failed read or a failed or
// short write.
bool CopyAll(HANDLE source, HANDLE target) {
    char block[kCopyBlock];
    for (;;) {
        u32 got = 0;
        if (!ReadFile(source, block, kCopyBlock, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        u32 put = 0;
        if (!WriteFile(target, block, got, &put, nullptr))
            return false;
        if (put != got) {
            errno = ENOSPC;
            return false;
        }
    }
}

} // namespace

BOOL CopyFileA(const char* source, const char* target, BOOL failIfExists) {
    HANDLE in = CreateFileA(source, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return FALSE;
    HANDLE out = CreateFileA(target, GENERIC_WRITE, 0, nullptr, failIfExists == 1 ? CREATE_NEW : CREATE_ALWAYS, 0,
                             nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        int saved = errno;
        CloseHandle(in);
        errno = saved;
        return FALSE;
    }
    bool copied = CopyAll(in, out);
    int saved = errno;
    CloseHandle(in);
    // The target's close reports write-back errors: only a clean close counts.
    bool closed = CloseHandle(out) != FALSE;
    if (!copied)
        errno = saved;
    return copied && closed ? TRUE : FALSE;
}

BOOL CopyFileW(const wchar_t* source, const wchar_t* target, BOOL failIfExists) {
    CUtf8FromWide narrowSource(source);
    CUtf8FromWide narrowTarget(target);
    return CopyFileA(narrowSource.Get(), narrowTarget.Get(), failIfExists);
}

BOOL MoveFileExA(const char* source, const char* target, u32 flags) {
    if (source == nullptr || target == nullptr)
        return FALSE;
    if (rename(source, target) == 0)
        return TRUE;
    if (errno != EXDEV || (flags & MOVEFILE_COPY_ALLOWED) == 0)
        return FALSE;
    // The source goes only after a complete copy, so a failed copy never
    // loses the file.
    if (!CopyFileA(source, target, FALSE))
        return FALSE;
    return unlink(source) == 0 ? TRUE : FALSE;
}

BOOL MoveFileExW(const wchar_t* source, const wchar_t* target, u32 flags) {
    CUtf8FromWide narrowSource(source);
    CUtf8FromWide narrowTarget(target);
    return MoveFileExA(narrowSource.Get(), narrowTarget.Get(), flags);
}
