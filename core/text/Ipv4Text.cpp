/*
 * Turns dotted IPv4 addresses and masks into u32 values and back. Numbers are read in two ways:
 * the octet functions take a digit only while the value still fits and report just a position,
 * while ReadNumber takes the whole run of digits and leaves the range check to ReadIpv4Address and
 * ReadNumberList. FindReceivedFromIp and ParseNetworkMask build on these readers. Values stay in
 * network order; the mask functions swap to host order just for their bit arithmetic.
 */
#include "core/text/Ipv4Text.h"

#if defined(_WIN32)
// The Windows helper library (little-endian x86) builds this file without
// the socket headers.
#define ntohl(x) __builtin_bswap32(x)
#define htonl(x) __builtin_bswap32(x)
#else
#include <arpa/inet.h>
#endif
#include <string.h>

namespace {

bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

const char* SkipBlanks(const char* p) {
    while (IsBlank(*p))
        ++p;
    return p;
}

// Reads a whole run of digits at p (at least one). The value saturates
// instead of wrapping, so an over-long number can never pass as a small one.
// *digits receives the number of digits read.
u32 ReadNumber(const char** p, u32* digits) {
    const char* s = *p;
    u32 v = 0;
    while (IsDigit(static_cast<u8>(**p))) {
        // Below 100000 one more digit gives at most 999999, so v cannot wrap. Later digits are
        // passed over but still counted, and the value stays above the callers' limit of 255.
        if (v < 100000)
            v = v * 10 + static_cast<u32>(**p - '0');
        ++*p;
    }
    *digits = static_cast<u32>(*p - s);
    return v;
}

// Up to four numbers of at most 255 separated by ".", at least one when
// required; a "." must be followed by a number. FALSE on a number above 255.
bool ReadNumberList(const char** p, u8 bytes[4], u32* count, bool required) {
    *count = 0;
    memset(bytes, 0, 4);
    if (!IsDigit(static_cast<u8>(**p)))
        return !required;
    for (;;) {
        u32 digits;
        u32 v = ReadNumber(p, &digits);
        if (v > 255)
            return false;
        bytes[(*count)++] = static_cast<u8>(v);
        if (*count == 4 || **p != '.')
            return true;
        ++*p;
        if (!IsDigit(static_cast<u8>(**p)))
            return false;
    }
}

u32 BytesToAddress(const u8 bytes[4]) {
    u32 v;
    memcpy(&v, bytes, 4);
    return v;
}

} // namespace

BOOL ParseIpv4Octet(const char* text, const char** end) {
    const char* p = text + 1;
    u32 v = static_cast<u32>(text[0] - '0');
    if (IsDigit(static_cast<u8>(*p))) {
        v = v * 10 + static_cast<u32>(*p - '0');
        ++p;
        // The third digit is tested but not added to v, since only the position is reported: after
        // "25" a "6" would give 256 and stays unread.
        if (IsDigit(static_cast<u8>(*p)) && v * 10 + static_cast<u32>(*p - '0') <= 255)
            ++p;
    }
    if (end)
        *end = p;
    return TRUE;
}

BOOL ParseIpv4OctetAt(const char* text, const char** end) {
    if (!IsDigit(static_cast<u8>(*text)))
        return FALSE;
    return ParseIpv4Octet(text, end);
}

BOOL ParseDottedQuad(const char* text, const char** end) {
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.')
                return FALSE;
            ++p;
        }
        if (!ParseIpv4OctetAt(p, &p) || IsDigit(static_cast<u8>(*p)))
            return FALSE;
    }
    if (end)
        *end = p;
    return TRUE;
}

BOOL ReadIpv4Address(const char** cursor, u32* addr) {
    const char* p = *cursor;
    u8 bytes[4];
    BOOL ok = TRUE;
    for (int i = 0; i < 4 && ok; ++i) {
        if (i > 0) {
            if (*p != '.') {
                ok = FALSE;
                break;
            }
            ++p;
        }
        u32 digits;
        u32 v = ReadNumber(&p, &digits);
        // ReadNumber has taken the whole run, so no digit can follow the number. The count rejects
        // "0001", whose value alone would pass.
        if (digits == 0 || digits > 3 || v > 255)
            ok = FALSE;
        bytes[i] = static_cast<u8>(v);
    }
    *cursor = p;
    if (ok && addr)
        *addr = BytesToAddress(bytes);
    return ok;
}

