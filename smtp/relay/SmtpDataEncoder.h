#pragma once
// SmtpDataEncoder: turns the message bytes of a spool file into the data of
// an SMTP DATA command, block by block. CRs are dropped and a line ends at
// LF; every line goes out with CR LF; a line that begins with '.' gets a
// second one (the next hop takes it away again); a line longer than the
// line limit goes out as several lines. Resumable: any split of the input
// gives the same output.

#include "core/winport/WinTypes.h"

class SmtpDataEncoder {
public:
    // maxLine: the longest line sent whole (3 at least).
    explicit SmtpDataEncoder(u32 maxLine) : m_maxLine(maxLine >= 3 ? maxLine : 3) {}

    // Encodes length bytes into out, which must hold MaxEncoded(length)
    // bytes; returns the bytes written.
    u32 Encode(const u8* data, u32 length, u8* out);
    // The end of the data: the CR LF of an unfinished last line, then
    // ".\r\n". out must hold kFinishMax bytes; returns the bytes written.
    u32 Finish(u8* out);

    static constexpr u32 kFinishMax = 5;
    // Each input byte gives at most two output bytes (LF: CR LF; a leading
    // dot: two dots). A split adds CR LF and perhaps a stuffing dot after
    // at least three bytes of the line, except the first split of a call,
    // whose line may have begun in an earlier call.
    static constexpr u64 MaxEncoded(u32 length) { return 2ull * length + 3; }

private:
    u32 m_maxLine;
    u32 m_column = 0;  // bytes of the current line written so far
};
