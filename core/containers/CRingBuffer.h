#pragma once
// A fixed-size byte ring with partial reads and writes, peeking, skipping and
// line extraction. The storage is allocated by the constructor or Resize and
// never grows on its own. Not locked: one thread uses a ring at a time.

#include "core/winport/WinTypes.h"

class CRingBuffer {
public:
    // Resize(size).
    explicit CRingBuffer(u32 size);
    // Frees the data.
    ~CRingBuffer();

    CRingBuffer(const CRingBuffer&) = delete;
    CRingBuffer& operator=(const CRingBuffer&) = delete;

    // When the size differs: frees the data and allocates size bytes (none
    // for 0). In every case the ring is emptied. False when the allocation
    // failed; the ring then has size 0.
    bool Resize(u32 size);

    // Copies min(length, free room) bytes in after the stored ones; returns
    // the count.
    u32 Write(const void* data, u64 length);
    // Copies min(length, stored) bytes out and consumes them; returns the
    // count.
    u32 Read(void* destination, u64 length);
    // False when offset >= stored bytes; else *byte is the stored byte at
    // offset from the oldest, which is not consumed.
    bool PeekAt(u8* byte, u32 offset) const;
    // When the stored bytes contain a line feed: copies the bytes up to and
    // including the first one, adds a zero byte, consumes them and returns
    // their count. Otherwise returns 0 and consumes nothing. destination
    // must hold GetFill() + 1 bytes.
    u32 ReadLine(char* destination);
    // Consumes n bytes without copying; n is clamped to 0 .. stored bytes.
    void Skip(i32 n);
    // Empties the ring; the data stays allocated.
    void Clear();

    u32 GetSize() const { return m_size; }
    // Bytes stored.
    u32 GetFill() const { return m_fill; }

private:
    // pos + n, wrapped at the size (pos < size, n <= size).
    u32 Advance(u32 pos, u32 n) const;
    // Copies n stored bytes from offset 0 on, in at most two pieces.
    void CopyOut(u8* destination, u32 n) const;

    u8* m_data = nullptr;
    u32 m_readPos = 0;
    u32 m_writePos = 0;
    u32 m_size = 0;
    u32 m_fill = 0;
};
