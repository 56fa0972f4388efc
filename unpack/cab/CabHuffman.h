#pragma once
// Canonical Huffman decoding tables of the cabinet decoders: a direct table
// for codes up to its bit width, canonical ranges for longer codes (up to 16
// bits). MSZIP reads codes least significant bit first, LZX most
// significant bit first.

#include "core/winport/WinTypes.h"

struct CabHuffTable {
    static constexpr u32 kMaxBits = 16;
    static constexpr u32 kMaxDirectBits = 12;
    static constexpr u32 kMaxSymbols = 720;

    u16 direct[1u << kMaxDirectBits];  // symbol << 5 | length; 0: longer code
    u16 count[kMaxBits + 1];
    u16 first[kMaxBits + 1];   // first canonical code of each length
    u16 index[kMaxBits + 1];   // where that length's symbols start in sorted
    u16 sorted[kMaxSymbols];
    u32 directBits = 0;
    bool lsb = false;
    bool empty = true;  // every length was 0: nothing can be decoded
};

// Builds the table for symbols 0..symbols-1 with the given code lengths (at
// most 16). False when the lengths over-subscribe the code or leave it
// incomplete; all lengths 0 gives an empty table and returns allowEmpty.
bool MakeDecodeTable(CabHuffTable* table, u32 symbols, u32 directBits, const u8* lengths, bool lsb, bool allowEmpty);

// Decodes one symbol from peek, the next 16 input bits (MSB-first tables:
// the next bit is bit 15; LSB-first: bit 0). Returns the symbol and stores
// its length, or -1 when no code matches. Codes that fit the direct table
// are looked up inline; longer ones go through the canonical ranges.
i32 DecodeLongSymbol(const CabHuffTable* table, u32 peek, u32* length);

inline i32 DecodeSymbol(const CabHuffTable* t, u32 peek, u32* length) {
    if (t->empty) return -1;
    u32 mask = (1u << t->directBits) - 1;
    u32 index = t->lsb ? (peek & mask) : ((peek >> (16 - t->directBits)) & mask);
    u16 entry = t->direct[index];
    if (entry == 0) return DecodeLongSymbol(t, peek, length);
    *length = entry & 31;
    return entry >> 5;
}
