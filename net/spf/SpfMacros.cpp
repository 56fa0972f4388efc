// Macro expansion of SPF terms: "%{letter transformers delimiters}" and
// the escapes "%%", "%_" and "%-". Output is cut to 255 characters.
#include <cstdio>
#include <cstring>

#include "net/spf/CSpfCheck.h"

namespace {

// Equals kFieldSize - 1, so an expansion fits a field of CSpfCheck uncut.
constexpr u32 kMaxOutput = 255;

class Output {
public:
    explicit Output(char* buffer) : m_buffer(buffer) { m_buffer[0] = 0; }
    void Put(const char* text, size_t n) {
        // m_length never exceeds kMaxOutput, so the unsigned difference cannot wrap; text that no
        // longer fits is dropped.
        if (n > kMaxOutput - m_length) n = kMaxOutput - m_length;
        memcpy(m_buffer + m_length, text, n);
        m_length += u32(n);
        m_buffer[m_length] = 0;
    }
    void Put(const char* text) { Put(text, strlen(text)); }

private:
    char* m_buffer;
    u32 m_length = 0;
};

// Splits value at delimiter, keeps the rightmost keep parts (with reverse:
// the leftmost, in reverse order) and joins them with ".".
void Transform(Output& out, const char* value, u32 keep, bool reverse, char delimiter) {
    const char* parts[128];
    size_t lengths[128];
    u32 count = 0;
    const char* p = value;
    // delimiter must not be 0: strchr would then find the terminator and the scan would run past
    // the end of value.
    for (;;) {
        const char* end = strchr(p, delimiter);
        size_t n = end ? size_t(end - p) : strlen(p);
        if (count < 128) {
            parts[count] = p;
            lengths[count++] = n;
        }
        if (end == nullptr) break;
        p = end + 1;
    }
    if (keep == 0 || keep > count) keep = count;
    bool first = true;
    for (u32 i = 0; i < keep; i++) {
        // For "mail.example.org" and keep 2 the indices are 1 and 2, giving "example.org"; with
        // reverse they are 1 and 0, giving "example.mail".
        u32 index = reverse ? keep - 1 - i : count - keep + i;
        if (!first) out.Put(".", 1);
        out.Put(parts[index], lengths[index]);
        first = false;
    }
}

}  // namespace

// Makes a single pass, so macro text inside an inserted value is not expanded again. text must not
// be an earlier result of this method, since Output empties m_macro before text is read.
const char* CSpfCheck::ExpandMacros(const char* text) {
    Output out(m_macro);
    bool expanded = false;
    char address[16];
    snprintf(address, sizeof(address), "%u.%u.%u.%u", m_clientAddress & 0xFF, (m_clientAddress >> 8) & 0xFF,
             (m_clientAddress >> 16) & 0xFF, m_clientAddress >> 24);
    for (const char* p = text; *p;) {
        if (*p != '%') {
            out.Put(p++, 1);
            continue;
        }
        char next = p[1];
        if (next == '%') {
            out.Put("%", 1);
            p += 2;
            continue;
        }
        if (next == '_') {
            out.Put(" ", 1);
            p += 2;
            continue;
        }
        if (next == '-') {
            out.Put("%20", 3);
            p += 2;
            continue;
        }
        // A "%" that starts no known form, such as one at the end or a "%{" without "}", is copied
        // and the scan goes on behind it.
        const char* close = next == '{' ? strchr(p + 2, '}') : nullptr;
        if (close == nullptr) {
            out.Put("%", 1);
            p++;
            continue;
        }
        const char* q = p + 2;
        const char* value = "";
        // A letter not listed here, or none as in "%{}", expands to nothing.
        switch (q < close ? *q : 0) {
        case 's': value = m_sender; break;
        case 'l': value = m_localPart; break;
        case 'o':
        case 'd': value = m_domain; break;
        case 'i': value = address; break;
        case 'p': value = m_clientHost; break;
        case 'v': value = "in-addr"; break;
        default: break;
        }
        if (q < close) q++;
        u32 keep = 0;
        bool reverse = false;
        char delimiter = 0;
        for (; q < close; q++) {
            if (*q >= '1' && *q <= '9')
                keep = u32(*q - '0');
            else if (*q == 'r' || *q == 'R')
                reverse = true;
            else if (strchr("+,-/_=.", *q))
                delimiter = *q;
        }
        // Splitting at "." and joining with "." would only give the value back, so it is copied
        // directly. Another delimiter needs Transform even without digits: "%{l-}" turns
        // "bob-list" into "bob.list".
        if (keep == 0 && !reverse && (delimiter == 0 || delimiter == '.'))
            out.Put(value);
        else
            Transform(out, value, keep, reverse, delimiter ? delimiter : '.');
        expanded = true;
        p = close + 1;
    }
    if (expanded && m_trace) printf("macro = %s\n", m_macro);
    return m_macro;
}
