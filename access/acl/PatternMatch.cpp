/*
 * Matches a counted text against a wildcard pattern in one loop that remembers the latest star.
 */
#include "access/acl/PatternMatch.h"

namespace {

u8 Lower(u8 c) { return c >= 'A' && c <= 'Z' ? static_cast<u8>(c + 32) : c; }

}  // namespace

bool MatchWildcardNoCase(const char* pattern, const u8* text, u32 length, bool questionMark) {
    const auto* p = reinterpret_cast<const u8*>(pattern);
    u32 ti = 0;
    const u8* star = nullptr;
    u32 starText = 0;
    while (ti < length) {
        if (*p == '*') {
            star = p++;
            starText = ti;
        } else if (*p != '\0' && ((questionMark && *p == '?') || Lower(*p) == Lower(text[ti]))) {
            ++p;
            ++ti;
        } else if (star != nullptr) {
            // The latest star takes one more byte: "*ab" on "aab" fails at index 1, then restarts
            // there and matches.
            p = star + 1;
            ti = ++starText;
        } else {
            return false;
        }
    }
    while (*p == '*')
        ++p;
    return *p == '\0';
}
