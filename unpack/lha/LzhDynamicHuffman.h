#pragma once
// The adaptive Huffman coder of LHA's -lh1- and -lh2-: a character/length
// tree whose frequencies follow the decoded symbols, and for -lh2- a second
// adaptive tree for the upper position bits that gains one symbol per 64
// output bytes. The trees are built by the decoder itself, never read from
// the archive, so damaged data cannot break them; it only decodes to wrong
// bytes.

#include "core/winport/WinTypes.h"

class LzhBitReader;

class LzhDynamicHuffman {
public:
    // characters: 314 for -lh1- (lengths 3 to 60), 286 for -lh2- (lengths 3
    // to 256, the last symbol followed by 8 plain bits). windowBits sizes the
    // position tree of -lh2-.
    LzhDynamicHuffman(LzhBitReader* bits, u32 characters, u32 windowBits);

    // A character or length code.
    u32 DecodeChar();
    // -lh2-: the distance - 1 of a match; produced is the count of output
    // bytes so far (it decides how many position symbols the tree holds).
    u32 DecodePosition(u64 produced);

private:
    static constexpr i32 kCharMax = 314;
    static constexpr i32 kTreeC = kCharMax * 2;
    static constexpr i32 kTreeP = 128 * 2;
    static constexpr i32 kTree = kTreeC + kTreeP;
    static constexpr i32 kRootC = 0;
    static constexpr i32 kRootP = kTreeC;

    void StartChars();
    void StartPositions();
    void Reconstruct(i32 start, i32 end);
    i32 SwapIncrement(i32 p);
    void UpdateChar(i32 c);
    void UpdatePosition(i32 p);
    void NewPositionNode(i32 p);
    i32 Walk(i32 root);

    LzhBitReader* m_bits;
    i32 m_chars;
    i32 m_extended;  // the code followed by 8 plain bits (none: 512)
    u16 m_freq[kTree];
    i32 m_child[kTree], m_parent[kTree], m_block[kTree], m_edge[kTree], m_stock[kTree];
    i32 m_leaf[kTree / 2];
    i32 m_avail = 0;
    i32 m_mostP = kRootP;
    u32 m_totalP = 0;
    u64 m_nextCount = 64;
    u64 m_windowSize;
};
