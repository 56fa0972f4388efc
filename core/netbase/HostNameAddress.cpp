/*
 * Searches a host name for an IPv4 address in up to three passes, stopping at the first that
 * succeeds. The decimal pass reports the third and fourth octets separately, and both must occur
 * for a match. If only one was seen, its flag still matters, because the last pass builds its
 * numbers from both flags. The hexadecimal pass ignores the flags, and nothing is kept between
 * calls.
 */
#include "core/netbase/HostNameAddress.h"

#include <cstdio>
#include <cstring>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Step 1: the decimal groups of text; sets found3 / found4.
void ScanDecimalGroups(const char* text, u32 octet3, u32 octet4, bool* found3, bool* found4) {
    for (const char* p = text; *p != 0;) {
        if (!IsDigit(*p)) {
            p++;
            continue;
        }
        u32 value = 0, digits = 0;
        while (digits < 3 && IsDigit(p[digits])) value = value * 10 + static_cast<u32>(p[digits++] - '0');
        // "256" becomes 25 and p moves on by two, so the 6 opens the next group; "255" stays
        // whole.
        if (digits == 3 && value > 255) {
            value /= 10;
            digits = 2;
        }
        if (value == octet3) *found3 = true;
        if (value == octet4) *found4 = true;
        p += digits;
    }
}

bool ContainsHexAddress(const char* text, u32 hostOrder) {
    const u32 swapped = __builtin_bswap32(hostOrder);
    const size_t length = strlen(text);
    for (size_t start = 0; start + 8 <= length; start++) {
        u32 value = 0;
        size_t i = 0;
        for (; i < 8; i++) {
            int h = HexValue(text[start + i]);
            if (h < 0) break;
            value = (value << 4) | static_cast<u32>(h);
        }
        if (i == 8 && (value == hostOrder || value == swapped)) return true;
        // i is the offset of the character that is no hex digit, and the loop's own increment then
        // steps past it.
        if (i < 8) start += i;  // no window can start inside a broken run
    }
    return false;
}

bool ContainsNumber(const char* text, i64 number) {
    if (number < 0) return false;
    char digits[24];
    snprintf(digits, sizeof digits, "%lld", static_cast<long long>(number));
    return strstr(text, digits) != nullptr;
}

} // namespace

bool HostNameContainsAddress(const char* text, u32 addr) {
    if (text == nullptr) return false;
    const u8* octets = reinterpret_cast<const u8*>(&addr);
    const u32 octet3 = octets[2], octet4 = octets[3];
    bool found3 = false, found4 = false;
    ScanDecimalGroups(text, octet3, octet4, &found3, &found4);
    if (found3 && found4) return true;
    const u32 hostOrder = (static_cast<u32>(octets[0]) << 24) | (static_cast<u32>(octets[1]) << 16) |
                          (octet3 << 8) | octet4;
    if (ContainsHexAddress(text, hostOrder)) return true;
    const i64 v3 = found3 ? -1 : octet3, v4 = found4 ? -1 : octet4;
    return ContainsNumber(text, v3 * 256 + v4) || ContainsNumber(text, v4 * 256 + v3);
}
