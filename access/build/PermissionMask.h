#pragma once
// The permission-set mask of an authenticating network rule: literal text
// with up to three wildcards, "%u" / "%p" (the user name) and "%g" (one of
// the user's groups); "%%" is a literal "%". Matching the mask against a
// permission set's name yields the keys under which the rule finds that set
// at evaluation time: the wildcard values joined with ":" in mask order.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

namespace FAccessControl {

struct PermissionMask {
    // Throws ParseError on a mask without wildcard, with a repeated or an
    // unknown wildcard.
    void Parse(const char* text);
    // Appends to keys every way name (compared without regard to case)
    // splits into the literals and non-empty wildcard values.
    void Match(const char* name, CMyStringListT& keys) const;

    FString_G literals[4];  // [0] before the first wildcard, [i] after wildcard i
    i32 codes[3] = {0, 0, 0};
    u32 count = 0;

private:
    void MatchFrom(const char* name, u32 length, u32 pos, u32 wildcard, FString_G& key,
                   CMyStringListT& keys) const;
};

}  // namespace FAccessControl
