/*
 * Masks secret values while copying configuration text. CopyRedactedConfig collects a line byte by
 * byte, sets its line end aside and passes the rest to RedactConfigLine, which splits it and swaps
 * the value for the mask when the key is secret. The split parts point into the caller's line, so
 * they hold only while that text stays unchanged.
 */
#include "config/SecretRedaction.h"

#include <string.h>

#include "config/SecretKeyNames.h"
#include "streams/stream/CMyStream.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool WriteAll(CMyStream* target, const void* data, u32 length) {
    return length == 0 || target->Write(data, length) == length;
}

}  // namespace

ConfigLineParts SplitConfigLine(const char* line, const char* end) {
    ConfigLineParts parts;
    const char* p = line;
    while (p < end && IsBlank(*p)) ++p;
    if (p == end || *p == '#' || *p == ';') return parts;
    if (*p == '<') {
        const bool close = p + 1 < end && p[1] == '/';
        const char* name = p + (close ? 2 : 1);
        const char* stop = static_cast<const char*>(memchr(name, '>', static_cast<size_t>(end - name)));
        if (stop == nullptr) return parts;
        parts.kind = close ? ConfigLineParts::kClose : ConfigLineParts::kOpen;
        parts.name = name;
        parts.nameLength = static_cast<u64>(stop - name);
        return parts;
    }
    parts.kind = ConfigLineParts::kValue;
    parts.name = p;
    while (p < end && !IsBlank(*p)) ++p;
    parts.nameLength = static_cast<u64>(p - parts.name);
    while (p < end && IsBlank(*p)) ++p;
    const char* valueEnd = end;
    while (valueEnd > p && IsBlank(valueEnd[-1])) --valueEnd;
    parts.value = p;
    parts.valueLength = static_cast<u64>(valueEnd - p);
    return parts;
}

bool IsSecretValueLine(const ConfigLineParts& parts) {
    return parts.kind == ConfigLineParts::kValue && parts.valueLength != 0 &&
           IsSecretKeyName(parts.name, parts.nameLength);
}

void RedactConfigLine(FString& out, const char* line) {
    const char* end = line + strlen(line);
    const ConfigLineParts parts = SplitConfigLine(line, end);
    out.SetCStr(line);
    if (!IsSecretValueLine(parts)) return;
    // Keeps the key and the spacing before the value: in "auth_pass  abc" the value starts at 11
    // of 14, so 3 characters are cut and the mask follows. Trailing blanks go with the value.
    out.CutRight(out.Length() - static_cast<u32>(parts.value - line));
    out.AppendCString(kSecretMask);
}

bool CopyRedactedConfig(CMyStream* source, CMyStream* target) {
    FString_G line;
    FString_G redacted;
    for (;;) {
        const int c = source->GetByte();
        if (c >= 0 && c != '\n') {
            line.AppendChar(static_cast<char>(c));
            continue;
        }
        // Text that ends in a line feed leaves nothing pending here, so no extra line is written;
        // a last line without one is still redacted.
        if (c < 0 && line.Length() == 0) return true;
        const bool cr = line.Length() != 0 && line.CStr()[line.Length() - 1] == '\r';
        // Taken off first, or the carriage return would count as part of the value and vanish
        // under the mask.
        if (cr) line.CutRight(1);
        RedactConfigLine(redacted, line.CStr());
        if (!WriteAll(target, redacted.Data(), redacted.Length())) return false;
        if (cr && !WriteAll(target, "\r", 1)) return false;
        if (c < 0) return true;
        if (!WriteAll(target, "\n", 1)) return false;
        line.Empty();
    }
}
