/*
 * Gathers the source byte by byte into one line buffer and hands each finished line to WriteLine,
 * which passes it through or swaps its value for the replacement text. The key name alone decides:
 * sections play no part, and nothing is carried from one line to the next.
 */
#include "remotemgr/commands/ConfigRedaction.h"

#include <string.h>

#include "config/SecretKeyNames.h"
#include "core/strings/FString.h"
#include "streams/stream/CMyStream.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Writes one line (without its LF) redacted; lineEnd is "\n" or "".
bool WriteLine(CMyStream* target, const char* line, u32 length, const char* lineEnd) {
    u32 keyStart = 0;
    while (keyStart < length && IsBlank(line[keyStart])) ++keyStart;
    u32 keyEnd = keyStart;
    while (keyEnd < length && !IsBlank(line[keyEnd]) && line[keyEnd] != '\r') ++keyEnd;
    u32 valueStart = keyEnd;
    while (valueStart < length && IsBlank(line[valueStart])) ++valueStart;
    u32 valueEnd = length;
    // A CR at the end belongs to the line end, not to the value, so a line holding only a key and
    // a CR counts as having no value.
    if (valueEnd > valueStart && line[valueEnd - 1] == '\r') --valueEnd;
    const bool comment = keyStart < length && (line[keyStart] == '#' || line[keyStart] == '<');
    const u32 endLength = static_cast<u32>(strlen(lineEnd));
    if (comment || valueStart >= valueEnd || !IsSecretKeyName(line + keyStart, keyEnd - keyStart))
        return target->Write(line, length) == length && target->Write(lineEnd, endLength) == endLength;
    const u32 redactedLength = sizeof(kRedactedValue) - 1;
    const u32 tail = length - valueEnd;  // a CR before the LF
    // For "  KEY abc\r" with a secret KEY, valueStart is 6, valueEnd 9 and tail 1: the first 6
    // bytes, the replacement and the CR are written.
    return target->Write(line, valueStart) == valueStart &&
           target->Write(kRedactedValue, redactedLength) == redactedLength &&
           target->Write(line + valueEnd, tail) == tail && target->Write(lineEnd, endLength) == endLength;
}

}  // namespace

bool CopyRedactedConfig(CMyStream* source, CMyStream* target) {
    FString_G line;
    for (;;) {
        const int c = source->GetByte();
        if (c < 0 || c == '\n') {
            // Nothing is pending here: the source was empty or its last line ended in LF, so no
            // extra line is written.
            if (c < 0 && line.Length() == 0) return true;
            if (!WriteLine(target, reinterpret_cast<const char*>(line.Data()), line.Length(), c < 0 ? "" : "\n"))
                return false;
            line.Empty();
            if (c < 0) return true;
            continue;
        }
        line.AppendChar(static_cast<char>(c));
    }
}
