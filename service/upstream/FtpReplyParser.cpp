#include "service/upstream/FtpReplyParser.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The code of a line that begins with three digits; -1 otherwise.
i32 LeadingCode(const char* line, u32 length) {
    if (length < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

void FtpReplyParser::Start(FString& text) {
    m_code = 0;
    m_multiLine = false;
    text.Empty();
}

void FtpReplyParser::AppendText(FString& text, const char* data, u32 length) const {
    // The text is cut at kMaxText; line ends go on until kMaxStored, so that
    // an endless reply cannot grow the text without bound either.
    if (text.Length() < kMaxText) {
        u32 room = kMaxText - text.Length();
        text.Append(data, length < room ? length : room);
    }
    if (text.Length() < kMaxStored) text.AppendChar('\n');
}

FtpReplyParser::Result FtpReplyParser::Feed(const char* line, u32 length, FString& text) {
    if (!m_multiLine) {
        // The first line: "xyz", "xyz text" or "xyz-text".
        if (length < 3) return kTooShort;
        i32 code = LeadingCode(line, length);
        if (code < 0) return kInvalidCode;
        m_code = static_cast<u16>(code);
        if (length == 3) return kDone;
        if (line[3] == ' ') {
            AppendText(text, line + 4, length - 4);
            return kDone;
        }
        if (line[3] != '-') return kInvalidCode;
        AppendText(text, line + 4, length - 4);
        m_multiLine = true;
        return kMore;
    }
    // Inside a multi-line reply only the same code followed by a blank (or
    // the bare code) ends it; every other line is text, digits or not.
    if (LeadingCode(line, length) == m_code) {
        if (length == 3) {
            m_multiLine = false;
            return kDone;
        }
        if (line[3] == ' ') {
            AppendText(text, line + 4, length - 4);
            m_multiLine = false;
            return kDone;
        }
        if (line[3] == '-') {
            // Servers that repeat "xyz-" on every line.
            AppendText(text, line + 4, length - 4);
            return kMore;
        }
    }
    if (length > 0 && IsDigit(line[0])) {
        AppendText(text, line, length);
        return kMore;
    }
    u32 skip = 0;
    while (skip < length && (line[skip] == ' ' || line[skip] == '\t')) ++skip;
    AppendText(text, line + skip, length - skip);
    return kMore;
}
