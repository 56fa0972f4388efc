/*
 * Holds what the RAR decoders share: the life of the window and input buffer, resets between
 * items, refilling, Huffman tables, match copies and capped output. Decode picks a decoder by
 * method version; packed bytes come in through FillInput and decoded ones leave through WriteSpan.
 * The window is a ring in which m_unpPtr is the next position to fill and m_wrPtr the point up to
 * which bytes were handed on. ResetState has to run before an item is read, and its solid flag
 * decides whether tables, distances and window survive.
 */
#include "unpack/rar/RarUnpack.h"

#include <cstdlib>
#include <cstring>

#include "unpack/rar/RarDataIO.h"

CRAR_BitInput::CRAR_BitInput() { m_in = static_cast<u8*>(calloc(kBufferSize + kSpare, 1)); }

CRAR_BitInput::~CRAR_BitInput() { free(m_in); }

CRAR_Unpack::CRAR_Unpack(CRAR_DataIO* io, u8* window) : m_io(io), m_window(window), m_ownsWindow(window == nullptr) {
    if (m_window == nullptr) m_window = static_cast<u8*>(calloc(kRarWindowSize, 1));
    else memset(m_window, 0, kRarWindowSize);
    // Both branches above leave the whole window zeroed, so the reset below has nothing to clear.
    m_windowUsed = 0;
    if (Ready()) ResetAll();
}

CRAR_Unpack::~CRAR_Unpack() {
    InitFilters();
    free(m_filters);
    free(m_oldLengths);
    free(m_stack);
    delete m_vm;
    if (m_ownsWindow) free(m_window);
}

void CRAR_Unpack::ResetAll() {
    ResetState(false);
    InitData15(false);
    InitHuff15();
}

void CRAR_Unpack::ResetState(bool solid) {
    if (!solid) {
        m_tablesRead = false;
        memset(m_oldDist, 0, sizeof(m_oldDist));
        m_oldDistPtr = 0;
        m_lastDist = m_lastLength = 0;
        memset(m_oldTable, 0, sizeof(m_oldTable));
        // A non-solid item must not see an earlier item's bytes through a
        // damaged distance: clear what the window has held.
        if (m_windowUsed != 0) memset(m_window, 0, m_windowUsed);
        m_windowUsed = 0;
        m_unpPtr = m_wrPtr = 0;
        m_ppmBlock = false;
        m_ppmEscape = 2;
        InitFilters();
        m_prevLowDist = m_lowDistRepCount = 0;
        Reset20();
    }
    ResetBits();
    m_fault = false;
    m_noMemory = false;
    m_written = 0;
    m_readTop = m_readBorder = 0;
}

bool CRAR_Unpack::FillInput() {
    if (i32(m_inPos) > m_readTop) return false;
    // Unread bytes move to the front only once the position is past half the buffer, which keeps
    // the moves rare.
    if (m_inPos > 0x4000) {
        u32 rest = u32(m_readTop) - m_inPos;
        if (rest > 0) memmove(m_in, m_in + m_inPos, rest);
        m_inPos = 0;
        m_readTop = i32(rest);
    }
    i32 got = m_io->ReadPacked(m_in + m_readTop, (kBufferSize - u32(m_readTop)) & ~15u);
    if (got > 0) m_readTop += got;
    // Symbol reads may peek past the data: they see zeros there.
    memset(m_in + m_readTop, 0, kBufferSize + kSpare - u32(m_readTop));
    m_readBorder = m_readTop - 30;
    // End of data (0) is not a failure here: decoding goes on over the zeros until m_inPos passes
    // m_readTop, and then the next call returns false.
    return got != -1;
}

