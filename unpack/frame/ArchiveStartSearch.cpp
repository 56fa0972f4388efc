#include "unpack/frame/ArchiveStartSearch.h"

#include <zlib.h>

#include <cstring>
#include <initializer_list>

#include "core/text/ByteSearch.h"
#include "core/text/Checksum.h"
#include "unpack/frame/TarHeaderCheck.h"

namespace {

// A header check: 1 when an archive starts at p (avail bytes from there),
// 0 when none does, -1 when that is known only with more bytes.
using Check = int (*)(const u8* p, u32 avail, bool complete);

u32 Le16(const u8* p) { return p[0] | u32{p[1]} << 8; }
u32 Le32(const u8* p) { return Le16(p) | Le16(p + 2) << 16; }

int Short(bool complete) { return complete ? 0 : -1; }

bool Crc32Matches(const u8* data, u32 length, const u8* stored) {
    return ~Crc32Update(data, length, 0xFFFFFFFF) == Le32(stored);
}

// A ZIP local header with a compression method an unpacker knows.
int CheckZip(const u8* p, u32 avail, bool complete) {
    if (avail < 30) return Short(complete);
    switch (Le16(p + 8)) {
    case 0: case 1: case 6: case 8: case 9: case 12: case 14: case 93: case 95: case 98: case 99:
        return 1;
    default:
        return 0;
    }
}

// A cabinet of format version 1.3.
int CheckCab(const u8* p, u32 avail, bool complete) {
    if (avail < 26) return Short(complete);
    return p[24] == 3 && p[25] == 1;
}

// A gzip member: its header, then deflate data that inflates (as far as
// the bytes here reach) without an error.
int CheckGzip(const u8* p, u32 avail, bool complete) {
    if (avail < 10) return Short(complete);
    const u8 flags = p[3];
    if (flags & 0xE0) return 0;
    u32 pos = 10;
    if (flags & 4) {
        if (avail < pos + 2) return Short(complete);
        pos += 2 + Le16(p + pos);
    }
    for (const u8 field : {u8{8}, u8{16}}) {  // name, comment: zero-terminated
        if (!(flags & field)) continue;
        const void* end = pos < avail ? memchr(p + pos, 0, avail - pos) : nullptr;
        if (end == nullptr) return Short(complete);
        pos = static_cast<u32>(static_cast<const u8*>(end) - p) + 1;
    }
    if (flags & 2) pos += 2;
    if (pos >= avail) return Short(complete);
    // Inflated as far as the probe reaches; a member that ends within it
    // must end in the CRC-32 and size of what it gave, as gzip checks.
    constexpr u32 kProbeIn = 4096;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return 1;  // no memory to judge: taken for one
    const u32 in = avail - pos < kProbeIn ? avail - pos : kProbeIn;
    z.next_in = const_cast<u8*>(p + pos);
    z.avail_in = in;
    u8 out[1024];
    u32 crc = 0xFFFFFFFF;
    int rc = Z_OK;
    while (rc == Z_OK && z.total_out < kProbeIn) {
        z.next_out = out;
        z.avail_out = sizeof out;
        rc = inflate(&z, Z_NO_FLUSH);
        crc = Crc32Update(out, sizeof out - z.avail_out, crc);
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
    }
    const uLong produced = z.total_out;
    const uLong consumed = z.total_in;
    inflateEnd(&z);
    if (rc == Z_STREAM_END) {
        const u32 trailer = pos + static_cast<u32>(consumed);
        if (avail < trailer + 8) return Short(complete);
        return Le32(p + trailer) == ~crc && Le32(p + trailer + 4) == static_cast<u32>(produced);
    }
    if (produced >= kProbeIn) return 1;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return 0;
    // The bytes ran out without an error.
    if (in == kProbeIn) return 1;
    if (!complete) return -1;
    return produced >= 16 ? 1 : 0;
}

int CheckBzip2(const u8* p, u32 avail, bool complete) {
    if (avail < 10) return Short(complete);
    if (p[3] < '1' || p[3] > '9') return 0;
    return memcmp(p + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 || memcmp(p + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0;
}

// A zstd frame: a frame header without its reserved bit and a window a
// decoder takes, then a block of a defined type and size.
int CheckZstd(const u8* p, u32 avail, bool complete) {
    if (avail < 5) return Short(complete);
    const u8 descriptor = p[4];
    // The reserved bit, and the unused one no encoder sets.
    if (descriptor & 0x18) return 0;
    u32 pos = 5;
    const bool singleSegment = (descriptor & 0x20) != 0;
    if (!singleSegment) {
        if (avail < 6) return Short(complete);
        if ((p[5] >> 3) > 21) return 0;
        pos = 6;
    }
    static const u32 kDictionaryBytes[] = {0, 1, 2, 4};
    static const u32 kSizeBytes[] = {0, 2, 4, 8};
    pos += kDictionaryBytes[descriptor & 3];
    const u32 sizeFlag = descriptor >> 6;
    pos += sizeFlag == 0 && singleSegment ? 1 : kSizeBytes[sizeFlag];
    if (avail < pos + 3) return Short(complete);
    const u32 block = p[pos] | u32{p[pos + 1]} << 8 | u32{p[pos + 2]} << 16;
    const u32 type = block >> 1 & 3;
    if (type == 3) return 0;
    return type == 1 || (block >> 3) <= (128u << 10);
}

int CheckXz(const u8* p, u32 avail, bool complete) {
    if (avail < 12) return Short(complete);
    return p[6] == 0 && p[7] <= 0x0F && Crc32Matches(p + 6, 2, p + 8);
}

int Check7z(const u8* p, u32 avail, bool complete) {
    if (avail < 32) return Short(complete);
    return p[6] == 0 && Crc32Matches(p + 12, 20, p + 8);
}

int CheckRar(const u8* p, u32 avail, bool complete) {
    if (avail < 8) return Short(complete);
    return p[6] == 0 || (p[6] == 1 && p[7] == 0);
}

// cpio: the six-character magic, then a header of hexadecimal (new
// format) or octal (portable format) digits.
int CheckCpio(const u8* p, u32 avail, bool complete) {
    const bool octal = p[5] == '7';
    if (!octal && p[5] != '1' && p[5] != '2') return 0;
    const u32 digits = octal ? 70 : 104;
    if (avail < 6 + digits) return Short(complete);
    for (u32 i = 6; i < 6 + digits; i++) {
        const u8 c = p[i];
        const bool ok = octal ? (c >= '0' && c <= '7')
                              : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        if (!ok) return 0;
    }
    return 1;
}

// LHA: "-l?" at byte 2 with a method an LHA reader knows, a header level
// of 0 to 2 and, for levels 0 and 1, the header's checksum.
int CheckLha(const u8* p, u32 avail, bool complete) {
    if (avail < 22) return Short(complete);
    if (p[6] != '-') return 0;
    const u8 m = p[5];
    const bool known = p[4] == 'h' ? ((m >= '0' && m <= '7') || m == 'd') : p[4] == 'z' && (m == 's' || m == '4' || m == '5');
    if (!known) return 0;
    const u8 level = p[20];
    if (level > 2) return 0;
    if (level == 2) return Le16(p) >= 26;
    const u32 size = p[0];
    if (size < 20) return 0;
    if (avail < size + 2) return Short(complete);
    u32 sum = 0;
    for (u32 i = 2; i < size + 2; i++) sum += p[i];
    return (sum & 0xFF) == p[1];
}

int CheckTar(const u8* p, u32 avail, bool complete) {
    if (avail < 512) return Short(complete);
    return TarHeaderChecksumOk(p);
}

// ARJ: the basic header's size and its CRC-32.
int CheckArj(const u8* p, u32 avail, bool complete) {
    if (avail < 4) return Short(complete);
    const u32 size = Le16(p + 2);
    if (size == 0 || size > 2600) return 0;
    if (avail < 8 + size) return Short(complete);
    return Crc32Matches(p + 4, size, p + 4 + size);
}

struct Format {
    const char* needle;
    u32 needleLength;
    u32 needleAt;  // where the needle stands from the archive's start
    Check check;
    bool beyondReach;  // found past kArchiveSearchReach too
};

const Format kFormats[] = {
    {"PK\3\4", 4, 0, CheckZip, true},
    {"\x1F\x8B\x08", 3, 0, CheckGzip, false},
    {"BZh", 3, 0, CheckBzip2, false},
    {"\x28\xB5\x2F\xFD", 4, 0, CheckZstd, false},
    {"\xFD" "7zXZ\0", 6, 0, CheckXz, false},
    {"7z\xBC\xAF\x27\x1C", 6, 0, Check7z, false},
    {"Rar!\x1A\x07", 6, 0, CheckRar, false},
    {"MSCF\0\0\0\0", 8, 0, CheckCab, false},
    {"07070", 5, 0, CheckCpio, false},
    {"-l", 2, 2, CheckLha, false},
    {"ustar", 5, 257, CheckTar, false},
    {"\x60\xEA", 2, 0, CheckArj, false},
};

} // namespace

ArchiveStartResult FindArchiveStart(const u8* bytes, u32 length, u64 offset, bool complete, u32* at) {
    ArchiveStartResult best = kArchiveStartNone;
    u32 bestAt = length;
    for (const Format& f : kFormats) {
        // Starts at or past here cannot come first, or lie beyond 7z's reach.
        u64 limit = bestAt;
        if (!f.beyondReach) {
            if (offset >= kArchiveSearchReach) continue;
            if (kArchiveSearchReach - offset < limit) limit = kArchiveSearchReach - offset;
        }
        for (u64 from = f.needleAt; from < length;) {
            const u8* hit = MemFind(bytes + from, length - from, f.needle, f.needleLength);
            if (hit == nullptr) break;
            const u64 needle = static_cast<u64>(hit - bytes);
            from = needle + 1;
            const u64 start = needle - f.needleAt;
            if (start >= limit) break;
            const int verdict = f.check(bytes + start, length - static_cast<u32>(start), complete);
            if (verdict == 0) continue;
            best = verdict > 0 ? kArchiveStartFound : kArchiveStartUndecided;
            bestAt = static_cast<u32>(start);
            break;
        }
    }
    *at = bestAt;
    return best;
}
