#pragma once
// Archive type codes with their descriptions, file-type codes and capability
// flags, and the result codes of every archive operation with their texts.

#include "core/winport/WinTypes.h"

// Archive type codes. 0 is unknown; 11 is never produced.
enum : u32 {
    kArchiveUnknown = 0,
    kArchiveZip = 1,
    kArchiveEllTechVolume = 2,
    kArchiveZipVolume = 3,
    kArchiveInnerMediaVolume = 4,
    kArchiveLha = 5,
    kArchiveLhaSfx = 6,
    kArchiveArj = 7,
    kArchiveArjSfx = 8,
    kArchiveZoo = 9,
    kArchiveArc = 10,
    kArchiveTar = 12,
    kArchiveGzip = 13,
    kArchiveZipSfx = 14,
    kArchiveCab = 15,
    kArchiveCompress = 16,
    kArchiveLbr = 17,
    kArchiveDwc = 18,
    kArchiveSqueezed = 19,
    kArchiveRar = 20,
    kArchiveRarSfx = 21,
    kArchiveTnef = 22,
    kArchiveBzip2 = 23,
    kArchiveAce = 24,
    kArchiveAceSfx = 25,
    kArchiveNsis = 26,
    kArchiveCabSfx = 27,
    kArchive7z = 28,
    kArchive7zSfx = 29,
    kArchiveSis = 30,
};

// Capability flags: items can be extracted; the type is a self-extracting
// executable. The other bits of the table are reported as they stand.
constexpr u32 kArchiveFlagExtract = 0x4;
constexpr u32 kArchiveFlagSelfExtracting = 0x80000000u;

// Result codes: 0 success, 102 to 108 handle and file problems, negative
// values archive problems.
constexpr i32 kUnpackOk = 0;
constexpr i32 kUnpackNoMemory = 108;
constexpr i32 kUnpackInvalidHandle = 106;
constexpr i32 kUnpackAccessDenied = 105;
constexpr i32 kUnpackPathNotFound = 103;
constexpr i32 kUnpackFileNotFound = 102;
constexpr i32 kUnpackUnknownType = -1;
constexpr i32 kUnpackBadDirectory = -2;
constexpr i32 kUnpackUnknownMethod = -3;
constexpr i32 kUnpackWriteError = -10;
constexpr i32 kUnpackReadError = -11;
constexpr i32 kUnpackOverflow = -18;  // an item would write more than the output limit
constexpr i32 kUnpackBadPassword = -24;
constexpr i32 kUnpackBadCrc = -25;
constexpr i32 kUnpackFunctionNotSupported = -26;
constexpr i32 kUnpackNotSupported = -32;
constexpr i32 kUnpackDecodeError = -33;
constexpr i32 kUnpackNoItemName = -39;  // ZIP writer; no text
constexpr i32 kUnpackNoInput = -40;     // ZIP writer; no text

// Table queries; 0, null or false for codes not in the table (also 0).
u32 GetArchiveTypeFlags(u32 type);
u32 GetArchiveTypeFileType(u32 type);
const char* GetArchiveTypeName(u32 type);
bool IsSelfExtractingType(u32 type);

// The text of a result code; "unknown error" for codes without one.
const char* GetUnpackErrorText(i32 result);
