#include "core/containers/WildcardMatch.h"

#include <cwctype>

namespace {

inline unsigned char Fold(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + 32) : u;
}

inline wint_t Fold(wchar_t c) { return std::towlower(static_cast<wint_t>(c)); }

template <class Char>
bool MatchNoCase(const Char* pattern, const Char* text) {
    const Char* p = pattern;
    const Char* t = text;
    // Where the last "*" run ended and the text position it was tried at.
    // Only the last star needs remembering: what a later star can match is
    // a superset of what moving an earlier star could make possible.
    const Char* starP = nullptr;
    const Char* starT = nullptr;
    while (*t) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            if (*p == 0) return true;
            starP = p;
            starT = t;
            continue;
        }
        if (*p != 0 && (*p == '?' || Fold(*p) == Fold(*t))) {
            p++;
            t++;
            continue;
        }
        if (starP == nullptr) return false;
        p = starP;
        t = ++starT;
    }
    while (*p == '*')
        p++;
    return *p == 0;
}

} // namespace

bool WildcardMatchNoCase(const char* pattern, const char* text) { return MatchNoCase(pattern, text); }

bool WildcardMatchNoCaseW(const wchar_t* pattern, const wchar_t* text) { return MatchNoCase(pattern, text); }
