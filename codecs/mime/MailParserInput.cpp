// The mail parser's input: a window of the stream read in large pieces,
// lines taken out of it as CMyStream::ReadLine gives them (CR bytes dropped,
// LF ends a line, a line too long for lineBuf cut with its rest left for
// the next call; a lone CR, one not before LF, is noted and ends the line in
// the reading that takes it so), and the gathering of decoded body bytes.

#include <cstring>

#include "codecs/mime/CMailParserEx.h"
#include "streams/stream/CMyStream.h"

void CMailParserEx::ResetInput() {
    m_windowPos = 0;
    m_windowFill = 0;
    m_cursor = 0;
}

void CMailParserEx::InputSeek(u64 position) {
    // Parts are read again from their header lines: that stays in the window.
    if (position >= m_windowPos && position - m_windowPos <= m_windowFill) {
        m_cursor = static_cast<u32>(position - m_windowPos);
        return;
    }
    m_windowPos = position;
    m_windowFill = 0;
    m_cursor = 0;
}

bool CMailParserEx::FillInput() {
    // The unread bytes move to the front, so that a line stays in one piece.
    u32 unread = m_windowFill - m_cursor;
    if (m_cursor > 0) {
        memmove(m_window, m_window + m_cursor, unread);
        m_windowPos += m_cursor;
        m_windowFill = unread;
        m_cursor = 0;
    }
    if (m_windowFill == kWindowSize) return false;
    // Other readers of the stream (the signed-content capture) move it.
    u64 at = m_windowPos + m_windowFill;
    if (stream->Seek(static_cast<i64>(at), 0) != at) return false;
    u32 got = stream->Read(m_window + m_windowFill, kWindowSize - m_windowFill);
    m_windowFill += got;
    return got > 0;
}

i32 CMailParserEx::ReadInputLine() {
    constexpr u32 limit = kLineSize - 1;
    u32 stored = 0;
    for (;;) {
        if (m_cursor == m_windowFill && !FillInput()) break;
        const u8* p = m_window + m_cursor;
        const u8* end = m_window + m_windowFill;
        const u8* lf = static_cast<const u8*>(memchr(p, '\n', static_cast<u64>(end - p)));
        const u8* stop = lf != nullptr ? lf : end;
        while (p < stop) {
            const u8* cr = static_cast<const u8*>(memchr(p, '\r', static_cast<u64>(stop - p)));
            u32 n = static_cast<u32>((cr != nullptr ? cr : stop) - p);
            if (n > limit - stored) {
                // Only now is the line known to be longer than the buffer;
                // the byte that did not fit starts the next call.
                n = limit - stored;
                memcpy(lineBuf + stored, p, n);
                m_cursor = static_cast<u32>(p + n - m_window);
                lineBuf[limit] = 0;
                return CMyStream::kLineTooLong;
            }
            memcpy(lineBuf + stored, p, n);
            stored += n;
            p += n;
            if (cr == nullptr) continue;
            if (cr + 1 == end) {
                // Whether LF follows is in the next piece of input.
                m_cursor = static_cast<u32>(cr - m_window);
                if (FillInput()) break;
                m_cursor = m_windowFill;  // the CR ends the input
                resultFlags |= MIME_LONE_CR;
                lineBuf[stored] = 0;
                return static_cast<i32>(stored);
            }
            p++;
            if (p == lf) continue;
            resultFlags |= MIME_LONE_CR;
            if (m_options & PARSE_LONE_CR_ENDS_LINE) {
                m_cursor = static_cast<u32>(p - m_window);
                lineBuf[stored] = 0;
                return static_cast<i32>(stored);
            }
        }
        if (p < stop) continue;  // the window moved: the line goes on from m_cursor
        if (lf != nullptr) {
            m_cursor = static_cast<u32>(lf + 1 - m_window);
            lineBuf[stored] = 0;
            return static_cast<i32>(stored);
        }
        m_cursor = m_windowFill;
    }
    lineBuf[stored] = 0;
    return stored == 0 ? CMyStream::kLineNone : static_cast<i32>(stored);
}

u8* CMailParserEx::OutputRoom(u32 need) {
    if (kLineSize - m_outputFill < need) FlushOutput();
    return reinterpret_cast<u8*>(joinBuf) + m_outputFill;
}

void CMailParserEx::Output(const void* data, u32 length) {
    if (length >= kLineSize) {
        FlushOutput();
        WriteBody(m_output, data, length);
        return;
    }
    memcpy(OutputRoom(length), data, length);
    m_outputFill += length;
}

void CMailParserEx::FlushOutput() {
    WriteBody(m_output, joinBuf, m_outputFill);
    m_outputFill = 0;
}
