#include "webproxy/FTPgwRelayNames.h"

#include <string.h>

#include "core/strings/AsciiCase.h"

namespace {

bool OneOf(const FString& word, const char* const* names, u32 count) {
    for (u32 i = 0; i < count; ++i)
        if (word.Equals(names[i])) return true;
    return false;
}

// The whole text, each blank-separated word and each rest from a word to
// the end; false when they do not fit.
bool IsBlank(u8 c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Servers split words at any white space (tabs, vertical tabs and form
// feeds as well as blanks) and skip it before a name.
bool AddWordReadings(const u8* text, u32 length, FString_G* readings, u32* count) {
    while (length != 0 && IsBlank(text[length - 1])) --length;
    if (length == 0) return true;
    u32 begins[kMaxNameReadings], ends[kMaxNameReadings];
    u32 words = 0;
    for (u32 at = 0; at < length;) {
        while (at < length && IsBlank(text[at])) ++at;
        if (at == length) break;
        if (words == kMaxNameReadings) return false;
        begins[words] = at;
        while (at < length && !IsBlank(text[at])) ++at;
        ends[words++] = at;
    }
    if (*count + 2 * words > kMaxNameReadings) return false;
    readings[(*count)++].Assign(text, length);
    if (words == 1) {
        // "\tprivate" is "private" to a server that skips the white space.
        if (begins[0] != 0) readings[(*count)++].Assign(text + begins[0], ends[0] - begins[0]);
        return true;
    }
    for (u32 i = 0; i < words; ++i) {
        readings[(*count)++].Assign(text + begins[i], ends[i] - begins[i]);
        if (i != 0) readings[(*count)++].Assign(text + begins[i], length - begins[i]);
    }
    return true;
}

}  // namespace

FTPgwRelayNames FTPgwRelayedNames(const FString& command, const FString& argument, FString_G* readings,
                                  u32* count) {
    *count = 0;
    static const char* const kOneName[] = {"size", "mdtm", "dele", "rnfr", "rnto", "mkd", "xmkd",
                                           "rmd",  "xrmd", "appe", "mlst"};
    static const char* const kNameAmongWords[] = {"mfmt", "mfct", "mff",    "hash",    "xcrc",   "xmd5", "md5",
                                                  "mmd5", "xsha", "xsha1",  "xsha256", "xsha512"};
    // SITE commands of common servers that name files (ProFTPD's mod_copy
    // and mod_site_misc, wu-ftpd, vsftpd, pyftpdlib) and those that name
    // none; any other SITE command may name anything.
    static const char* const kSiteOnNames[] = {"cpfr", "cpto",  "chmod", "chgrp", "chown", "symlink",
                                               "utime", "mkdir", "rmdir", "rmdirs", "copy", "link"};
    static const char* const kSiteWithoutNames[] = {"help", "idle", "zone", "umask", "who", "whoami"};
    if (argument.Length() == 0) return FTPgwRelayNames::kNone;
    if (command.Equals("stat")) {
        // A listing over the control connection: its options ("-la",
        // "-R") stand before the name, none names the current directory.
        const u8* a = argument.Data();
        u32 at = 0;
        while (at < argument.Length() && a[at] == '-') {
            while (at < argument.Length() && !IsBlank(a[at])) ++at;
            while (at < argument.Length() && IsBlank(a[at])) ++at;
        }
        if (at == argument.Length()) {
            readings[0].AssignCStr(".");
            *count = 1;
            return FTPgwRelayNames::kNames;
        }
        // Servers that list several names, as for LIST, read each word.
        return AddWordReadings(a + at, argument.Length() - at, readings, count) ? FTPgwRelayNames::kNames
                                                                                 : FTPgwRelayNames::kRefused;
    }
    if (OneOf(command, kOneName, sizeof kOneName / sizeof *kOneName)) {
        readings[0].AssignFString(argument);
        *count = 1;
        // Servers that skip white space around the name read it without.
        const u8* a = argument.Data();
        u32 begin = 0, end = argument.Length();
        while (begin < end && IsBlank(a[begin])) ++begin;
        while (end > begin && IsBlank(a[end - 1])) --end;
        if (end > begin && end - begin != argument.Length()) readings[(*count)++].Assign(a + begin, end - begin);
        return FTPgwRelayNames::kNames;
    }
    if (OneOf(command, kNameAmongWords, sizeof kNameAmongWords / sizeof *kNameAmongWords))
        return AddWordReadings(argument.Data(), argument.Length(), readings, count) ? FTPgwRelayNames::kNames
                                                                                    : FTPgwRelayNames::kRefused;
    if (!command.Equals("site")) return FTPgwRelayNames::kNone;

    const u8* text = argument.Data();
    const u32 length = argument.Length();
    u32 end = 0;
    while (end < length && !IsBlank(text[end])) ++end;
    FString_G sub;
    sub.Assign(text, end);
    for (u32 i = 0; i < sub.Length(); ++i) sub.Data()[i] = AsciiToLower(sub.Data()[i]);
    if (OneOf(sub, kSiteWithoutNames, sizeof kSiteWithoutNames / sizeof *kSiteWithoutNames))
        return FTPgwRelayNames::kNone;
    if (!OneOf(sub, kSiteOnNames, sizeof kSiteOnNames / sizeof *kSiteOnNames)) return FTPgwRelayNames::kRefused;
    while (end < length && IsBlank(text[end])) ++end;
    // A SITE command on a file without a name is the server's to refuse.
    return AddWordReadings(text + end, length - end, readings, count) ? FTPgwRelayNames::kNames
                                                                      : FTPgwRelayNames::kRefused;
}

bool FTPgwWordReadings(const FString& text, FString_G* readings, u32* count) {
    *count = 0;
    return AddWordReadings(text.Data(), text.Length(), readings, count);
}

bool FTPgwOwnHomeName(const FString& name, const FString& user, FString& asHome) {
    const u8* n = name.Data();
    const u32 length = name.Length();
    if (length < 2 || n[0] != '~' || n[1] == '/') {
        asHome.AssignFString(name);
        return true;
    }
    u32 end = 1;
    while (end < length && n[end] != '/') ++end;
    if (end - 1 != user.Length() || memcmp(n + 1, user.Data(), end - 1) != 0) return false;
    asHome.AssignCStr("~");
    asHome.Append(n + end, length - end);
    return true;
}

namespace {

bool IsWildcard(u8 c) { return c == '*' || c == '?' || c == '[' || c == '{' || c == '\\'; }

// True when the pattern segment [begin, end) may match "..": it holds no
// character outside brackets but dots and wildcards ("*", ".*", "?[.]").
bool MayMatchParent(const u8* p, u32 begin, u32 end) {
    for (u32 i = begin; i < end; ++i) {
        if (p[i] == '[') {
            while (i < end && p[i] != ']') ++i;
            continue;
        }
        if (!IsWildcard(p[i]) && p[i] != '.' && p[i] != ']' && p[i] != '}' && p[i] != ',') return false;
    }
    return true;
}

}  // namespace

bool FTPgwCutAtWildcard(FString& path, bool recursive) {
    // glob(3) reads "\x" as "x" and, with GLOB_BRACE, "{a,b}" as either:
    // the fixed text ends at those too ("bl\ock*" reaches "blockme").
    const u8* p = path.Data();
    u32 at = 0;
    while (at < path.Length() && !IsWildcard(p[at])) ++at;
    if (at == path.Length()) return false;
    // A segment that may match ".." (".*", or "*" of servers that match
    // leading dots) reaches the parent of its directory: listed
    // recursively, or with more segments after it, from there up.
    u32 segment = at;
    while (segment != 0 && p[segment - 1] != '/') --segment;
    u32 segmentEnd = at;
    while (segmentEnd < path.Length() && p[segmentEnd] != '/') ++segmentEnd;
    const bool more = segmentEnd < path.Length();
    if (more && MayMatchParent(p, segment, segmentEnd)) {
        // Later segments may climb further: any directory.
        path.AssignCStr("/");
        return true;
    }
    if (recursive && MayMatchParent(p, segment, segmentEnd)) {
        // The parent of the segment's directory, and all beneath it.
        path.CutRight(path.Length() - segment);
        if (path.Length() > 1) {
            path.CutRight(1);
            while (path.Length() != 0 && path.Data()[path.Length() - 1] != '/') path.CutRight(1);
        }
        return true;
    }
    path.CutRight(path.Length() - at);
    return true;
}

bool FTPgwListsRecursively(const FString& argument) {
    const u8* a = argument.Data();
    const u32 length = argument.Length();
    u32 at = 0;
    while (at < length && a[at] == '-') {
        for (; at < length && !IsBlank(a[at]); ++at)
            if (a[at] == 'R') return true;
        while (at < length && IsBlank(a[at])) ++at;
    }
    return false;
}
