/*
 * Gathers stream pieces in one heap window and hands it to FindArchiveStart when it is full or the
 * stream ends. Start must come first, since without a buffer Feed and Finish search nothing. After
 * a window without a start, its tail moves to the front and m_offset grows by the bytes dropped,
 * so m_offset plus a buffer position stays a stream offset.
 */
#include "unpack/frame/ArchiveStartWatch.h"

#include <cstring>
#include <new>

#include "unpack/frame/ArchiveStartSearch.h"

ArchiveStartWatch::~ArchiveStartWatch() { Stop(); }

bool ArchiveStartWatch::Start() {
    Stop();
    m_bytes = new (std::nothrow) u8[kWindow];
    m_length = 0;
    m_offset = 0;
    m_found = false;
    m_at = 0;
    return m_bytes != nullptr;
}

void ArchiveStartWatch::Stop() {
    delete[] m_bytes;
    m_bytes = nullptr;
    m_length = 0;
}

bool ArchiveStartWatch::Feed(const u8* bytes, u32 count) {
    while (count != 0 && !m_found && m_bytes != nullptr) {
        const u32 take = count < kWindow - m_length ? count : kWindow - m_length;
        memcpy(m_bytes + m_length, bytes, take);
        m_length += take;
        bytes += take;
        count -= take;
        // Judged a window at a time: each byte is searched about once,
        // however small the pieces.
        if (m_length == kWindow) Judge(false);
    }
    return m_found;
}

bool ArchiveStartWatch::Finish() {
    if (!m_found && m_bytes != nullptr && m_length != 0) Judge(true);
    return m_found;
}

void ArchiveStartWatch::Judge(bool complete) {
    u32 at = m_length;
    const ArchiveStartResult result = FindArchiveStart(m_bytes, m_length, m_offset, complete, &at);
    // An undecided header at position 0 of a full window leaves nothing to drop; unless taken as
    // found, Feed would loop with take at 0.
    if (result == kArchiveStartFound || (result == kArchiveStartUndecided && at == 0 && m_length == kWindow)) {
        m_found = true;
        m_at = m_offset + at;
        return;
    }
    if (complete) {
        m_length = 0;
        return;
    }
    // A start in the last bytes may show only with what follows; an
    // undecided header waits whole.
    u32 keep = m_length > kArchiveSearchCarry ? m_length - kArchiveSearchCarry : 0;
    // With a full window keep is 15360; a header undecided at 9000 lowers it to 9000, so 7384
    // bytes wait.
    if (result == kArchiveStartUndecided && at < keep) keep = at;
    memmove(m_bytes, m_bytes + keep, m_length - keep);
    m_length -= keep;
    m_offset += keep;
}
