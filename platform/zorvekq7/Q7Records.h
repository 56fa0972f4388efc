#pragma once
// Our engine's records inside the signature database's sections, written by
// the signature-list builder (Q7SigList.h) through VdbDatabase's appenders
// and read by the engine (Q7SigSet.h). Little-endian, packed.
//
// - pattern signatures: sections 64..95, a Q7PatternHead then its bytes;
// - whole-object CRC-32 signatures: sections 32..47, Q7CrcRecord;
// - known-clean objects: sections 48..63, Q7CleanRecord;
// - signature names: section 3 (with alias compression), aliases section 7.

#include "core/winport/WinTypes.h"

#pragma pack(push, 1)
struct Q7PatternHead {
    u32 id;          // signature id (the section selector)
    u32 nameOffset;  // offset of the name in section 3
    i32 offset;      // where the bytes must stand; kQ7Anywhere: anywhere
    u32 flags;       // 0
    u32 reserved;    // 0
    u32 length;      // number of pattern bytes that follow
};
struct Q7CrcRecord {
    u32 crc;         // standard CRC-32 of the whole object
    u32 size;        // object size
    u32 id;          // signature id (the section selector)
    u32 nameOffset;
};
struct Q7CleanRecord {
    u32 crc;
    u32 size;
};
#pragma pack(pop)
static_assert(sizeof(Q7PatternHead) == 24 && sizeof(Q7CrcRecord) == 16 && sizeof(Q7CleanRecord) == 8,
              "record sizes");

constexpr i32 kQ7Anywhere = -1;
// Longest pattern the engine accepts.
constexpr u32 kQ7MaxPattern = 4096;
