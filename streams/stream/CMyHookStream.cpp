/*
 * Forwards each raw stream operation to a caller-supplied function, or gives a fixed result where
 * none was supplied; the buffering in front comes from the base class.
 */
#include "streams/stream/CMyHookStream.h"

CMyHookStream::CMyHookStream(void* context, ReadFn read, WriteFn write, Seek32Fn seek32, SetEndFn setEnd,
                             Seek64Fn seek64)
    : CMyStream(kReadBuffer | kSharedBuffer, 65536, 65536),
      m_readFn(read),
      m_writeFn(write),
      m_seek32(seek32),
      m_seek64(seek64),
      m_setEnd(setEnd),
      m_context(context) {}

// The flush has to happen here: once the base destructor runs, a virtual call no longer reaches
// this class's RawWrite, and that destructor only frees the buffers.
CMyHookStream::~CMyHookStream() { Flush(); }

u32 CMyHookStream::RawRead(void* dst, u32 count) { return m_readFn != nullptr ? m_readFn(m_context, dst, count) : 0; }

u32 CMyHookStream::RawWrite(const void* src, u32 count) {
    return m_writeFn != nullptr ? m_writeFn(m_context, src, count) : count;
}

bool CMyHookStream::RawSetEnd() { return m_setEnd != nullptr ? m_setEnd(m_context) : true; }

bool CMyHookStream::RawSeek(i64 offset, u64* newPos, u32 whence) {
    u64 pos;
    if (m_seek64 != nullptr) {
        pos = m_seek64(m_context, offset, whence);
        if (pos == kSeekFailed) return false;
    } else {
        pos = m_seek32 != nullptr ? static_cast<u32>(m_seek32(m_context, static_cast<i32>(offset), whence)) : 0;
    }
    if (newPos != nullptr) *newPos = pos;
    return true;
}
