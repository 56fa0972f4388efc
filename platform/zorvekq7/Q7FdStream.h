#pragma once
// A read-only stream over a caller's file descriptor that reads with pread
// and keeps its own position: the descriptor is never moved and never
// closed, so the caller's file position is what it was before the scan.

#include "streams/stream/CMyStream.h"

class CQ7FdStream : public CMyStream {
public:
    explicit CQ7FdStream(int fd);

    u32 RawRead(void* dst, u32 count) override;
    u32 RawWrite(const void*, u32) override { return 0; }
    bool RawSetEnd() override { return false; }
    // Clamps to [0, size].
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    bool IsOpen() override { return m_fd >= 0; }

private:
    int m_fd;
    u64 m_position = 0;
};
