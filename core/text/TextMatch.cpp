// Case-insensitive search and keyword-prefix lookups.

#include "core/text/TextMatch.h"

#include <cstdarg>
#include <cstring>

#include "core/strings/AsciiCase.h"

namespace {

// True when text begins with keyword, both folded with fold.
template <class Fold>
bool BeginsWith(const char* text, const char* keyword, Fold fold) {
    for (; *keyword != 0; ++text, ++keyword) {
        if (*text == 0 || fold(static_cast<u8>(*text)) != fold(static_cast<u8>(*keyword))) return false;
    }
    return true;
}

}  // namespace

const char* FindTextNoCase(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr || pattern[0] == 0) return nullptr;
    // No strlen of the text: callers search long texts from many places, and
    // the scan ends as soon as the rest is shorter than the pattern.
    for (const char* p = text; *p != 0; ++p) {
        size_t i = 0;
        while (pattern[i] != 0 && p[i] != 0 && AsciiEqualNoCase(static_cast<u8>(p[i]), static_cast<u8>(pattern[i]))) ++i;
        if (pattern[i] == 0) return p;
        if (p[i] == 0) return nullptr;
    }
    return nullptr;
}

int IndexOfPrefixNoCase(const char* text, ...) {
    va_list args;
    va_start(args, text);
    int found = -1;
    if (text != nullptr && text[0] != 0) {
        for (int i = 0;; ++i) {
            const char* keyword = va_arg(args, const char*);
            if (keyword == nullptr) break;
            if (BeginsWith(text, keyword, AsciiToLower)) {
                found = i;
                break;
            }
        }
    }
    va_end(args);
    return found;
}

int IndexOfKeywordPrefix(const char* text, const char* const* table) {
    if (text == nullptr || text[0] == 0 || table == nullptr) return -1;
    // Only the text is folded: the keywords are upper case already.
    for (int i = 0; table[i] != nullptr; ++i) {
        const char* t = text;
        const char* k = table[i];
        while (*k != 0 && *t != 0 && AsciiToUpper(static_cast<u8>(*t)) == static_cast<u8>(*k)) ++t, ++k;
        if (*k == 0) return i;
    }
    return -1;
}
