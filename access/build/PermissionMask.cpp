/*
 * Splits a mask into literal texts and wildcard codes, then finds the ways a name fits them. Parse
 * must succeed before Match is used, because Match works from the literals and the count it leaves
 * behind. Match checks the text before the first wildcard and hands the rest to MatchFrom, which
 * recurses for each further wildcard and adds one key per complete split.
 */
#include "access/build/PermissionMask.h"

#include <strings.h>

#include <cstring>

#include "access/build/AccessControl.h"
#include "config/ConfigSnapshot.h"

namespace FAccessControl {

void PermissionMask::Parse(const char* text) {
    count = 0;
    for (FString_G& literal : literals)
        literal.Empty();
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            literals[count].AppendChar(static_cast<u8>(*p));
            continue;
        }
        // A "%" at the very end of the mask reads the terminator here and is refused as an invalid
        // wildcard.
        const char letter = p[1];
        if (letter == '%') {
            literals[count].AppendChar('%');
            ++p;
            continue;
        }
        i32 code;
        switch (letter) {
            case 'u': case 'U': code = 1; break;
            case 'p': case 'P': code = 2; break;
            case 'g': case 'G': code = 3; break;
            default: throw ParseError("PermissionSet-Mask '%s' contains invalid wildcard '%c'", text, letter);
        }
        // Refusing repeats also bounds the arrays: with three known codes, count cannot pass 3,
        // the last index of literals.
        for (u32 i = 0; i < count; ++i)
            if (codes[i] == code)
                throw ParseError("PermissionSet-Mask '%s' uses wildcard '%c' multiple times", text, letter);
        codes[count++] = code;
        ++p;
    }
    if (count == 0)
        throw ParseError("PermissionSet-Mask '%s' contains no wildcard", text);
    for (FString_G& literal : literals)
        literal.CStr();
}

void PermissionMask::Match(const char* name, CMyStringListT& keys) const {
    const u32 length = static_cast<u32>(strlen(name));
    const FString_G& prefix = literals[0];
    if (length < prefix.Length() || strncasecmp(name, SnapshotText(prefix), prefix.Length()) != 0)
        return;
    FString_G key;
    MatchFrom(name, length, prefix.Length(), 0, key, keys);
}

// Tries each end for this wildcard, shortest value first. Mask "%g-%u" on "a-b-c" gives "a:b-c",
// then "a-b:c".
void PermissionMask::MatchFrom(const char* name, u32 length, u32 pos, u32 wildcard, FString_G& key,
                               CMyStringListT& keys) const {
    const FString_G& after = literals[wildcard + 1];
    const u32 keyLength = key.Length();
    if (wildcard + 1 == count) {
        // The last literal ends the name; the wildcard takes what is left.
        if (length < pos + after.Length() + 1)
            return;
        const u32 end = length - after.Length();
        if (strncasecmp(name + end, SnapshotText(after), after.Length()) != 0)
            return;
        if (wildcard > 0)
            key.AppendChar(':');
        key.Append(name + pos, end - pos);
        keys.AddTail(key.Data(), key.Length());
        key.CutRight(key.Length() - keyLength);
        return;
    }
    // Starting at pos + 1 keeps the wildcard value non-empty.
    for (u32 end = pos + 1; end + after.Length() <= length; ++end) {
        if (strncasecmp(name + end, SnapshotText(after), after.Length()) != 0)
            continue;
        if (wildcard > 0)
            key.AppendChar(':');
        key.Append(name + pos, end - pos);
        MatchFrom(name, length, end + after.Length(), wildcard + 1, key, keys);
        // Drops this attempt's text so that the next end extends the same key.
        key.CutRight(key.Length() - keyLength);
    }
}

}  // namespace FAccessControl
