#include "smtp/receiver/MailPath.h"

#include <cstring>
#include <strings.h>

namespace {

bool IsAlnum(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// atext of the mail grammar: letters, digits and these specials.
bool IsAtext(u8 c) { return IsAlnum(c) || (c != 0 && strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr); }

// Dot-string: atoms of atext separated by single dots. Returns the end.
u32 ScanDotString(const u8* s, u32 i, u32 end) {
    const u32 start = i;
    bool needAtom = true;
    while (i < end) {
        if (IsAtext(s[i])) {
            needAtom = false;
        } else if (s[i] == '.' && !needAtom) {
            needAtom = true;
        } else {
            break;
        }
        ++i;
    }
    return needAtom || i == start ? start : i;
}

// Quoted-string: printable characters, with backslash pairs. Returns the end
// after the closing quote, or start when there is none.
u32 ScanQuoted(const u8* s, u32 i, u32 end) {
    const u32 start = i;
    if (i >= end || s[i] != '"') return start;
    for (++i; i < end; ++i) {
        if (s[i] == '"') return i + 1;
        if (s[i] == '\\') {
            if (++i >= end || s[i] < 32 || s[i] > 126) return start;
        } else if (s[i] < 32 || s[i] > 126) {
            return start;
        }
    }
    return start;
}

// Domain: labels of letters, digits and inner hyphens separated by dots, or
// an address literal "[...]" of printable characters other than "[", "]"
// and "\". Returns the end, or start when there is none.
u32 ScanDomain(const u8* s, u32 i, u32 end) {
    const u32 start = i;
    if (i < end && s[i] == '[') {
        for (++i; i < end; ++i) {
            if (s[i] == ']') return i > start + 1 ? i + 1 : start;
            if (s[i] < 33 || s[i] > 126 || s[i] == '[' || s[i] == '\\') return start;
        }
        return start;
    }
    for (;;) {
        const u32 label = i;
        while (i < end && (IsAlnum(s[i]) || s[i] == '-')) ++i;
        if (i == label || s[label] == '-' || s[i - 1] == '-') return start;
        if (i < end && s[i] == '.' && i + 1 < end && s[i + 1] != '>') {
            ++i;
            continue;
        }
        return i;
    }
}

// "@domain,@domain:" in front of the mailbox; returns the end or start.
u32 ScanSourceRoute(const u8* s, u32 i, u32 end) {
    const u32 start = i;
    for (;;) {
        if (i >= end || s[i] != '@') return start;
        const u32 next = ScanDomain(s, i + 1, end);
        if (next == i + 1) return start;
        i = next;
        if (i < end && s[i] == ',') {
            ++i;
            continue;
        }
        return i < end && s[i] == ':' ? i + 1 : start;
    }
}

bool ParseParameters(const u8* s, u32 i, u32 end, MailPath* path) {
    while (i < end) {
        if (s[i] != ' ') return false;
        while (i < end && s[i] == ' ') ++i;
        const u32 word = i;
        while (i < end && s[i] != ' ') {
            if (s[i] < 33 || s[i] > 126) return false;
            ++i;
        }
        if (i - word > 5 && strncasecmp(reinterpret_cast<const char*>(s + word), "SIZE=", 5) == 0) {
            u64 value = 0;
            for (u32 k = word + 5; k < i; ++k) {
                if (s[k] < '0' || s[k] > '9' || value > 100000000000000ull) return false;
                value = value * 10 + (s[k] - '0');
            }
            path->size = value;
            path->hasSize = true;
        } else if (i > word) {
            // Not announced: taking it silently would let a client believe
            // the relay honours it (a DSN request, a body type).
            path->unknownParameter = true;
        }
    }
    return true;
}

}  // namespace

bool ParseMailPath(const u8* s, u32 length, bool allowNull, bool allowPostmaster, MailPath* path) {
    path->address.Empty();
    path->size = 0;
    path->hasSize = false;
    path->unknownParameter = false;
    u32 i = 0;
    while (i < length && s[i] == ' ') ++i;
    if (i >= length || s[i] != '<') return false;
    ++i;
    if (i < length && s[i] == '>') {
        if (!allowNull) return false;
        return ParseParameters(s, i + 1, length, path);
    }
    i = ScanSourceRoute(s, i, length);
    const u32 mailbox = i;
    u32 local = ScanDotString(s, i, length);
    if (local == i) local = ScanQuoted(s, i, length);
    if (local == i) return false;
    u32 end = local;
    if (end < length && s[end] == '@') {
        end = ScanDomain(s, local + 1, length);
        if (end == local + 1) return false;
    } else if (!(allowPostmaster && local - mailbox == 10 &&
                 strncasecmp(reinterpret_cast<const char*>(s + mailbox), "postmaster", 10) == 0)) {
        return false;
    }
    if (end >= length || s[end] != '>') return false;
    if (end - mailbox > kMailPathMax) return false;
    path->address.Assign(s + mailbox, end - mailbox);
    return ParseParameters(s, end + 1, length, path);
}