// Turns code lengths into canonical decode tables: decodeLen[i] is the left-aligned upper limit of
// the codes of i bits, decodePos[i] the index of their first symbol in decodeNum. Lengths {1, 2,
// 2} give the limits 0x8000 and 0xFFFF and the positions 0 and 1.
void CRAR_Unpack::BuildDecodeTable(const u8* lengths, CRAR_DecodeTable* table, u32 count) {
    u32 lenCount[16] = {}, tmpPos[16];
    memset(table->decodeNum, 0, sizeof(table->decodeNum));
    for (u32 i = 0; i < count; i++) lenCount[lengths[i] & 15]++;
    lenCount[0] = 0;
    table->decodeLen[0] = table->decodePos[0] = tmpPos[0] = 0;
    u64 n = 0;
    for (u32 i = 1; i < 16; i++) {
        n = 2 * (n + lenCount[i]);
        u64 m = n << (15 - i);
        // A full code reaches 0x10000; the capped 0xFFFF is still above every bit field, because
        // DecodeSymbol clears the lowest bit.
        if (m > 0xFFFF) m = 0xFFFF;
        table->decodeLen[i] = u32(m);
        table->decodePos[i] = tmpPos[i] = table->decodePos[i - 1] + lenCount[i - 1];
    }
    for (u32 i = 0; i < count; i++)
        if ((lengths[i] & 15) != 0) table->decodeNum[tmpPos[lengths[i] & 15]++] = u16(i);
    table->maxNum = count;
}

u32 CRAR_Unpack::DecodeSymbol(const CRAR_DecodeTable* table) {
    u32 bitField = GetBits() & 0xFFFE;
    u32 bits = 15;
    for (u32 l = 1; l < 15; l++)
        if (bitField < table->decodeLen[l]) {
            bits = l;
            break;
        }
    AddBits(bits);
    // With the lengths {1, 2, 2}, the bits 11 give 0xC000 and a width of 2, so n = 1 + (0x4000 >>
    // 14) = 2, the third symbol.
    u32 n = table->decodePos[bits] + ((bitField - table->decodeLen[bits - 1]) >> (16 - bits));
    if (n >= table->maxNum) n = 0;
    return table->decodeNum[n];
}

void CRAR_Unpack::CopyMatch(u32 length, u32 distance) {
    // A distance beyond m_unpPtr wraps src to a huge value, which fails the range test and takes
    // the masked loop: position 10 and distance 20 read from 0x3FFFF6.
    u32 src = m_unpPtr - distance;
    if (src < kRarWindowSize - 300 && m_unpPtr < kRarWindowSize - 300 && length <= 300) {
        u8* dst = m_window + m_unpPtr;
        const u8* from = m_window + src;
        for (u32 i = 0; i < length; i++) dst[i] = from[i];  // overlap repeats the pattern
        m_unpPtr += length;
        return;
    }
    while (length-- > 0) {
        m_window[m_unpPtr] = m_window[src++ & kRarWindowMask];
        m_unpPtr = (m_unpPtr + 1) & kRarWindowMask;
    }
}

void CRAR_Unpack::InsertOldDist(u32 distance) {
    m_oldDist[3] = m_oldDist[2];
    m_oldDist[2] = m_oldDist[1];
    m_oldDist[1] = m_oldDist[0];
    m_oldDist[0] = distance;
}

void CRAR_Unpack::WriteSpan(const u8* data, u32 count) {
    u64 room = m_written < m_outLimit ? m_outLimit - m_written : 0;
    u32 n = room < count ? u32(room) : count;
    if (n != 0) m_io->WriteUnpacked(data, n);
    m_written += count;
}

void CRAR_Unpack::FeedWindow(const u8* data, u32 count) {
    for (u32 i = 0; i < count; i++) {
        m_window[m_unpPtr] = data[i];
        m_unpPtr = (m_unpPtr + 1) & kRarWindowMask;
    }
    // m_wrPtr still holds the position before this copy, so a smaller m_unpPtr means the window
    // wrapped and all of it may hold data.
    if (m_unpPtr < m_wrPtr || count >= kRarWindowSize) m_windowUsed = kRarWindowSize;
    else if (m_unpPtr > m_windowUsed) m_windowUsed = m_unpPtr;
    m_wrPtr = m_unpPtr;
}

i32 CRAR_Unpack::Decode(u32 methodVersion, bool solid) {
    m_fault = false;
    m_noMemory = false;
    switch (methodVersion) {
        case 15: return Unpack15(solid);
        case 20:
        case 26: return Unpack20(solid);
        case 29:
        case 36: return Unpack29(solid);
        default: return -3;
    }
}
