#pragma once
// FtpReplyParser: assembles one FTP server reply from its lines. A reply is
// "xyz text" on one line, or "xyz-text" followed by any lines up to the one
// that begins with the same code and a blank ("xyz text"); lines in between
// are text, even when they begin with digits.
//
// Lines come from FTP servers on the network: untrusted input. The stored
// text is capped (kMaxText bytes of text plus the line ends, at most
// kMaxStored bytes in all), whatever the reply's length.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class FtpReplyParser {
public:
    static constexpr u32 kMaxText = 16380;
    static constexpr u32 kMaxStored = 2 * kMaxText;

    enum Result : i32 {
        kMore = 0,           // the reply goes on: feed the next line
        kDone = 1,           // the reply is complete; GetCode() holds its code
        kTooShort = -1,      // "status-text too short"
        kInvalidCode = -2,   // "invalid character in status-text"
    };

    // Starts a new reply: code 0, text emptied.
    void Start(FString& text);
    // Feeds one line without its line end (CR LF or LF). The text of each
    // line (after the code and its separator; a continuation line without its
    // leading blanks and tabs) is appended to text with an LF.
    Result Feed(const char* line, u32 length, FString& text);
    // The reply's code; 0 before its first line.
    u16 GetCode() const { return m_code; }

private:
    void AppendText(FString& text, const char* data, u32 length) const;

    u16 m_code = 0;
    bool m_multiLine = false;
};
