#pragma once
// The vector steps of the matcher's start-state skip: each step compares
// 16 (SSSE3) or 32 (AVX2) positions with the pair filter's nibble tables at
// once, or (AVX2, few beginnings) 32 positions with each beginning. Compiled for those instruction sets whatever the build's baseline;
// call one only when the processor has it (Q7CpuHas...).

#include "core/winport/WinTypes.h"
#include "platform/zorvekq7/Q7Matcher.h"

bool Q7CpuHasSsse3();
bool Q7CpuHasAvx2();

// From position i on, the first position whose two bytes are in the pair
// bitmap pairs (bit first << 8 | second), or the first position the vector
// steps did not reach: a step needs one byte past its positions, so the
// positions from there to length are the caller's to look at.
u64 Q7PairSkipSsse3(const CQ7Matcher::PairFilter& filter, const u64* pairs, const u8* data, u64 i, u64 length);
u64 Q7PairSkipAvx2(const CQ7Matcher::PairFilter& filter, const u64* pairs, const u8* data, u64 i, u64 length);
// The same for a set of few beginnings (few.count of them, at least one):
// each is compared byte for byte, so a stop is always a beginning.
u64 Q7PairSkipAvx2Few(const CQ7Matcher::FewPairs& few, const u8* data, u64 i, u64 length);
