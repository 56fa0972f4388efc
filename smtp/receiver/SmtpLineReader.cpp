#include "smtp/receiver/SmtpLineReader.h"

#include <cstring>

#include "streams/stream/CMyStream.h"

bool SmtpLineReader::Refill() {
    m_pos = 0;
    m_fill = m_source->Read(m_buffer, sizeof m_buffer);
    return m_fill != 0;
}

namespace {

// A capacity that holds any kept line (cap bytes and its CR) with the room
// the string's growth rule wants beyond it. Without it a line whose length
// plus one is a multiple of 16 (79 bytes of a 78-character line and its CR)
// asks the allocator for the size the buffer already has, line after line.
// 0 when that would not fit: the string then grows by its own rule.
u32 LineCapacity(u32 cap) {
    const u64 size = (u64{cap} + 1 + 2 + 15) & ~u64{15};
    return size <= 0xFFFFFFF0u ? static_cast<u32>(size) : 0;
}

} // namespace

SmtpLineReader::Result SmtpLineReader::ReadLine(FString& line, u32 cap) {
    line.Empty();
    bool bare = false;
    bool tooLong = false;
    bool lastWasCr = false;
    for (;;) {
        if (m_pos == m_fill && !Refill()) return kClosed;
        const u8* start = m_buffer + m_pos;
        const u32 available = m_fill - m_pos;
        const u8* lf = static_cast<const u8*>(memchr(start, '\n', available));
        const u32 take = lf != nullptr ? static_cast<u32>(lf - start) : available;
        // A CR inside the chunk must be directly before the LF; a CR that
        // ended the previous chunk was not followed by this chunk's byte.
        if (lastWasCr && take > 0) bare = true;
        if (take > 1 && memchr(start, '\r', take - 1) != nullptr) bare = true;
        lastWasCr = take > 0 ? start[take - 1] == '\r' : lastWasCr;
        if (!tooLong) {
            const u32 room = cap + 1 - line.Length();  // one for the CR
            if (take <= room) {
                const u32 reserve = LineCapacity(cap);
                if (take != 0 && line.Capacity() < reserve) line.SetCapacity(reserve);
                line.Append(start, take);
            } else {
                tooLong = true;
            }
        }
        m_pos += take;
        if (lf == nullptr) continue;
        ++m_pos;  // the LF
        if (!lastWasCr) bare = true;
        if (!tooLong && line.Length() > 0 && line.Data()[line.Length() - 1] == '\r') line.CutRight(1);
        if (bare) return kBareNewline;
        if (tooLong || line.Length() > cap) return kTooLong;
        return kLine;
    }
}
