/*
 * Decodes Huffman codes in two steps: the next bits index a direct table, and a code longer than
 * the index goes on through a left/right tree. DecodeChar drives the reading. At a block's start
 * it loads a code-length code, reads the character lengths with it, then loads the position code
 * into the same arrays, so this order is fixed. DecodePosition uses the tables of the block
 * DecodeChar has opened and must follow it.
 */
#include "unpack/lha/LzhStaticHuffman.h"

#include <cstring>

#include "unpack/lha/LzhBitReader.h"

namespace {

constexpr u32 kCodeLengthSymbols = 19;
constexpr u32 kCharCountBits = 9;
constexpr u32 kMaxLength = 16;

}  // namespace

bool LzhMakeTable(u32 symbols, const u8* lengths, u32 tableBits, u16* table, u16* left, u16* right) {
    u32 count[kMaxLength + 1] = {}, weight[kMaxLength + 1], start[kMaxLength + 2];
    for (u32 i = 0; i < symbols; i++) {
        if (lengths[i] > kMaxLength) return false;
        count[lengths[i]]++;
    }
    start[1] = 0;
    for (u32 i = 1; i <= kMaxLength; i++) start[i + 1] = start[i] + (count[i] << (kMaxLength - i));
    // Codes are laid out in a 16-bit space that a complete code fills exactly. Lengths 1, 2, 2
    // start at 0 and 32768 and end at 65536; lengths 2, 2 end at 32768 and are refused.
    if (start[kMaxLength + 1] != 1u << kMaxLength) return false;

    u32 jut = kMaxLength - tableBits;
    u32 i = 1;
    for (; i <= tableBits; i++) {
        start[i] >>= jut;
        weight[i] = 1u << (tableBits - i);
    }
    for (; i <= kMaxLength; i++) weight[i] = 1u << (kMaxLength - i);
    u32 tableSize = 1u << tableBits;
    // Entries behind the short codes belong to longer ones. 0 means no tree node yet, so values of
    // an earlier block have to go.
    for (u32 k = start[tableBits + 1] >> jut; k < tableSize; k++) table[k] = 0;

    // Nodes are numbered from symbols up, so a value below symbols is a finished symbol. The
    // character tree (510 and up) and the much lower nodes of the small codes can therefore share
    // m_left and m_right.
    u32 avail = symbols, mask = 1u << (15 - tableBits), treeSize = 2 * symbols;
    for (u32 ch = 0; ch < symbols; ch++) {
        u32 len = lengths[ch];
        if (len == 0) continue;
        u32 next = start[len] + weight[len];
        if (len <= tableBits) {
            if (next > tableSize) return false;
            for (u32 k = start[len]; k < next; k++) table[k] = u16(ch);
        } else {
            u32 k = start[len];
            if ((k >> jut) >= tableSize) return false;
            u16* p = &table[k >> jut];
            for (u32 depth = len - tableBits; depth != 0; depth--) {
                if (*p == 0) {
                    if (avail >= treeSize) return false;
                    left[avail] = right[avail] = 0;
                    *p = u16(avail++);
                }
                if (*p >= treeSize) return false;
                p = (k & mask) ? &right[*p] : &left[*p];
                k <<= 1;
            }
            *p = u16(ch);
        }
        start[len] = next;
    }
    return true;
}

LzhStaticHuffman::LzhStaticHuffman(LzhBitReader* bits, u32 positions, u32 positionBits, i32 tableError)
    : m_bits(bits), m_positions(positions), m_positionBits(positionBits), m_error(tableError) {
    memset(m_charLengths, 0, sizeof(m_charLengths));
    memset(m_ptLengths, 0, sizeof(m_ptLengths));
    memset(m_charTable, 0, sizeof(m_charTable));
    memset(m_ptTable, 0, sizeof(m_ptTable));
}

// mask picks the first bit behind the table index. Nothing is consumed here: the caller skips the
// symbol's whole length afterwards.
u32 LzhStaticHuffman::WalkTree(u32 j, u32 mask, u32 symbols) {
    u32 bits = m_bits->Peek();
    while (j >= symbols) {
        if (mask == 0 || j >= 2 * symbols) throw m_error;
        j = (bits & mask) ? m_right[j] : m_left[j];
        mask >>= 1;
    }
    return j;
}

