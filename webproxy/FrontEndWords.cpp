// Splitting a front end's in-band line into words, and the parameters of its
// first line.

#include "webproxy/FrontEndWords.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "net/httpproto/ConnectionInfo.h"

namespace {

// Turns a front end's in-band line into words and values. FrontEndWords copies the line and cuts
// the copy into zero-terminated words; ParseFrontEndParameters walks them from last to first and
// fills a ConnectionInfo through helpers that write only once a value is accepted.
// ParseFrontEndCount stands apart and reads one decimal count from a single word.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "a.b.c.d:port" (with second, also ":port2"): the address in host order and
// the ports. False when the form does not fit; outputs then unchanged.
bool ParseAddressPorts(const char* text, u32* address, u16* port, u16* second) {
    FString_G value;
    value.AssignCStr(text);
    u32 ip = 0;
    const u32 used = value.ParseIPv4At(ip, 0);
    if (used == 0 || text[used] != ':') return false;
    char* end = nullptr;
    const unsigned long first = strtoul(text + used + 1, &end, 10);
    // An end that has not moved means there were no digits. The range is checked before the cast
    // to u16, which would turn 65537 into port 1.
    if (end == text + used + 1 || first > 0xFFFF) return false;
    unsigned long next = 0;
    if (*end == ':' && second != nullptr) {
        const char* begin = end + 1;
        next = strtoul(begin, &end, 10);
        if (end == begin || next > 0xFFFF) return false;
    }
    if (*end != '\0') return false;
    *address = ip;
    *port = static_cast<u16>(first);
    if (second != nullptr) *second = static_cast<u16>(next);
    return true;
}

void SetAddress(FSockAddr& target, const char* text) {
    u32 ip = 0;
    u16 port = 0;
    if (ParseAddressPorts(text, &ip, &port, nullptr)) target.SetIPv4(ip, port);
}

// "'text'": the text between the first two single quotes, URL-decoded.
void SetPolicy(FString& target, const char* text) {
    const char* open = strchr(text, '\'');
    if (open == nullptr) return;
    const char* close = strchr(open + 1, '\'');
    // A missing closing quote or an empty pair leaves target as it was.
    if (close == nullptr || close == open + 1) return;
    FString_G value;
    value.Assign(open + 1, static_cast<u32>(close - open - 1));
    value.UrlDecode();
    if (value.IsEmpty()) return;
    target.Assign(value.Data(), value.Length());
}

bool HasPrefix(const char* word, const char* prefix) { return strncasecmp(word, prefix, strlen(prefix)) == 0; }

}  // namespace

FrontEndWords::FrontEndWords(const char* line, bool quotes) {
    const size_t length = strlen(line);
    // The strict comparison leaves room for the terminating zero: 255 characters fit the local
    // array, 256 go to the heap.
    m_copy = length < sizeof(m_local) ? m_local : static_cast<char*>(malloc(length + 1));
    if (m_copy == nullptr) throw FX_NoMem();
    memcpy(m_copy, line, length + 1);
    char* read = m_copy;
    while (*read != '\0' && m_count < kMaxWords) {
        while (IsBlank(*read)) ++read;
        if (*read == '\0') break;
        // The word is written over the text it came from (quotes removed).
        char* word = read;
        char* write = read;
        bool quoted = false;
        while (*read != '\0' && (quoted || !IsBlank(*read))) {
            // A quote may open in the middle of a word: policy="a b" becomes the single word
            // policy=a b. One that is never closed runs to the end of the line.
            if (quotes && *read == '"') {
                quoted = !quoted;
                ++read;
                continue;
            }
            *write++ = *read++;
        }
        // Read before the terminator is stored: with no quotes removed, write equals read, and the
        // zero would overwrite the blank that shows the line goes on.
        const bool more = *read != '\0';
        if (more) ++read;
        *write = '\0';
        // A word made only of quote characters has shrunk to nothing and is dropped.
        if (write != word) m_words[m_count++] = word;
        if (!more) break;
    }
}

FrontEndWords::~FrontEndWords() {
    if (m_copy != m_local) free(m_copy);
}

bool ParseFrontEndCount(const char* text, u64* value) {
    u64 result = 0;
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        const u64 digit = static_cast<u64>(*text - '0');
        // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 still
        // fits and gives the largest u64, while a 6 is refused.
        if (result > (~0ull - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

void ParseFrontEndParameters(ConnectionInfo& info, const char* line) {
    FrontEndWords words(line, true);
    // Going backwards lets a word further left overwrite one further right: "client=A client=B"
    // stores B, then A. If A does not parse, B stays.
    for (u32 i = words.Count(); i-- > 0;) {
        const char* word = words[i];
        if (HasPrefix(word, "secondary")) {
            info.mode = kModeSecondary;
            return;
        }
        if (HasPrefix(word, "client=")) {
            SetAddress(info.clientAddress, word + 7);
        } else if (HasPrefix(word, "server=")) {
            SetAddress(info.serverAddress, word + 7);
        } else if (HasPrefix(word, "proxy=")) {
            u32 ip = 0;
            u16 port = 0, second = 0;
            if (ParseAddressPorts(word + 6, &ip, &port, &second)) {
                info.frontEndIPv4 = ip;
                info.frontEndPort = port;
                info.frontEndSecondPort = second;
            }
        } else if (HasPrefix(word, "policy=")) {
            SetPolicy(info.policyName, word + 7);
        }
    }
}
