#pragma once
// Bounds-checked reader of 7z header bytes held in memory. Every read past
// the end sets the failure flag and returns zeros, so a parser can check
// once per record.

#include "core/winport/WinTypes.h"

struct SevenZipReader {
    const u8* data;
    u64 size;
    u64 pos = 0;
    bool failed = false;

    SevenZipReader(const u8* bytes, u64 length) : data(bytes), size(length) {}

    u64 Remaining() const { return size - pos; }
    u8 ReadByte() {
        if (pos >= size) {
            failed = true;
            return 0;
        }
        return data[pos++];
    }
    u32 ReadUInt32() {
        u32 v = 0;
        for (int i = 0; i < 4; i++) v |= u32(ReadByte()) << (8 * i);
        return v;
    }
    u64 ReadUInt64() {
        u64 v = 0;
        for (int i = 0; i < 8; i++) v |= u64(ReadByte()) << (8 * i);
        return v;
    }
    // The 7z number: a first byte with n leading one bits, then n
    // little-endian bytes; the first byte's remaining low bits are the top.
    u64 ReadNumber() {
        u8 first = ReadByte();
        u8 mask = 0x80;
        u64 value = 0;
        for (int i = 0; i < 8; i++) {
            if ((first & mask) == 0) {
                u64 high = first & (mask - 1u);
                return value | (high << (8 * i));
            }
            value |= u64(ReadByte()) << (8 * i);
            mask >>= 1;
        }
        return value;
    }
    // A number that must not exceed limit; a larger one fails the reader.
    u64 ReadBounded(u64 limit) {
        u64 v = ReadNumber();
        if (v > limit) {
            failed = true;
            return 0;
        }
        return v;
    }
    bool Skip(u64 n) {
        if (n > Remaining()) {
            failed = true;
            pos = size;
            return false;
        }
        pos += n;
        return true;
    }
};
