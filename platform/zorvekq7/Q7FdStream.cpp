/*
 * Reads start at a position that RawSeek keeps between 0 and the file's current size, and that
 * RawRead advances by the bytes pread delivered.
 */
#include "platform/zorvekq7/Q7FdStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

CQ7FdStream::CQ7FdStream(int fd) : CMyStream(0, 0, 0), m_fd(fd) {}

u32 CQ7FdStream::RawRead(void* dst, u32 count) {
    for (;;) {
        ssize_t got = pread(m_fd, dst, count, static_cast<off_t>(m_position));
        if (got < 0 && errno == EINTR) continue;
        // End of file and a read error both give 0 and leave the position unchanged.
        if (got <= 0) return 0;
        m_position += static_cast<u64>(got);
        return static_cast<u32>(got);
    }
}

bool CQ7FdStream::RawSeek(i64 offset, u64* newPos, u32 whence) {
    struct stat st;
    if (fstat(m_fd, &st) != 0) return false;
    i64 size = st.st_size;
    // Any whence but 0 or 1 counts from the end: with size 100, offset -30 gives 70.
    i64 base = whence == 0 ? 0 : whence == 1 ? static_cast<i64>(m_position) : size;
    i64 target = base + offset;
    if (target < 0) target = 0;
    if (target > size) target = size;
    m_position = static_cast<u64>(target);
    if (newPos) *newPos = m_position;
    return true;
}
