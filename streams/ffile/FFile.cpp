/*
 * Wraps one descriptor whose single kernel offset serves two logical positions. Read and Write
 * each track their own position and seek only when the direction changes and the positions differ,
 * so a run of reads or of writes costs no extra lseek. Delete and Rename act on the name stored by
 * Open or Adopt.
 */
#include "streams/ffile/FFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors/FX_NetworkError.h"
#include "streams/ffile/FilePathHelpers.h"

FFile::~FFile() { Close(); }

bool FFile::Open(const char* path, u32 mode, u32 permissions) {
    Close();
    m_readPos = 0;
    m_writePos = 0;
    m_lastOp = kLastRead;
    m_mode = mode;

    int flags;
    // Both bits are tested together first, because either single test below would also match a
    // read-write mode.
    if ((mode & (kRead | kWrite)) == (kRead | kWrite))
        flags = O_RDWR;
    else if (mode & kRead)
        flags = O_RDONLY;
    else if (mode & kWrite)
        flags = O_WRONLY;
    else
        return false;

    // The field is compared as a whole, not bit by bit: exclusive (12) contains the bit of
    // truncate (8).
    switch (mode & kCreateMask) {
    case kCreateTruncate: flags |= O_CREAT | O_TRUNC; break;
    case kCreateExclusive: flags |= O_CREAT | O_EXCL; break;
    case kCreateIfMissing: flags |= O_CREAT; break;
    default: break;
    }

    int fd = open(path != nullptr ? path : "", flags | O_CLOEXEC, static_cast<mode_t>(permissions));
    if (fd < 0) return false;
    m_fd = fd;
    m_name.SetCStr(path);
    return true;
}

bool FFile::Close() {
    if (m_fd < 0) return true;
    int rc = close(m_fd);
    // The number is forgotten even when close() fails, so a second Close cannot hit a descriptor
    // that has since been given to another file.
    m_fd = -1;
    return rc == 0;
}

void FFile::Adopt(i32 fd, const char* name) {
    Close();
    m_readPos = 0;
    m_writePos = 0;
    m_lastOp = kLastRead;
    m_mode = kRead | kWrite;
    m_fd = fd;
    m_name.SetCStr(name);
    // The descriptor may arrive at another offset; rewinding it matches the two zero positions.
    if (m_fd >= 0) lseek(m_fd, 0, SEEK_SET);
}

i32 FFile::Release() {
    const i32 fd = m_fd;
    m_fd = -1;
    return fd;
}

u32 FFile::Read(void* buffer, u32 count) {
    // After 100 bytes written from 0 and nothing read, the descriptor stands at 100 but m_readPos
    // is 0, so it is moved back to 0 first.
    if (m_lastOp == kLastWrite && m_readPos != m_writePos) lseek(m_fd, static_cast<off_t>(m_readPos), SEEK_SET);
    m_lastOp = kLastRead;
    ssize_t n = read(m_fd, buffer, count);
    if (n <= 0) return 0;
    m_readPos += static_cast<u64>(n);
    return static_cast<u32>(n);
}

bool FFile::Write(const void* data, u32 count) {
    if (m_lastOp == kLastRead && m_writePos != m_readPos) lseek(m_fd, static_cast<off_t>(m_writePos), SEEK_SET);
    m_lastOp = kLastWrite;
    ssize_t n = write(m_fd, data, count);
    if (n != static_cast<ssize_t>(count)) {
        // A partial write moved the descriptor; put it back at the write
        // position, which stays where it was, so the next operation starts
        // from the positions this object reports.
        if (n > 0) lseek(m_fd, static_cast<off_t>(m_writePos), SEEK_SET);
        return false;
    }
    m_writePos += count;
    return true;
}

void FFile::OnLineTooLong() { throw FX_NetworkError(this, "Maximum line-length reached"); }

bool FFile::Delete() {
    Close();
    if (m_name.IsEmpty()) return true;
    return UnlinkFile(m_name.CStr());
}

bool FFile::Rename(const char* newName, bool keepOpen) {
    if (!keepOpen) Close();
    if (!RenamePath(m_name.CStr(), newName)) return false;
    // After a rename without keepOpen the old name stays stored until the next Open or Adopt.
    if (keepOpen) m_name.SetCStr(newName);
    return true;
}

u64 FFile::GetSize() const {
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0) return 0;
    return static_cast<u64>(st.st_size);
}

i64 FFile::Seek(i64 offset, u32 whence) {
    return lseek(m_fd, static_cast<off_t>(offset), static_cast<int>(whence));
}

i64 FFile::Tell() const { return lseek(m_fd, 0, SEEK_CUR); }

int FFile::Truncate(u64 length) { return ftruncate(m_fd, static_cast<off_t>(length)); }

void FFile::SetPositions(u64 position) {
    m_readPos = position;
    m_writePos = position;
    if (m_fd >= 0) lseek(m_fd, static_cast<off_t>(position), SEEK_SET);
}
