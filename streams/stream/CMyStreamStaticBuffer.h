#pragma once
// A stream over one contiguous memory block: borrowed and read-only (texts
// and buffers already in memory), or owned and writable up to its capacity
// (LoadFromStream). Unbuffered: the block is the buffer.

#include "streams/stream/CMyStream.h"

class CMyStreamStaticBuffer : public CMyStream {
public:
    static constexpr u32 kBorrowed = 0;  // read-only, not freed
    static constexpr u32 kOwned = 2;     // writable up to the capacity, freed by Release

    // An empty stream with no data (seeks fail until something is loaded).
    CMyStreamStaticBuffer();
    // Over a borrowed block of length bytes; the caller keeps it alive.
    CMyStreamStaticBuffer(const void* data, u64 length);
    ~CMyStreamStaticBuffer() override;

    // Frees owned data; data null, size and position 0, mode borrowed.
    void Release();
    // Takes a heap copy of the whole source stream (read from its start).
    // False when the source size is unknown or the block cannot be allocated.
    bool LoadFromStream(CMyStream* source);
    // Takes a heap copy of the file behind handle, read from the handle's
    // current position up to the file size (the size is what was read).
    // False when the size is unknown or the block cannot be allocated.
    bool LoadFromHandle(HANDLE file);

    u32 RawRead(void* dst, u32 count) override;
    // Owned mode only; stops at the capacity.
    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override;
    // Clamps to [0, size]; fails only without data.
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    bool IsOpen() override { return m_data != nullptr; }
    u32 ComputeCksum(u32* size) override;
    u64 ComputeCrc() override;
    // Always points into the block (*block null).
    u64 GetRange(u64 offset, const u8** data, u64 count, void** block) override;

    u8* m_data = nullptr;
    u64 m_capacity = 0;
    u64 m_size = 0;
    u64 m_position = 0;
    u32 m_mode = kBorrowed;
};
