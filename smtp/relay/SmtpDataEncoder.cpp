/*
 * Encodes message bytes in one pass, carrying only the column of the current output line between
 * calls. Encode must see the blocks in order; one Finish ends the data and resets the column for
 * the next message.
 */
#include "smtp/relay/SmtpDataEncoder.h"

#include <cstring>

u32 SmtpDataEncoder::Encode(const u8* data, u32 length, u8* out) {
    const u8* p = data;
    const u8* const end = data + length;
    u8* o = out;
    while (p < end) {
        const u8 c = *p;
        if (c == '\r') {
            ++p;
            continue;
        }
        if (c == '\n') {
            *o++ = '\r';
            *o++ = '\n';
            m_column = 0;
            ++p;
            continue;
        }
        // The line is broken only when another byte follows, so a line of exactly m_maxLine bytes
        // gets just its own CR LF.
        if (m_column == m_maxLine) {
            *o++ = '\r';
            *o++ = '\n';
            m_column = 0;
        }
        // The added dot is not counted in m_column; the original dot follows with the run.
        if (m_column == 0 && c == '.') *o++ = '.';
        // A run of plain bytes: up to the next CR or LF, or the line limit.
        const u32 room = m_maxLine - m_column;
        const u8* runEnd = static_cast<u32>(end - p) < room ? end : p + room;
        if (const void* lf = memchr(p, '\n', static_cast<size_t>(runEnd - p))) runEnd = static_cast<const u8*>(lf);
        if (const void* cr = memchr(p, '\r', static_cast<size_t>(runEnd - p))) runEnd = static_cast<const u8*>(cr);
        const u32 run = static_cast<u32>(runEnd - p);
        memcpy(o, p, run);
        o += run;
        p += run;
        m_column += run;
    }
    return static_cast<u32>(o - out);
}

u32 SmtpDataEncoder::Finish(u8* out) {
    u8* o = out;
    if (m_column != 0) {
        *o++ = '\r';
        *o++ = '\n';
    }
    memcpy(o, ".\r\n", 3);
    m_column = 0;
    return static_cast<u32>(o + 3 - out);
}
