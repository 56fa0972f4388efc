/*
 * Two stateless helpers: one rejects implausible headers before a directory is read, the other
 * sums block bytes and takes a seed so that separate ranges can be chained.
 */
#include "unpack/cab/CabRecords.h"

#include <cstring>

bool CheckCabinetHeader(const u8* p, u64 available, u32 minimum) {
    if (memcmp(p, "MSCF", 4) != 0 || CabLe32(p + 4) != 0 || CabLe32(p + 12) != 0) return false;
    u32 size = CabLe32(p + 8);
    if (size < minimum || size <= CabLe32(p + 16) || CabLe32(p + 20) != 0) return false;
    if (p[24] == 0xFF || p[25] == 0xFF) return false;
    // Read as signed numbers, so folder and file counts of 0 or above 32767 are refused.
    if (i16(CabLe16(p + 26)) <= 0 || i16(CabLe16(p + 28)) <= 0) return false;
    if (CabLe16(p + 34) > 10) return false;
    return available >= size;
}

u32 CabChecksum(const u8* data, u32 count, u32 seed) {
    u32 sum = seed;
    u32 words = count / 4;
    for (u32 i = 0; i < words; i++, data += 4) sum ^= CabLe32(data);
    u32 rest = 0;
    switch (count & 3) {
        // Trailing bytes are combined with the first one highest, unlike the little-endian words:
        // 01 02 03 gives 0x010203.
        case 3: rest = (u32(data[0]) << 16) | (u32(data[1]) << 8) | data[2]; break;
        case 2: rest = (u32(data[0]) << 8) | data[1]; break;
        case 1: rest = data[0]; break;
        default: break;
    }
    return sum ^ rest;
}
