/*
 * Serves reads from a slice of another stream by keeping its own absolute position in that stream.
 * Attach fixes the bounds, RawSeek only moves the position within them, and RawRead brings the
 * inner stream there before reading, then advances by what it got. GetRange ignores the position
 * and passes the request on with its offset shifted by the window's start.
 */
#include "streams/stream/CMyStreamWindow.h"

CMyStreamWindow::CMyStreamWindow() : CMyStream(kReadBuffer | kSharedBuffer, 65536, 65536) {}

CMyStreamWindow::~CMyStreamWindow() { Flush(); }

bool CMyStreamWindow::Attach(CMyStream* inner, u64 start, u64 length) {
    // Bytes buffered from an earlier range must not be served as part of the new one.
    DiscardBuffers();
    m_inner = inner;
    m_start = m_end = m_position = 0;
    if (inner == nullptr) return false;
    u64 size = inner->GetSize();
    if (size == kSeekFailed) {
        m_inner = nullptr;
        return false;
    }
    if (start == kCurrentPosition) {
        start = inner->Seek(0, 1);
        if (start == kSeekFailed || start > size) start = size;
    } else {
        if (start > size) start = size;
        inner->Seek(static_cast<i64>(start), 0);
    }
    m_start = m_position = start;
    // The first test catches a sum that wraps: start 100 with length ~0 gives 99, so the window
    // runs to the inner stream's end.
    m_end = (start + length < start || start + length > size) ? size : start + length;
    return true;
}

u32 CMyStreamWindow::RawRead(void* dst, u32 count) {
    if (m_inner == nullptr) return 0;
    u64 left = m_end - m_position;  // 64-bit: the window may exceed 4 GiB
    u32 n = left < count ? static_cast<u32>(left) : count;
    if (n == 0) return 0;
    if (m_inner->Seek(0, 1) != m_position && m_inner->Seek(static_cast<i64>(m_position), 0) != m_position) return 0;
    u32 got = m_inner->Read(dst, n);
    m_position += got;
    return got;
}

bool CMyStreamWindow::RawSeek(i64 offset, u64* newPos, u32 whence) {
    if (m_inner == nullptr) return false;
    u64 base = whence == 1 ? m_position : whence == 2 ? m_end : m_start;
    u64 target;
    if (offset < 0) {
        // Adding 1 before negating keeps the lowest i64 from overflowing; -5 becomes 4 + 1 = 5.
        u64 back = static_cast<u64>(-(offset + 1)) + 1;
        target = back > base - m_start ? m_start : base - back;
    } else {
        u64 forward = static_cast<u64>(offset);
        target = forward > m_end - base ? m_end : base + forward;
    }
    // The inner stream is sought on the next read, only if it has moved.
    m_position = target;
    if (newPos != nullptr) *newPos = target - m_start;
    return true;
}

u64 CMyStreamWindow::GetRange(u64 offset, const u8** data, u64 count, void** block) {
    if (block == nullptr || data == nullptr) return 0;
    *block = nullptr;
    if (m_inner == nullptr || offset >= m_end - m_start) return 0;
    u64 at = m_start + offset;
    u64 n = count < m_end - at ? count : m_end - at;
    return m_inner->GetRange(at, data, n, block);
}
