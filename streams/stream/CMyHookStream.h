#pragma once
// A stream whose raw operations are functions supplied by the caller, each
// given the caller's context pointer first. One shared 64 KiB buffer sits in
// front of them; the destructor flushes it so buffered bytes reach the write
// function.

#include "streams/stream/CMyStream.h"

class CMyHookStream : public CMyStream {
public:
    using ReadFn = u32 (*)(void* context, void* buffer, u32 count);
    using WriteFn = u32 (*)(void* context, const void* data, u32 count);
    // New position; only its low 32 bits are used.
    using Seek32Fn = i64 (*)(void* context, i32 offset, u32 whence);
    // New position, or all ones on failure.
    using Seek64Fn = u64 (*)(void* context, i64 offset, u32 whence);
    using SetEndFn = bool (*)(void* context);

    // Missing functions: no read reads nothing, no write accepts and drops
    // every byte, no 32-bit seek reports position 0, no set-end succeeds. The
    // 64-bit seek, when given, takes precedence over the 32-bit one.
    CMyHookStream(void* context, ReadFn read, WriteFn write, Seek32Fn seek32, SetEndFn setEnd,
                  Seek64Fn seek64 = nullptr);
    ~CMyHookStream() override;

    u32 RawRead(void* dst, u32 count) override;
    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override;
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    bool IsOpen() override { return true; }

    ReadFn m_readFn;
    WriteFn m_writeFn;
    Seek32Fn m_seek32;
    Seek64Fn m_seek64;
    SetEndFn m_setEnd;
    void* m_context;
};
