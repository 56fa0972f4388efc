// Header-line tests of the mail parser.

#include "core/text/MailHeaderLine.h"

#include <cstring>

namespace {

// A tab ends the name just as a blank does, in both tests below.
inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

BOOL IsHeaderLine(const char* line) {
    for (const char* p = line; *p != 0; ++p) {
        if (*p == ':') return TRUE;
        if (IsBlankOrTab(*p)) return FALSE;
    }
    return FALSE;
}

BOOL NormalizeHeaderColon(char* line) {
    char* p = line;
    while (*p != 0 && *p != ':' && !IsBlankOrTab(*p)) ++p;
    if (*p == ':') return TRUE;
    if (*p == 0) return FALSE;
    char* gap = p;
    while (IsBlankOrTab(*p)) ++p;
    if (*p != ':') return FALSE;
    // The ending zero moves too, hence the + 1. Source and target overlap, so this must be
    // memmove: "Subject : x" becomes "Subject: x".
    memmove(gap, p, strlen(p) + 1);
    return TRUE;
}
