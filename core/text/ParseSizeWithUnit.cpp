/*
 * Turns size text into a signed 64-bit number in one left-to-right pass: sign, digits, then one
 * character that picks the multiplier.
 */
#include "core/text/ParseSizeWithUnit.h"

i64 ParseSizeWithUnit(const char* text, i64 unit) {
    if (text == nullptr) return 0;
    const char* p = text;
    bool negative = *p == '-';
    if (negative) p++;
    u64 number = 0;
    // Without any digit number stays 0, so "K" gives 0 whatever the factor.
    for (; *p >= '0' && *p <= '9'; p++)
        number = number * 10 + static_cast<u64>(*p - '0');
    u64 factor;
    switch (*p) {
    case 'K':
    case 'k':
        factor = u64(1) << 10;
        break;
    case 'M':
    case 'm':
        factor = u64(1) << 20;
        break;
    case 'G':
    case 'g':
        factor = u64(1) << 30;
        break;
    case 'T':
    case 't':
        factor = u64(1) << 40;
        break;
    case 'B':
    case 'b':
        factor = 1;
        break;
    default:
        factor = static_cast<u64>(unit);
        break;
    }
    // Unsigned arithmetic: an oversized value wraps instead of being
    // undefined behaviour.
    u64 result = number * factor;
    // The sign is applied last, still unsigned: "-2K" makes 2 * 1024 = 2048, and 0 - 2048 wraps to
    // the bit pattern of -2048.
    return static_cast<i64>(negative ? 0 - result : result);
}
