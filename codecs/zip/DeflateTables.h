#pragma once
// The deflate code tables both inflaters build their decoding tables from:
// base values and extra-bit counts of the length symbols 257-287 (index
// 0-30) and of the distance codes 0-31. Symbols 286 and 287 and distance
// codes 30 and 31 are not part of deflate and decode as invalid; the
// distance bases of codes 30 and 31 are those of Deflate64, which makes
// them valid with its own extra-bit table.

#include "codecs/zip/ZipHuft.h"
#include "core/winport/WinTypes.h"

inline constexpr u16 kDeflateLengthBase[31] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19, 23, 27, 31,
                                               35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0, 0};
inline constexpr u8 kDeflateLengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                               3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, kHuftInvalid, kHuftInvalid};
inline constexpr u16 kDeflateDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                             49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                             2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
inline constexpr u8 kDeflateDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,            6,
                                             7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, kHuftInvalid, kHuftInvalid};
// The order in which a dynamic block sends the code-length code lengths.
inline constexpr u8 kDeflateCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
