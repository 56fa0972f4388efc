#pragma once
// For targets whose code answers an HTTP client: checks what the client
// received. Aborts unless it is a sequence of at most "requests" responses,
// each a status line, header lines of "Name: value" and a body of its
// Content-Length, chunked, or up to the end.

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "core/winport/WinTypes.h"

namespace httpcheck {

inline bool IsTokenChar(char c) {
    return c > 0x20 && c < 0x7F && strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// The value of header name in the block [head, end) (lines ended by CR LF),
// or false.
inline bool FindHeader(const std::string& head, const char* name, std::string& value) {
    const size_t length = strlen(name);
    for (size_t pos = head.find("\r\n") + 2; pos < head.size();) {
        const size_t end = head.find("\r\n", pos);
        if (end - pos > length && head[pos + length] == ':' && strncasecmp(head.c_str() + pos, name, length) == 0) {
            size_t begin = pos + length + 1;
            while (begin < end && head[begin] == ' ') ++begin;
            value = head.substr(begin, end - begin);
            return true;
        }
        pos = end + 2;
    }
    return false;
}

// A decimal or hexadecimal number that fills text; false otherwise. A
// length takes up to 19 decimal digits (any length the proxy takes), a
// chunk size up to 12 hexadecimal ones.
inline bool ParseNumber(const std::string& text, int base, size_t& value) {
    if (text.empty() || text.size() > (base == 10 ? 19u : 12u)) return false;
    char* end = nullptr;
    value = strtoul(text.c_str(), &end, base);
    return *end == '\0' && isxdigit(static_cast<unsigned char>(text[0]));
}

// What the answers may be beyond the strict form.
struct AnswerRules {
    // The request was HEAD: no answer has a body, whatever its header says.
    bool headRequest = false;
    // The last answer may break off inside its body (a relayed body whose
    // source ended early: the closed connection tells the client).
    bool mayEndEarly = false;
    // Header lines other than the framing ones may be any text without a
    // line break: an origin's unknown lines (folded ones too) are relayed
    // as they came.
    bool verbatimLines = false;
};

// The answers the client received: each a status line, header lines of
// "Name: value" and a body of its Content-Length, chunked, or up to the end
// (none for 1xx, 204 and 304 answers and answers to HEAD).
inline void CheckAnswers(const std::string& received, u32 requests, const AnswerRules& rules = AnswerRules()) {
    size_t pos = 0;
    u32 answers = 0;
    while (pos < received.size()) {
        if (++answers > requests) abort();
        const size_t headEnd = received.find("\r\n\r\n", pos);
        if (headEnd == std::string::npos) abort();
        const std::string head = received.substr(pos, headEnd + 2 - pos);
        if (head.compare(0, 7, "HTTP/1.") != 0 || head.size() < 13 || (head[7] != '0' && head[7] != '1') ||
            head[8] != ' ' || !isdigit(static_cast<unsigned char>(head[9])) ||
            !isdigit(static_cast<unsigned char>(head[10])) || !isdigit(static_cast<unsigned char>(head[11])))
            abort();
        const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
        for (size_t line = head.find("\r\n") + 2; line < head.size(); line = head.find("\r\n", line) + 2) {
            const size_t lineEnd = head.find("\r\n", line);
            if (head.find_first_of(std::string("\r\n", 2), line) != lineEnd) abort();
            if (rules.verbatimLines) continue;
            if (head.find('\0', line) < lineEnd) abort();
            size_t name = line;
            while (IsTokenChar(head[name])) ++name;
            if (name == line || head[name] != ':') abort();
        }
        pos = headEnd + 4;
        std::string value;
        // What follows an answer to HEAD on a connection it closes is not
        // read by anyone (the proxy's own pages carry their body).
        if (rules.headRequest && FindHeader(head, "Connection", value) && strcasecmp(value.c_str(), "close") == 0)
            return;
        if (rules.headRequest || status < 200 || status == 204 || status == 304) {
            // A 1xx answer is followed by the final one.
            if (status < 200) --answers;
            continue;
        }
        size_t length = 0;
        const bool last = rules.mayEndEarly;
        if (FindHeader(head, "Content-Length", value)) {
            if (!ParseNumber(value, 10, length)) abort();
            if (received.size() - pos < length) {
                if (!last) abort();
                length = received.size() - pos;
            }
            pos += length;
        } else if (FindHeader(head, "Transfer-Encoding", value)) {
            if (strcasecmp(value.c_str(), "chunked") != 0) abort();
            for (;;) {
                const size_t lineEnd = received.find("\r\n", pos);
                if (lineEnd == std::string::npos) {
                    if (!last) abort();
                    return;
                }
                if (!ParseNumber(received.substr(pos, lineEnd - pos), 16, length)) abort();
                pos = lineEnd + 2;
                if (length == 0) break;
                if (received.size() - pos < length + 2) {
                    if (!last) abort();
                    return;
                }
                if (received.compare(pos + length, 2, "\r\n") != 0) abort();
                pos += length + 2;
            }
            if (last && received.size() - pos < 2) return;
            if (received.compare(pos, 2, "\r\n") != 0) abort();
            pos += 2;
        } else {
            // Delimited by the close: the last answer.
            pos = received.size();
        }
    }
}

}  // namespace httpcheck
