/*
 * Validates a tar header block: TarHeaderChecksumOk parses the stored sum with TarParseOctal8 and
 * compares it with two sums made over the 512 bytes.
 */
#include "unpack/frame/TarHeaderCheck.h"

namespace {

bool IsSpace(u8 c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool TarParseOctal8(const u8* field, u32* value) {
    u32 i = 0;
    // One leading zero byte is skipped; a second one right after it makes the field read as 0.
    if (field[0] == 0) i = 1;
    while (i < 8 && IsSpace(field[i])) i++;
    if (i == 8 || field[i] < '0' || field[i] > '7') {
        if (i < 8 && field[i] == 0) {
            *value = 0;
            return true;
        }
        return false;
    }
    u32 result = 0;
    for (; i < 8 && field[i] >= '0' && field[i] <= '7'; i++) {
        if (result > 536870911u) return false;  // 2^29 - 1: the next digit would overflow
        result = result * 8 + u32(field[i] - '0');
    }
    if (i < 8 && field[i] != 0 && !IsSpace(field[i])) return false;
    *value = result;
    return true;
}

bool TarHeaderChecksumOk(const u8* header) {
    u32 stored;
    if (!TarParseOctal8(header + 148, &stored)) return false;
    i64 unsignedSum = 0, signedSum = 0;
    for (u32 i = 0; i < 512; i++) {
        u8 c = (i >= 148 && i < 156) ? u8(' ') : header[i];
        unsignedSum += c;
        // A byte of 0xE9 adds 233 to one sum and -23 to the other, a difference of 256.
        signedSum += i8(c);
    }
    return i64(stored) == unsignedSum || i64(stored) == signedSum;
}
