#pragma once
// Reads the command lines and the message data of an SMTP client: untrusted
// input. A line ends only at CR LF; a bare LF, or a CR not followed by LF,
// is reported as such so that the caller refuses it (a message must not end,
// nor a command begin, at a line end that another mail system would read
// differently). Lines are capped; the rest of a longer line is consumed and
// reported as too long.
//
// The reader keeps its own read-ahead. After STARTTLS the caller drops it
// (Discard): bytes sent before the handshake must not count as protected.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CMyStream;

class SmtpLineReader {
public:
    enum Result : i32 {
        kLine = 0,      // a line ended by CR LF
        kBareNewline,   // a bare LF ended it, or it held a bare CR
        kTooLong,       // more than the cap; the whole line was consumed
        kClosed,        // end of data or a read failure before a line end
    };

    explicit SmtpLineReader(CMyStream* source) : m_source(source) {}

    // Reads one line into line (without its CR LF; it may hold NUL bytes).
    // At most cap bytes are kept; a longer line is read to its end and gives
    // kTooLong. A line with a bare CR or ended by a bare LF gives
    // kBareNewline (also read to its end).
    Result ReadLine(FString& line, u32 cap);
    // Forgets the read-ahead.
    void Discard() { m_pos = m_fill = 0; }
    // Bytes read from the source and not handed out yet.
    u32 Pending() const { return m_fill - m_pos; }

private:
    bool Refill();

    CMyStream* m_source;
    u32 m_pos = 0;
    u32 m_fill = 0;
    u8 m_buffer[16384];
};
