/*
 * Edits the caller's buffer and allocates nothing: the tokens are pointers into text and live only
 * as long as it does. SplitQuotedInPlace cuts first, then trims the tokens with TrimChars, then
 * drops the empty ones. ByteSet makes a membership test one table lookup.
 */
#include "core/containers/CStringTokens.h"

#include <cstring>

namespace {

// Membership table of a byte set; the terminating zero is never a member.
struct ByteSet {
    bool in[256] = {};
    explicit ByteSet(const char* set) {
        if (set == nullptr) return;
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(set); *p; p++)
            in[*p] = true;
    }
    bool Has(char c) const { return in[static_cast<unsigned char>(c)]; }
};

} // namespace

char* TrimChars(char* text, const char* set) {
    if (set == nullptr || *set == 0) return text;
    ByteSet members(set);
    u64 len = strlen(text);
    u64 start = 0;
    while (start < len && members.Has(text[start]))
        start++;
    // Stops at start, so a text made only of set bytes becomes empty.
    while (len > start && members.Has(text[len - 1]))
        len--;
    if (start > 0) memmove(text, text + start, len - start);
    text[len - start] = 0;
    return text;
}

u64 SplitQuotedInPlace(char** tokens, u64 arraySize, char* text, const char* separators,
                       const char* trim, bool dropEmpty) {
    if (arraySize == 0) return 0;
    ByteSet seps(separators);
    char* p = text;
    bool quoted = false;
    if (*p == '"') {
        quoted = true;
        p++;
    }
    tokens[0] = p;
    u64 count = 1;
    for (; *p; p++) {
        if (quoted) {
            if (*p == '"') {
                *p = 0;
                quoted = false;
            }
        } else if (seps.Has(*p)) {
            *p = 0;
            // The separator is already zeroed, so the last token ends here.
            if (count == arraySize) break;
            char* next = p + 1;
            // Split at commas, a,"b,c",d gives a, then b,c, then d.
            if (*next == '"') {
                quoted = true;
                next++;
                p++; // the opening quote is not examined again
            }
            tokens[count++] = next;
        } else if (*p == '"') {
            // A quote inside a token stays in it but shields separators up to the next quote:
            // a"b,c"d gives a"b,c.
            quoted = true;
        }
    }
    if (trim != nullptr && *trim != 0) {
        for (u64 i = 0; i < count; i++)
            TrimChars(tokens[i], trim);
    }
    // Runs after trimming, so tokens made only of trim bytes go too.
    if (dropEmpty) {
        u64 kept = 0;
        for (u64 i = 0; i < count; i++) {
            if (*tokens[i] != 0) tokens[kept++] = tokens[i];
        }
        count = kept;
    }
    return count;
}
