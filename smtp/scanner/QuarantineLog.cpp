/*
 * Builds one log entry in the caller's string. FormatQuarantineEntry empties it first, then adds
 * each line through AppendLine, which escapes the value but writes the key as it is.
 */
#include "smtp/scanner/QuarantineLog.h"

namespace {

void AppendEscaped(FString& out, const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
        // Bytes are read as unsigned, so those from 0x80 up pass unchanged; a LF in a name becomes
        // the four characters \x0A.
        if (*p < 0x20 || *p == 0x7F || *p == '\\') {
            const char escaped[4] = {'\\', 'x', hex[*p >> 4], hex[*p & 15]};
            out.AppendBytes(escaped, 4);
        } else {
            out.AppendChar(*p);
        }
    }
}

void AppendLine(FString& out, const char* key, const char* value) {
    out.AppendCString(key);
    AppendEscaped(out, value);
    out.AppendChar('\n');
}

}  // namespace

void FormatQuarantineEntry(FString& out, const char* reason, const char* path, const char* name) {
    out.Empty();
    AppendLine(out, "qu: ", reason);
    AppendLine(out, "file: ", path);
    if (name != nullptr) AppendLine(out, "orgfile: ", name);
    out.AppendChar('\n');
}
