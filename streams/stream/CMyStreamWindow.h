#pragma once
// A read-only view of a byte range of another stream (archive members,
// embedded parts). Positions and lengths are 64-bit throughout, so windows
// of 4 GiB and more work. The inner stream is not owned; the window moves
// its position when it reads, and seeks it back to the window's position
// whenever someone else has moved it.

#include "streams/stream/CMyStream.h"

class CMyStreamWindow : public CMyStream {
public:
    static constexpr u64 kCurrentPosition = ~0ull;

    // One shared 64 KiB buffer, no inner stream yet.
    CMyStreamWindow();
    ~CMyStreamWindow() override;

    // Views [start, start + length) of inner, cut to its size. start
    // kCurrentPosition takes the inner stream's current position. False when
    // inner is null or its size cannot be had.
    bool Attach(CMyStream* inner, u64 start, u64 length);

    u32 RawRead(void* dst, u32 count) override;
    u32 RawWrite(const void*, u32) override { return 0; }
    bool RawSetEnd() override { return false; }
    // Clamps to the window; positions are relative to its start.
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    bool IsOpen() override { return m_inner != nullptr; }
    // The inner stream's range, cut to the window.
    u64 GetRange(u64 offset, const u8** data, u64 count, void** block) override;

    u64 m_start = 0;
    u64 m_end = 0;       // exclusive
    u64 m_position = 0;  // offset in the inner stream, start <= position <= end
    CMyStream* m_inner = nullptr;
};
