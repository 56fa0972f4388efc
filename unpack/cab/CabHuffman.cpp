/*
 * Builds canonical Huffman tables from code lengths and resolves the codes too long for direct
 * lookup. MakeDecodeTable counts the lengths, derives each length's first code and its place in
 * the sorted list, then fills that list and the direct table. DecodeLongSymbol searches the same
 * ranges from directBits + 1 upward, so it needs a table that was built successfully.
 */
#include "unpack/cab/CabHuffman.h"

#include <cstring>

namespace {

u32 Reverse(u32 code, u32 bits) {
    u32 r = 0;
    for (u32 i = 0; i < bits; i++, code >>= 1) r = (r << 1) | (code & 1);
    return r;
}

}  // namespace

bool MakeDecodeTable(CabHuffTable* t, u32 symbols, u32 directBits, const u8* lengths, bool lsb, bool allowEmpty) {
    if (symbols > CabHuffTable::kMaxSymbols || directBits > CabHuffTable::kMaxDirectBits) return false;
    t->directBits = directBits;
    t->lsb = lsb;
    memset(t->count, 0, sizeof(t->count));
    for (u32 s = 0; s < symbols; s++) {
        if (lengths[s] > CabHuffTable::kMaxBits) return false;
        t->count[lengths[s]]++;
    }
    memset(t->direct, 0, sizeof(u16) << directBits);
    t->count[0] = 0;
    t->empty = true;
    i32 left = 1;
    u32 code = 0, position = 0;
    for (u32 len = 1; len <= CabHuffTable::kMaxBits; len++) {
        // left is the number of codes still free at this length. Lengths 1, 2, 2 give 2 - 1 = 1,
        // then 2 - 2 = 0, a complete code, with first codes 0 and binary 10.
        left = left * 2 - t->count[len];
        if (left < 0) return false;  // over-subscribed
        code = (code + (len > 1 ? t->count[len - 1] : 0)) << (len > 1 ? 1 : 0);
        t->first[len] = u16(code);
        t->index[len] = u16(position);
        position += t->count[len];
        if (t->count[len] != 0) t->empty = false;
    }
    if (t->empty) return allowEmpty;
    if (left != 0) return false;  // incomplete
    // Canonical codes: symbols of one length take consecutive codes in
    // symbol order.
    u16 next[CabHuffTable::kMaxBits + 1];
    memcpy(next, t->index, sizeof(next));
    for (u32 s = 0; s < symbols; s++) {
        u32 len = lengths[s];
        if (len == 0) continue;
        u32 rank = next[len]++;
        t->sorted[rank] = u16(s);
        if (len > directBits) continue;
        u32 c = t->first[len] + (rank - t->index[len]);
        u16 entry = u16((s << 5) | len);
        // A short code fills every slot whose remaining bits may hold anything. With three direct
        // bits, code 10 of length 2 takes slots 4 and 5; read least significant bit first it is
        // reversed to 01 and takes slots 1 and 5.
        if (lsb) {
            for (u32 i = Reverse(c, len); i < (1u << directBits); i += 1u << len) t->direct[i] = entry;
        } else {
            u32 start = c << (directBits - len);
            for (u32 i = 0; i < (1u << (directBits - len)); i++) t->direct[start + i] = entry;
        }
    }
    return true;
}

i32 DecodeLongSymbol(const CabHuffTable* t, u32 peek, u32* length) {
    for (u32 len = t->directBits + 1; len <= CabHuffTable::kMaxBits; len++) {
        u32 code = t->lsb ? Reverse(peek & ((1u << len) - 1), len) : ((peek & 0xFFFF) >> (16 - len));
        u32 offset = code - t->first[len];
        if (code >= t->first[len] && offset < t->count[len]) {
            *length = len;
            return t->sorted[t->index[len] + offset];
        }
    }
    return -1;
}
