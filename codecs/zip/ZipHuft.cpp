/*
 * Turns a list of code lengths into a two-level decoding table. ZipHuftBuild checks the lengths,
 * sorts the symbols by length and then by number, and runs Fill twice: once without a table to
 * learn the entry count, once to write into a block of that size. Both passes must get the same
 * arguments, since the second has no bounds check of its own.
 */
#include "codecs/zip/ZipHuft.h"

#include <cstdlib>
#include <cstring>

namespace {

// Deflate's codes stop at 15 bits; explode's Shannon-Fano trees reach 16.
constexpr u32 kMaxBits = 16;
constexpr u32 kMaxSymbols = 320;

// Next code in bit-reversed canonical order.
inline u32 NextReversed(u32 huff, u32 len) {
    // Adds one at the code's last bit, which sits highest here, with the carry running downwards.
    // For len 3 the values go 0, 4, 2, 6.
    u32 incr = 1u << (len - 1);
    while (huff & incr) incr >>= 1;
    if (incr == 0) return 0;
    return (huff & (incr - 1)) + incr;
}

// Lays out (table null: only sizes) the entries; returns the entry count.
u32 Fill(CHuft* table, const u16* sorted, const u8* lengths, u32 count, const u32* lenCount,
         u32 root, u32 maxLen, u32 s, const u16* base, const u8* extra) {
    u32 rem[kMaxBits + 1];
    memcpy(rem, lenCount, sizeof(rem));
    u32 used = 1u << root;
    u32 huff = 0;
    u32 subLow = ~0u, subBase = 0, subBits = 0;
    for (u32 i = 0; i < count; i++) {
        u32 sym = sorted[i];
        u32 len = lengths[sym];
        CHuft e;
        if (sym < s) {
            e.op = sym < 256 ? kHuftLiteral : kHuftEnd;
            e.val = u16(sym);
        } else {
            e.op = extra[sym - s];
            e.val = base[sym - s];
        }
        if (len <= root) {
            e.bits = u8(len);
            if (table)
                for (u32 j = huff; j < (1u << root); j += 1u << len) table[j] = e;
        } else {
            u32 low = huff & ((1u << root) - 1);
            if (low != subLow) {
                // New subtable: as wide as the codes that share this prefix need.
                subBits = len - root;
                // Free slots at the current width; the subtable widens until the codes still to be
                // placed fill it. With root 9, maxLen 11 and one 10-bit code left, 2 slots less 1
                // leaves 1, so it grows to 2 bits.
                i32 left = i32(1u << subBits);
                while (subBits + root < maxLen) {
                    left -= i32(rem[subBits + root]);
                    if (left <= 0) break;
                    subBits++;
                    left <<= 1;
                }
                subLow = low;
                subBase = used;
                used += 1u << subBits;
                if (table) table[low] = CHuft{u8(kHuftLink + subBits), u8(root), u16(subBase)};
            }
            e.bits = u8(len - root);
            if (table)
                for (u32 j = huff >> root; j < (1u << subBits); j += 1u << (len - root))
                    table[subBase + j] = e;
        }
        // rem must count just the codes not yet placed, or a later subtable could come out too
        // small.
        rem[len]--;
        huff = NextReversed(huff, len);
    }
    return used;
}

}  // namespace

i32 ZipHuftBuild(const u8* lengths, u32 n, u32 s, const u16* base, const u8* extra, CHuft** table,
                 u32* width) {
    *table = nullptr;
    if (n > kMaxSymbols) return 2;
    u32 lenCount[kMaxBits + 1] = {};
    for (u32 i = 0; i < n; i++) {
        if (lengths[i] > kMaxBits) return 2;
        lenCount[lengths[i]]++;
    }
    lenCount[0] = 0;
    u32 maxLen = kMaxBits, minLen = 1;
    while (maxLen >= 1 && lenCount[maxLen] == 0) maxLen--;
    if (maxLen == 0) {
        *width = 0;
        return 0;
    }
    while (lenCount[minLen] == 0) minLen++;
    // left is the number of unused codes at each length. Three codes of length 1 give 2 - 3 = -1,
    // which is over-subscribed.
    i32 left = 1;
    for (u32 len = 1; len <= kMaxBits; len++) {
        left <<= 1;
        left -= i32(lenCount[len]);
        if (left < 0) return 2;
    }
    // A single code of length 1 counts as complete.
    bool single = (lenCount[1] == 1 && maxLen == 1);
    u32 root = *width;
    if (root > maxLen) root = maxLen;
    if (root < minLen) root = minLen;

    u16 offs[kMaxBits + 2];
    offs[1] = 0;
    for (u32 len = 1; len <= kMaxBits; len++) offs[len + 1] = u16(offs[len] + lenCount[len]);
    u16 sorted[kMaxSymbols];
    for (u32 i = 0; i < n; i++)
        if (lengths[i] != 0) sorted[offs[lengths[i]]++] = u16(i);
    // The sort moved the offset of each used length to the end of its group, but no length is 17,
    // so this one still holds the total.
    u32 count = offs[kMaxBits + 1];

    u32 entries = Fill(nullptr, sorted, lengths, count, lenCount, root, maxLen, s, base, extra);
    CHuft* t = static_cast<CHuft*>(malloc(entries * sizeof(CHuft)));
    if (t == nullptr) return 3;
    for (u32 i = 0; i < entries; i++) t[i] = CHuft{kHuftInvalid, 1, 0};
    Fill(t, sorted, lengths, count, lenCount, root, maxLen, s, base, extra);
    *table = t;
    *width = root;
    return (left > 0 && !single) ? 1 : 0;
}

void ZipHuftFree(CHuft* table) { free(table); }
