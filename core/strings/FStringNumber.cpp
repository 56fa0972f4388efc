// FString integer reader.

#include "core/strings/FString.h"

// Reads up to the first byte that can't continue the number and ignores the rest; with no digits
// the result is 0. Leading blanks are not skipped. "-12.9" in base 10 gives -12.
i32 FString::ToInt(u32 base) const {
    u32 result = 0;  // unsigned: the value wraps in 32 bits by design
    bool fraction = false;
    bool negative = false;
    for (u32 i = 0; i < m_len; ++i) {
        u8 c = m_buf[i];
        u32 digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = c - 'A' + 10;
        } else if (c == '.' && !fraction) {
            fraction = true;
            continue;
        } else if (c == '-' && i == 0) {
            negative = true;
            continue;
        } else {
            break;
        }
        // Letters count as digits only below the base: "12ab" is 12 in base 10 but 0x12AB in base
        // 16.
        if (digit >= base) break;
        // Digits after the point are still checked against the base, but add nothing.
        if (!fraction) result = result * base + digit;
    }
    return static_cast<i32>(negative ? 0u - result : result);
}
