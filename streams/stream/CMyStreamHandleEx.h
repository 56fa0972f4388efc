#pragma once
// A read-only view of a file that keeps its first and last bytes in memory,
// for readers that look at a file's head and tail again and again (type
// sniffing, archive directories). The whole-file 64-bit checksum is
// computed in the same pass that loads the tail. The handle is never owned.

#include "streams/stream/CMyStreamHandle.h"

class CMyStreamHandleEx : public CMyStreamHandle {
public:
    static constexpr u64 kNoTail = ~0ull;
    static constexpr u64 kTailLimit = 67108864;  // files from here on get no tail

    CMyStreamHandleEx();
    ~CMyStreamHandleEx() override;

    // The caller has stored a handle (m_handle). Caches the first headSize
    // bytes (the whole file when headSize + tailSize reach its size) and,
    // for files below 64 MiB, the last tailSize bytes. Returns the size when
    // the whole file was read, the head length for a larger file, 1 for an
    // empty file and 0 when the size or the head cannot be read.
    u64 Attach(u64 headSize, u64 tailSize);

    u32 RawRead(void* dst, u32 count) override;
    u32 RawWrite(const void*, u32) override { return 0; }
    bool RawSetEnd() override { return false; }
    // Clamps to [0, size].
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    // Crc64Update of the whole file from all ones (computed when not yet known).
    u64 ComputeCrc() override;
    // Inside the head or the tail: points into it (*block null).
    u64 GetRange(u64 offset, const u8** data, u64 count, void** block) override;

    u64 m_size = 0;
    u64 m_position = 0;
    u64 m_filePosition = 0;
    u64 m_tailStart = kNoTail;
    u64 m_checksum = ~0ull;
    u8* m_head = nullptr;
    u64 m_headLength = 0;
    u64 m_headCapacity = 0;
    u8* m_tail = nullptr;
    u64 m_tailLength = 0;
    u64 m_tailCapacity = 0;

private:
    // Reads from the file position to the end, folding every byte into the
    // checksum and keeping the last tailSize bytes; false on a read error.
    bool LoadTail(u64 tailSize);
    // Reads count bytes at offset from the file; the count read.
    u64 ReadAt(u64 offset, u8* dst, u64 count);
    void Forget();
};