BOOL ParseIpv4Address(const char* text, u32* addr) {
    const char* p = text;
    u32 v;
    if (!ReadIpv4Address(&p, &v) || *p != 0)
        return FALSE;
    if (addr)
        *addr = v;
    return TRUE;
}

BOOL FindReceivedFromIp(const char* header, u32* addr) {
    if (!header || !*header)
        return FALSE;
    bool found = false;
    u32 last = 0;
    char prev = 0;
    const char* p = header;
    while (*p) {
        if (IsBlank(prev) && p[0] == 'b' && p[1] == 'y' && IsBlank(p[2]))
            break;
        bool glued = IsDigit(static_cast<u8>(prev)) || prev == '-' || prev == '.' ||
                     (prev >= 'A' && prev <= 'Z') || (prev >= 'a' && prev <= 'z');
        if (IsDigit(static_cast<u8>(*p)) && !glued) {
            u32 v;
            const char* q = p;
            if (ReadIpv4Address(&q, &v)) {
                found = true;
                last = v;
            }
            // A digit at p means at least one character was read, so q[-1] exists and the loop
            // moves on. In "1.2.3.4.5" the "5" then follows a "." and counts as glued.
            prev = q[-1];
            p = q;
            continue;
        }
        prev = *p++;
    }
    if (!found || last == 0)
        return FALSE;
    if (addr)
        *addr = last;
    return TRUE;
}

BOOL ParseNetworkMask(const char* text, u32* addr, u32* mask) {
    const char* p = SkipBlanks(text);
    u8 a[4], m[4];
    u32 addrCount, maskCount;
    if (!ReadNumberList(&p, a, &addrCount, true))
        return FALSE;
    p = SkipBlanks(p);
    maskCount = 0;
    memset(m, 0, sizeof m);
    if (*p == '/') {
        p = SkipBlanks(p + 1);
        if (!ReadNumberList(&p, m, &maskCount, false))
            return FALSE;
        p = SkipBlanks(p);
    }
    if (*p != 0)
        return FALSE;
    if (maskCount == 0)
        *mask = PrefixLengthToMask(8 * addrCount);
    else if (maskCount == 1 && m[0] <= 32)
        *mask = PrefixLengthToMask(m[0]);
    else
        *mask = BytesToAddress(m);
    *addr = BytesToAddress(a);
    return TRUE;
}

u32 MaskPrefixLength(u32 mask) {
    u32 h = ntohl(mask);
    u32 n = 0;
    while (n < 32 && (h & (0x80000000u >> n)))
        ++n;
    return n;
}

u32 PrefixLengthToMask(u32 prefixLength) {
    // Length 0 would shift by 32, which is undefined for a 32-bit value. For 20, ~0u << 12 is
    // 0xFFFFF000, or 255.255.240.0.
    if (prefixLength == 0)
        return 0;
    if (prefixLength > 32)
        prefixLength = 32;
    return htonl(~0u << (32 - prefixLength));
}

BOOL IsContiguousMask(u32 mask) {
    u32 inverted = ~ntohl(mask);
    if (inverted == ~0u)
        return FALSE;
    return (inverted & (inverted + 1)) == 0 ? TRUE : FALSE;
}

u32 FormatDottedQuad(const u8* bytes, char* out) {
    u32 n = 0;
    for (u32 i = 0; i < 4; ++i) {
        const u32 value = bytes[i];
        if (value >= 100) out[n++] = static_cast<char>('0' + value / 100);
        if (value >= 10) out[n++] = static_cast<char>('0' + value / 10 % 10);
        out[n++] = static_cast<char>('0' + value % 10);
        // The last turn writes the terminating 0 where the others write the dot; n counts it too,
        // hence n - 1 below.
        out[n++] = i < 3 ? '.' : 0;
    }
    return n - 1;
}
