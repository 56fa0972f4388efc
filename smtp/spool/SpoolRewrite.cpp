/*
 * Collects the new mail in a temporary file in the target's own directory, so that one rename can
 * put it in place. The file is opened on first need by EnsureFile, which refuses once the stream
 * has been closed. m_fd and the base class's m_handle stand for the same descriptor and are set
 * and cleared together, and m_fd also tells whether there is a temporary file to remove. A caller
 * writes and then ends with Commit or Abandon; the destructor abandons whatever is still open.
 */
#include "smtp/spool/SpoolRewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/winport/DirectorySync.h"
#include "smtp/spool/SpoolFiles.h"

void (*g_spoolRewriteHook)(SpoolRewritePoint point) = nullptr;

namespace {

void Hook(SpoolRewritePoint point) {
    if (g_spoolRewriteHook != nullptr) g_spoolRewriteHook(point);
}

HANDLE FdHandle(i32 fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

}  // namespace

bool IsSpoolRewriteName(const char* name) {
    // sizeof counts the terminating NUL, so 8 characters are compared, not 9.
    return strncmp(name, kSpoolRewritePrefix, sizeof kSpoolRewritePrefix - 1) == 0;
}

// kNotOwned leaves the descriptor to this class, which closes it itself. The length of the
// directory part doubles as the offset of the bare name in path: "in/x1" gives "in/", then
// "in/rewrite-x1".
SpoolRewrite::SpoolRewrite(const char* path) : CMyStreamHandle(INVALID_HANDLE_VALUE, kNotOwned) {
    m_target.AssignCStr(path);
    AppendSpoolDirectoryPart(m_temporary, path);
    const u32 directoryLength = m_temporary.Length();
    m_temporary.AppendCString(kSpoolRewritePrefix);
    m_temporary.AppendCString(path + directoryLength);
}

SpoolRewrite::~SpoolRewrite() { Abandon(); }

bool SpoolRewrite::EnsureFile() {
    if (m_fd >= 0) return true;
    if (m_closed) return false;
    // O_TRUNC empties a file of the same name left by an interrupted run, so no old bytes can
    // trail the new mail.
    m_fd = open(m_temporary.CStr(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (m_fd < 0) return false;
    m_handle = FdHandle(m_fd);
    return true;
}

u32 SpoolRewrite::RawWrite(const void* src, u32 count) {
    if (!EnsureFile()) return 0;
    const u32 wrote = CMyStreamHandle::RawWrite(src, count);
    Hook(SpoolRewritePoint::kWrote);
    return wrote;
}

bool SpoolRewrite::RawSetEnd() { return EnsureFile() && CMyStreamHandle::RawSetEnd(); }

bool SpoolRewrite::RawSeek(i64 offset, u64* newPos, u32 whence) {
    // Before the first write the file is empty: only its start can be
    // reached, and that needs no file yet.
    if (m_fd < 0 && !m_closed && offset == 0) {
        if (newPos != nullptr) *newPos = 0;
        return true;
    }
    return EnsureFile() && CMyStreamHandle::RawSeek(offset, newPos, whence);
}

u32 SpoolRewrite::RawRead(void* dst, u32 count) { return m_fd >= 0 ? CMyStreamHandle::RawRead(dst, count) : 0; }

bool SpoolRewrite::Close() {
    const bool ok = m_fd < 0 || CMyStreamHandle::Close();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_handle = INVALID_HANDLE_VALUE;
    m_closed = true;
    return ok;
}

bool SpoolRewrite::Commit() {
    if (m_fd < 0 || m_closed) {
        Abandon();
        return false;
    }
    bool ok = FlushWriteBuffer() >= 0;
    Hook(SpoolRewritePoint::kWritten);
    // The content goes to disk before the name that announces it.
    ok = ok && fsync(m_fd) == 0;
    Hook(SpoolRewritePoint::kSynced);
    // The members are cleared before the descriptor is closed, so the Abandon in the destructor
    // finds no file: it neither closes the number twice nor unlinks anything.
    const int fd = m_fd;
    m_fd = -1;
    m_handle = INVALID_HANDLE_VALUE;
    m_closed = true;
    // close stands first in the expression so that it runs even after an earlier failure; its own
    // error also fails the commit.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(m_temporary.CStr(), m_target.CStr()) != 0) {
        unlink(m_temporary.CStr());
        return false;
    }
    SyncDirectoryOf(m_target.CStr());
    Hook(SpoolRewritePoint::kRenamed);
    return true;
}

void SpoolRewrite::Abandon() {
    // Taken before Close, which resets m_fd. The buffers are dropped first so that closing has no
    // pending bytes to write.
    const bool existed = m_fd >= 0;
    DiscardBuffers();
    Close();
    if (existed) unlink(m_temporary.CStr());
}