void LzhStaticHuffman::ReadPtLengths(u32 symbols, u32 countBits, i32 special) {
    u32 n = m_bits->Get(countBits);
    if (n == 0) {
        u32 c = m_bits->Get(countBits);
        if (c >= symbols) throw m_error;
        memset(m_ptLengths, 0, symbols);
        // A single symbol: its length stays 0, so decoding it consumes no bits.
        for (u16& e : m_ptTable) e = u16(c);
        return;
    }
    if (n > symbols) throw m_error;
    u32 i = 0;
    while (i < n) {
        u32 c = m_bits->Peek() >> 13;
        if (c == 7) {
            // Lengths from 7 up go on in unary: 11110 is 8, made of three bits, one more 1 and the
            // closing 0, which is c - 3 = 5 bits.
            for (u32 mask = 1u << 12; (m_bits->Peek() & mask) != 0; mask >>= 1) c++;
            if (c > kMaxLength) throw m_error;
        }
        m_bits->Fill(c < 7 ? 3 : c - 3);
        m_ptLengths[i++] = u8(c);
        // After the third code length, two bits give 0 to 3 further zero lengths; -1 turns this
        // off for positions.
        if (i32(i) == special) {
            for (u32 zeros = m_bits->Get(2); zeros != 0 && i < symbols; zeros--) m_ptLengths[i++] = 0;
        }
    }
    while (i < symbols) m_ptLengths[i++] = 0;
    if (!LzhMakeTable(symbols, m_ptLengths, 8, m_ptTable, m_left, m_right)) throw m_error;
}

void LzhStaticHuffman::ReadCharLengths() {
    u32 n = m_bits->Get(kCharCountBits);
    if (n == 0) {
        u32 c = m_bits->Get(kCharCountBits);
        if (c >= kCharSymbols) throw m_error;
        memset(m_charLengths, 0, sizeof(m_charLengths));
        for (u16& e : m_charTable) e = u16(c);
        return;
    }
    if (n > kCharSymbols) throw m_error;
    u32 i = 0;
    while (i < n) {
        u32 c = WalkTree(m_ptTable[m_bits->Peek() >> 8], 1u << 7, kCodeLengthSymbols);
        m_bits->Fill(m_ptLengths[c]);
        // Symbols 0 to 2 are runs of zero lengths (1, 3 to 18, or 20 and more); the others stand
        // for the length c - 2.
        if (c <= 2) {
            u32 zeros = c == 0 ? 1 : c == 1 ? m_bits->Get(4) + 3 : m_bits->Get(kCharCountBits) + 20;
            if (zeros > kCharSymbols - i) throw m_error;
            while (zeros-- != 0) m_charLengths[i++] = 0;
        } else {
            m_charLengths[i++] = u8(c - 2);
        }
    }
    while (i < kCharSymbols) m_charLengths[i++] = 0;
    if (!LzhMakeTable(kCharSymbols, m_charLengths, 12, m_charTable, m_left, m_right)) throw m_error;
}

u32 LzhStaticHuffman::DecodeChar() {
    if (m_blockLeft == 0) {
        m_blockLeft = m_bits->Get(16);
        ReadPtLengths(kCodeLengthSymbols, 5, 3);
        ReadCharLengths();
        ReadPtLengths(m_positions, m_positionBits, -1);
    }
    // A block count of 0 stands for 65536 codes.
    m_blockLeft = (m_blockLeft - 1) & 0xFFFF;
    u32 j = WalkTree(m_charTable[m_bits->Peek() >> 4], 1u << 3, kCharSymbols);
    m_bits->Fill(m_charLengths[j]);
    return j;
}

u32 LzhStaticHuffman::DecodePosition() {
    u32 j = WalkTree(m_ptTable[m_bits->Peek() >> 8], 1u << 7, m_positions);
    m_bits->Fill(m_ptLengths[j]);
    // j sets the range: j = 5 means 16 plus 4 more bits, so 16 to 31.
    return j == 0 ? 0 : (1u << (j - 1)) + m_bits->Get(j - 1);
}
