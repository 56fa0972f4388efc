#pragma once
// Length and short-distance tables shared by the RAR 2.0 and 2.9 decoders.

#include "core/winport/WinTypes.h"

// Match lengths: base and extra bits per length symbol (28 symbols).
inline constexpr u8 kRarLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                          24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
inline constexpr u8 kRarLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                          2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// Short distances of length-2 matches: base and extra bits (8 symbols).
inline constexpr u8 kRarShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
inline constexpr u8 kRarShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};
