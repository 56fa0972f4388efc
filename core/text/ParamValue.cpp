#include "core/text/ParamValue.h"

#include <cstring>
#include <strings.h>

#include "core/winport/WinTypes.h"

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A character that can be part of a parameter name (an RFC 2045 token).
bool IsNameChar(char c) {
    u8 u = static_cast<u8>(c);
    if (u <= 32 || u >= 127) return false;
    return strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// The closing quote of a quoted value that opens at p, or null when p opens
// none (no quote there, or a quote without its partner).
char* QuotedValueEnd(char* p) {
    if (*p != '"' && *p != '\'') return nullptr;
    return strchr(p + 1, *p);
}

} // namespace

char* FindParamValue(const char* name, char* text) {
    if (name == nullptr || text == nullptr || *name == 0) return nullptr;
    u64 nameLength = strlen(name);
    for (char* hit = text; *hit != 0; hit++) {
        // A quoted value is text, not parameters: "a; filename=x" inside one
        // names nothing.
        if (*hit == '=') {
            char* q = hit + 1;
            while (*q == ' ' || *q == '\t')
                q++;
            if (char* close = QuotedValueEnd(q)) hit = close;
            continue;
        }
        if (strncasecmp(hit, name, nameLength) != 0) continue;
        // Whole names only: "name" is not the end of "filename".
        if (hit > text && IsNameChar(hit[-1])) continue;
        char* p = hit + nameLength;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p != '=') continue;
        p++;
        while (*p == ' ' || *p == '\t')
            p++;
        if (char* close = QuotedValueEnd(p)) {
            *close = 0;
            return p + 1;
        }
        char* end = strchr(p, ';');
        if (end != nullptr)
            *end = 0;
        else
            end = p + strlen(p);
        while (IsSpace(*p))
            p++;
        while (end > p && IsSpace(end[-1]))
            *--end = 0;
        return p;
    }
    return nullptr;
}
