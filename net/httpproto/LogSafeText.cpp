#include "net/httpproto/LogSafeText.h"

#include <cstring>

#include "core/text/CodecChars.h"

namespace {

bool Plain(u8 c) { return c >= 0x20 && c != 0x7f; }

void AppendEscaped(FString& out, u8 c) {
    if (Plain(c)) {
        out.AppendChar(c);
        return;
    }
    char escape[4] = {'\\', 0, 0, 0};
    u32 length = 2;
    if (c == '\r') {
        escape[1] = 'r';
    } else if (c == '\n') {
        escape[1] = 'n';
    } else if (c == '\t') {
        escape[1] = 't';
    } else {
        escape[1] = 'x';
        escape[2] = HexDigitUpper(c >> 4u);
        escape[3] = HexDigitUpper(c);
        length = 4;
    }
    out.Append(escape, length);
}

// The end of the authority that starts at from: the first "/", "?", "#",
// blank or control byte, or end.
u32 AuthorityEnd(const char* text, u32 from, u32 length) {
    u32 i = from;
    while (i < length) {
        const u8 c = static_cast<u8>(text[i]);
        if (c == '/' || c == '?' || c == '#' || c <= 0x20 || c == 0x7f) break;
        ++i;
    }
    return i;
}

}  // namespace

void AppendLogSafeText(FString& out, const char* text, u32 length) {
    u32 i = 0;
    while (i < length) {
        if (text[i] == ':' && i + 2 < length && text[i + 1] == '/' && text[i + 2] == '/') {
            out.Append("://", 3);
            const u32 start = i + 3;
            const u32 end = AuthorityEnd(text, start, length);
            // The last "@" of the authority ends the user information.
            u32 at = end;
            for (u32 k = start; k < end; ++k)
                if (text[k] == '@') at = k;
            if (at != end) {
                out.Append(kMaskedUserInfo, sizeof kMaskedUserInfo - 1);
                i = at;  // the "@" and the host follow as they are
            } else {
                i = start;
            }
            continue;
        }
        // Plain bytes up to the next one that needs a look go over at once.
        u32 run = i;
        while (run < length && Plain(static_cast<u8>(text[run])) && text[run] != ':') ++run;
        if (run > i) {
            out.Append(text + i, run - i);
            i = run;
            continue;
        }
        AppendEscaped(out, static_cast<u8>(text[i]));
        ++i;
    }
}

void AppendLogSafeCStr(FString& out, const char* text) {
    if (text != nullptr) AppendLogSafeText(out, text, static_cast<u32>(strlen(text)));
}
