#pragma once
// The static Huffman blocks of LHA's -lh4- to -lh7- and ARJ's methods 1 to
// 3: per block a 16-bit code count, a code-length code, the character and
// length code (510 symbols) and the position code, decoded through direct
// lookup tables with a left/right tree for codes longer than the table.
// Damaged code lengths (more lengths than symbols, lengths above 16, sets
// that are not a complete code) throw the decoder's table error; nothing is
// written outside the tables.

#include "core/winport/WinTypes.h"

class LzhBitReader;

// Builds the lookup table (2^tableBits entries) and the tree of a canonical
// code from lengths[0..symbols). False when the lengths are not a complete
// code or an entry would leave the tree arrays (2 * symbols entries each).
bool LzhMakeTable(u32 symbols, const u8* lengths, u32 tableBits, u16* table, u16* left, u16* right);

class LzhStaticHuffman {
public:
    static constexpr u32 kCharSymbols = 510;  // 256 literals, lengths 3 to 256
    static constexpr u32 kMaxPositions = 19;  // also the code-length code

    // positions: symbols of the position code (14 to 17); positionBits: the
    // width of its count (4 or 5); tableError: the i32 thrown for damage.
    LzhStaticHuffman(LzhBitReader* bits, u32 positions, u32 positionBits, i32 tableError);

    // The next character or length code (0 to 509), reading a new block's
    // tables when the current block is used up.
    u32 DecodeChar();
    // The distance - 1 of a match (0 to 2^(positions-1) + ...).
    u32 DecodePosition();

private:
    void ReadPtLengths(u32 symbols, u32 countBits, i32 special);
    void ReadCharLengths();
    u32 WalkTree(u32 j, u32 mask, u32 symbols);

    LzhBitReader* m_bits;
    u32 m_positions;
    u32 m_positionBits;
    i32 m_error;
    u32 m_blockLeft = 0;
    u8 m_charLengths[kCharSymbols];
    u8 m_ptLengths[kMaxPositions + 1];
    u16 m_charTable[4096];
    u16 m_ptTable[256];
    u16 m_left[2 * kCharSymbols];
    u16 m_right[2 * kCharSymbols];
};
