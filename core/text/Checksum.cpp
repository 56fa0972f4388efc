#include "core/text/Checksum.h"

#include <zlib.h>

#include <cstdint>

#include "core/winport/FileHandles.h"

namespace {

// The byte-wise CRC-32 table (the texts and the 64-bit variant step through
// it; plain buffers go to zlib's crc32).
struct Crc32Tables {
    u32 t[1][256];
};
// Slicing tables: [0] is the byte-wise table; [k] advances a byte through k
// further zero bytes, so four bytes are folded in one step.
struct CksumTables {
    u32 t[4][256];
};
struct Crc64Table {
    u64 t[256];
};

constexpr Crc32Tables MakeCrc32Tables() {
    Crc32Tables r{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        r.t[0][i] = c;
    }
    return r;
}

constexpr CksumTables MakeCksumTables() {
    CksumTables r{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i << 24;
        for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        r.t[0][i] = c;
    }
    for (u32 i = 0; i < 256; i++)
        for (int k = 1; k < 4; k++) r.t[k][i] = (r.t[k - 1][i] << 8) ^ r.t[0][r.t[k - 1][i] >> 24];
    return r;
}

constexpr Crc32Tables kCrc32 = MakeCrc32Tables();
constexpr CksumTables kCksum = MakeCksumTables();

constexpr Crc64Table MakeCrc64Table() {
    Crc64Table r{};
    for (u32 i = 0; i < 256; i++) r.t[i] = (u64(kCrc32.t[0][255 - i]) << 32) | kCrc32.t[0][i];
    return r;
}

constexpr Crc64Table kCrc64 = MakeCrc64Table();

static_assert(kCrc32.t[0][1] == 0x77073096u);
static_assert(kCksum.t[0][1] == 0x04C11DB7u);
static_assert(kCrc64.t[0] == 0x2D02EF8D00000000ull);
static_assert(kCrc64.t[1] == 0x5A05DF1B77073096ull);

inline bool Aligned(const u8* p, uintptr_t n) { return (reinterpret_cast<uintptr_t>(p) & (n - 1)) == 0; }

inline u32 Crc32Byte(u32 crc, u8 b) { return (crc >> 8) ^ kCrc32.t[0][(crc ^ b) & 0xFF]; }
inline u64 Crc64Byte(u64 crc, u8 b) { return (crc >> 8) ^ kCrc64.t[(crc ^ b) & 0xFF]; }
inline u32 CksumByte(u32 crc, u8 b) { return (crc << 8) ^ kCksum.t[0][(crc >> 24) ^ b]; }

u32 CksumBytes(u32 crc, const u8* p, u64 n) {
    while (n > 0 && !Aligned(p, 4)) {
        crc = CksumByte(crc, *p++);
        n--;
    }
    for (; n >= 4; n -= 4, p += 4) {
        crc ^= (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
        crc = kCksum.t[3][crc >> 24] ^ kCksum.t[2][(crc >> 16) & 0xFF] ^ kCksum.t[1][(crc >> 8) & 0xFF] ^
              kCksum.t[0][crc & 0xFF];
    }
    while (n-- > 0) crc = CksumByte(crc, *p++);
    return crc;
}

// Feeds the length bytes, least significant first, while any are left.
u32 CksumLength(u32 crc, u64 length) {
    for (; length != 0; length >>= 8) crc = CksumByte(crc, static_cast<u8>(length));
    return ~crc;
}

inline u8 FoldUpper(u8 c) { return (c >= 'a' && c <= 'z') || c >= 0xE0 ? c - 0x20 : c; }

}  // namespace

u32 Crc32Update(const void* data, u64 length, u32 crc) {
    if (data == nullptr || length == 0) return crc;
    // zlib inverts the register on entry and exit; this register is kept
    // as it is, so both inversions are undone around the call.
    return ~static_cast<u32>(crc32_z(~crc & 0xFFFFFFFFul, static_cast<const Bytef*>(data), static_cast<z_size_t>(length)));
}

u64 Crc64Update(const void* data, u64 length, u64 crc) {
    if (data == nullptr || length == 0) return crc;
    const u8* p = static_cast<const u8*>(data);
    while (length > 0 && !Aligned(p, 8)) {
        crc = Crc64Byte(crc, *p++);
        length--;
    }
    // The 64-bit table is affine rather than linear in its index (its high
    // half is the CRC-32 of the complemented byte), so the bytes of a word are
    // folded one after another instead of through slicing tables.
    for (; length >= 8; length -= 8, p += 8) {
        crc = Crc64Byte(crc, p[0]);
        crc = Crc64Byte(crc, p[1]);
        crc = Crc64Byte(crc, p[2]);
        crc = Crc64Byte(crc, p[3]);
        crc = Crc64Byte(crc, p[4]);
        crc = Crc64Byte(crc, p[5]);
        crc = Crc64Byte(crc, p[6]);
        crc = Crc64Byte(crc, p[7]);
    }
    while (length-- > 0) crc = Crc64Byte(crc, *p++);
    return crc;
}

const u64* GetCrc64Table() { return kCrc64.t; }

u32 RotateSum16Update(const void* data, u64 length, u32 sum) {
    if (data == nullptr || length == 0) return sum;
    const u8* p = static_cast<const u8*>(data);
    for (u64 i = 0; i < length; i++) {
        sum += p[i];
        u32 low = sum & 0xFFFF;
        sum = (sum & 0xFFFF0000u) | (((low << 1) | (low >> 15)) & 0xFFFF);
    }
    return sum;
}

u32 TextCrc32(const char* text, bool skipBlanks) {
    u32 crc = 0xFFFFFFFFu;
    if (text == nullptr) return crc;
    for (const u8* p = reinterpret_cast<const u8*>(text); *p != 0; p++) {
        u8 c = *p;
        if (skipBlanks && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) continue;
        crc = Crc32Byte(crc, FoldUpper(c));
    }
    return crc;
}

void CksumUpdate(CksumState* state, const void* data, u32 length) {
    if (data != nullptr && length != 0) state->crc = CksumBytes(state->crc, static_cast<const u8*>(data), length);
    state->count += length;
}

void CksumUpdateText(CksumState* state, const char* text, bool fold) {
    if (text == nullptr) return;
    for (const u8* p = reinterpret_cast<const u8*>(text); *p != 0; p++) {
        state->crc = CksumByte(state->crc, fold ? FoldUpper(*p) : *p);
        state->count++;
    }
}

u32 CksumFinal(CksumState* state) { return CksumFinalLength(state, state->count); }

u32 CksumFinalLength(CksumState* state, u64 count) {
    state->crc = CksumLength(state->crc, count);
    return state->crc;
}

u32 CksumBuffer(const void* data, u64 length) {
    u32 crc = 0;
    if (data != nullptr && length != 0) crc = CksumBytes(0, static_cast<const u8*>(data), length);
    else length = 0;
    return CksumLength(crc, length);
}

u32 CksumFile(HANDLE file) {
    CksumState state{0, 0};
    u64 total = 0;
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER) {
        u8 block[16384];
        u32 got = 0;
        // Until read() reports the end: one short read is not the end of a
        // file on every file system.
        while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) {
            CksumUpdate(&state, block, got);
            total += got;
        }
    }
    return CksumFinalLength(&state, total);
}
