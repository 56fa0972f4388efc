// The RAR 1.5 decoder: an adaptive coder that chooses per flag bits between
// literals (ranked by frequency), short matches and long matches, with
// fixed prefix-code tables selected by running averages.
#include <cstring>

#include "unpack/rar/RarUnpack.h"

namespace {

// Each prefix code has three parts: the shortest width, ascending limits for the left-aligned bit
// field, and the first value of each width, indexed by the width itself. The closing 0xffff ends
// the search in DecodeNum15, whose masked field is at most 0xFFF0.
constexpr u32 kStartL1 = 2;
const u32 kDecL1[] = {0x8000, 0xa000, 0xc000, 0xd000, 0xe000, 0xea00, 0xee00, 0xf000, 0xf200, 0xf200, 0xffff};
const u32 kPosL1[] = {0, 0, 0, 2, 3, 5, 7, 11, 16, 20, 24, 32, 32};

constexpr u32 kStartL2 = 3;
const u32 kDecL2[] = {0xa000, 0xc000, 0xd000, 0xe000, 0xea00, 0xee00, 0xf000, 0xf200, 0xf240, 0xffff};
const u32 kPosL2[] = {0, 0, 0, 0, 5, 7, 9, 13, 18, 22, 26, 34, 36};

constexpr u32 kStartHf0 = 4;
const u32 kDecHf0[] = {0x8000, 0xc000, 0xe000, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xffff};
const u32 kPosHf0[] = {0, 0, 0, 0, 0, 8, 16, 24, 33, 33, 33, 33, 33};

constexpr u32 kStartHf1 = 5;
const u32 kDecHf1[] = {0x2000, 0xc000, 0xe000, 0xf000, 0xf200, 0xf200, 0xf7e0, 0xffff};
const u32 kPosHf1[] = {0, 0, 0, 0, 0, 0, 4, 44, 60, 76, 80, 80, 127};

constexpr u32 kStartHf2 = 5;
const u32 kDecHf2[] = {0x1000, 0x2400, 0x8000, 0xc000, 0xfa00, 0xffff, 0xffff, 0xffff};
const u32 kPosHf2[] = {0, 0, 0, 0, 0, 0, 2, 7, 53, 117, 233, 0, 0};

constexpr u32 kStartHf3 = 6;
const u32 kDecHf3[] = {0x800, 0x2400, 0xee00, 0xfe80, 0xffff, 0xffff, 0xffff};
const u32 kPosHf3[] = {0, 0, 0, 0, 0, 0, 0, 2, 16, 218, 251, 0, 0};

constexpr u32 kStartHf4 = 8;
const u32 kDecHf4[] = {0xff00, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};
const u32 kPosHf4[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0};

// Prefix widths and left-aligned patterns of the ShortLZ codes. Codes 0 to 8 are match lengths, 9
// to 14 special cases; entry 15 is not compared, as the search stops before it.
const u32 kShortLen1[16] = {1, 3, 4, 4, 5, 6, 7, 8, 8, 4, 4, 5, 6, 6, 4, 0};
const u32 kShortXor1[16] = {0, 0xa0, 0xd0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0, 0};
const u32 kShortLen2[16] = {2, 3, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6, 4, 0};
const u32 kShortXor2[16] = {0, 0x40, 0x60, 0xa0, 0xd0, 0xe0, 0xf0, 0xf8, 0xfc, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0, 0};

}  // namespace

// A solid item keeps the running averages and thus the choice of tables, while the flag bits and
// the literal-run mode start afresh for each item.
void CRAR_Unpack::InitData15(bool solid) {
    if (!solid) {
        m_avrPlcB = m_avrLn1 = m_avrLn2 = m_avrLn3 = m_numHuf = m_buf60 = 0;
        m_avrPlc = 0x3500;
        m_maxDist3 = 0x2001;
        m_nhfb = m_nlzb = 0x80;
    }
    m_flagsCnt = 0;
    m_flagBuf = 0;
    m_stMode = 0;
    m_lCount = 0;
}

// In m_chSet, m_chSetB and m_chSetC the high byte is the value and the low byte its use count;
// m_chSetA holds bare values. The m_nToPl arrays give, for a count, the place where the next entry
// leaving that count is put.
void CRAR_Unpack::InitHuff15() {
    for (u32 i = 0; i < 256; i++) {
        m_chSet[i] = m_chSetB[i] = u16(i << 8);
        m_chSetA[i] = u16(i);
        m_chSetC[i] = u16(((~i + 1) & 0xFF) << 8);
    }
    memset(m_nToPl, 0, sizeof(m_nToPl));
    memset(m_nToPlB, 0, sizeof(m_nToPlB));
    memset(m_nToPlC, 0, sizeof(m_nToPlC));
    CorrHuff(m_chSetB, m_nToPlB);
    m_huffReady = true;
}

// Renumbers the use counts without touching order or values: eight groups of 32 entries get the
// counts 7 down to 0, and numToPlace[c] becomes the first place of group c (7 at 0, 6 at 32, 0 at
// 224). Raising an entry from 6 to 7 then swaps it with place 32 and moves that group's start to
// 33, so the list stays sorted by count.
void CRAR_Unpack::CorrHuff(u16* charSet, u8* numToPlace) {
    for (i32 i = 7; i >= 0; i--)
        for (u32 j = 0; j < 32; j++, charSet++) *charSet = u16((*charSet & ~0xFF) | u32(i));
    memset(numToPlace, 0, 256);
    for (i32 i = 6; i >= 0; i--) numToPlace[i] = u8((7 - i) * 32);
}

void CRAR_Unpack::CopyString15(u32 distance, u32 length) {
    // The full length is charged at once, so the budget may drop below 0; that ends the loop in
    // Unpack15, and WriteSpan cuts the surplus.
    m_destSize -= length;
    while (length-- > 0) {
        m_window[m_unpPtr] = m_window[(m_unpPtr - distance) & kRarWindowMask];
        m_unpPtr = (m_unpPtr + 1) & kRarWindowMask;
    }
}

// Each limit that num reaches makes the code one bit longer. With the L1 tables, 0xB000 passes
// 0x8000 and 0xa000, so the width is 4 and the result (0x1000 >> 12) + 3 = 4.
u32 CRAR_Unpack::DecodeNum15(u32 num, u32 startPos, const u32* decTab, const u32* posTab) {
    u32 i = 0;
    for (num &= 0xFFF0; decTab[i] <= num; i++) startPos++;
    AddBits(startPos);
    return ((num - (i != 0 ? decTab[i - 1] : 0)) >> (16 - startPos)) + posTab[startPos];
}

void CRAR_Unpack::ShortLZ() {
    m_numHuf = 0;
    u32 bitField = GetBits();
    // After two repeat codes in a row, a single bit says whether the last match is repeated again;
    // m_lCount stays 2 as long as it does.
    if (m_lCount == 2) {
        AddBits(1);
        if (bitField >= 0x8000) {
            CopyString15(m_lastDist, m_lastLength);
            return;
        }
        // Drops the flag bit just read; the search below needs only the upper 8 of the 16 bits.
        bitField <<= 1;
        m_lCount = 0;
    }
    bitField = (bitField >> 8) & 0xFF;
    u32 length;
    if (m_avrLn1 < 37) {
        for (length = 0; length < 15; length++) {
            // m_buf60 widens code 1 from 3 to 4 bits (101 to 1010), which frees 1011 for code 14.
            // While it is 0, code 1 matches first and code 14 cannot occur. Code 3 plays this part
            // in the second table.
            u32 bits = length == 1 ? m_buf60 + 3 : kShortLen1[length];
            if (((bitField ^ kShortXor1[length]) & (~(0xFFu >> bits) & 0xFF)) == 0) break;
        }
        AddBits(length == 1 ? m_buf60 + 3 : kShortLen1[length]);
    } else {
        for (length = 0; length < 15; length++) {
            u32 bits = length == 3 ? m_buf60 + 3 : kShortLen2[length];
            if (((bitField ^ kShortXor2[length]) & (~(0xFFu >> bits) & 0xFF)) == 0) break;
        }
        AddBits(length == 3 ? m_buf60 + 3 : kShortLen2[length]);
    }

    if (length >= 9) {
        if (length == 9) {
            m_lCount++;
            CopyString15(m_lastDist, m_lastLength);
            return;
        }
        if (length == 14) {
            m_lCount = 0;
            length = DecodeNum15(GetBits(), kStartL2, kDecL2, kPosL2) + 5;
            // Fifteen raw bits with the top bit forced on give distances from 0x8000 to 0xFFFF.
            u32 distance = (GetBits() >> 1) | 0x8000;
            AddBits(15);
            m_lastLength = length;
            m_lastDist = distance;
            CopyString15(distance, length);
            return;
        }
        m_lCount = 0;
        u32 saveLength = length;
        // m_oldDistPtr is the slot to be overwritten next, so code 10 takes the newest distance
        // and code 13 the oldest of the four.
        u32 distance = m_oldDist[(m_oldDistPtr - (length - 9)) & 3];
        length = DecodeNum15(GetBits(), kStartL1, kDecL1, kPosL1) + 2;
        // The largest length under code 10 copies nothing; it switches m_buf60 and so the prefix
        // widths above.
        if (length == 0x101 && saveLength == 10) {
            m_buf60 ^= 1;
            return;
        }
        // Farther matches have a longer minimum: a decoded 0 gives 2 bytes up to distance 256, 3
        // beyond it and 4 from m_maxDist3 on.
        if (distance > 256) length++;
        if (distance >= m_maxDist3) length++;
        m_oldDist[m_oldDistPtr++] = distance;
        m_oldDistPtr &= 3;
        m_lastLength = length;
        m_lastDist = distance;
        CopyString15(distance, length);
        return;
    }

    m_lCount = 0;
    m_avrLn1 += length;
    // Sheds a sixteenth after each addition, so the value follows recent lengths: 36 with length 5
    // becomes 41 - 2 = 39, and the next call uses the second table.
    m_avrLn1 -= m_avrLn1 >> 4;
    i32 distancePlace = i32(DecodeNum15(GetBits(), kStartHf2, kDecHf2, kPosHf2) & 0xFF);
    u32 distance = m_chSetA[distancePlace];
    // A used distance moves up one place by swapping with its neighbour; place 0 has none and
    // stays.
    if (--distancePlace != -1) {
        u32 lastDistance = m_chSetA[distancePlace];
        m_chSetA[distancePlace + 1] = u16(lastDistance);
        m_chSetA[distancePlace] = u16(distance);
    }
    length += 2;
    // The list holds 0 to 255, hence the increment to a distance of 1 to 256.
    m_oldDist[m_oldDistPtr++] = ++distance;
    m_oldDistPtr &= 3;
    m_lastLength = length;
    m_lastDist = distance;
    CopyString15(distance, length);
}

void CRAR_Unpack::LongLZ() {
    m_numHuf = 0;
    // m_nlzb and m_nhfb weigh long matches against literals. Each use adds 16, and passing 0xFF
    // resets the own weight to 0x90 and halves the other; HuffDecode does the reverse. Unpack15
    // gives the shorter flag code to the heavier kind.
    m_nlzb += 16;
    if (m_nlzb > 0xFF) {
        m_nlzb = 0x90;
        m_nhfb >>= 1;
    }
    u32 oldAvr2 = m_avrLn2;
    u32 length;
    u32 bitField = GetBits();
    if (m_avrLn2 >= 122) {
        length = DecodeNum15(bitField, kStartL2, kDecL2, kPosL2);
    } else if (m_avrLn2 >= 64) {
        length = DecodeNum15(bitField, kStartL1, kDecL1, kPosL1);
    } else if (bitField < 0x100) {
        length = bitField;
        AddBits(16);
    } else {
        // The length is the number of leading zero bits, so 0001 means 3 and takes 4 bits. The
        // field is at least 0x100 here, which ends the loop by 7.
        for (length = 0; ((bitField << length) & 0x8000) == 0; length++) {
        }
        AddBits(length + 1);
    }
    m_avrLn2 += length;
    m_avrLn2 -= m_avrLn2 >> 5;

    bitField = GetBits();
    u32 distancePlace;
    if (m_avrPlcB > 0x28FF) distancePlace = DecodeNum15(bitField, kStartHf2, kDecHf2, kPosHf2);
    else if (m_avrPlcB > 0x6FF) distancePlace = DecodeNum15(bitField, kStartHf1, kDecHf1, kPosHf1);
    else distancePlace = DecodeNum15(bitField, kStartHf0, kDecHf0, kPosHf0);
    m_avrPlcB += distancePlace;
    m_avrPlcB -= m_avrPlcB >> 8;

    u32 distance, newDistancePlace;
    for (;;) {
        distance = m_chSetB[distancePlace & 0xFF];
        newDistancePlace = m_nToPlB[distance++ & 0xFF]++;
        // The count byte has wrapped from 255 to 0 and carried into the value, so the entry is
        // discarded, the counts are renumbered and it is read again.
        if (!(distance & 0xFF)) CorrHuff(m_chSetB, m_nToPlB);
        else break;
    }
    m_chSetB[distancePlace & 0xFF] = m_chSetB[newDistancePlace];
    m_chSetB[newDistancePlace] = u16(distance);

    // The entry's high byte and 7 raw bits form a 15-bit distance: 0x12 followed by the bits of
    // 0x34 gives 0x1234 >> 1 = 0x91A. The eighth bit peeked at is shifted out and stays unread.
    distance = ((distance & 0xFF00) | (GetBits() >> 8)) >> 1;
    AddBits(7);

    u32 oldAvr3 = m_avrLn3;
    if (length != 1 && length != 4) {
        if (length == 0 && distance <= m_maxDist3) {
            m_avrLn3++;
            m_avrLn3 -= m_avrLn3 >> 8;
        } else if (m_avrLn3 > 0) {
            m_avrLn3--;
        }
    }
    length += 3;
    // This compares with the old m_maxDist3; the new limit, chosen below from the averages before
    // this match, counts from the next one on.
    if (distance >= m_maxDist3) length++;
    if (distance <= 256) length += 8;
    if (oldAvr3 > 0xB0 || (m_avrPlc >= 0x2A00 && oldAvr2 < 0x40)) m_maxDist3 = 0x7F00;
    else m_maxDist3 = 0x2001;
    m_oldDist[m_oldDistPtr++] = distance;
    m_oldDistPtr &= 3;
    m_lastLength = length;
    m_lastDist = distance;
    CopyString15(distance, length);
}

void CRAR_Unpack::HuffDecode() {
    u32 bitField = GetBits();
    i32 bytePlace;
    if (m_avrPlc > 0x75FF) bytePlace = i32(DecodeNum15(bitField, kStartHf4, kDecHf4, kPosHf4));
    else if (m_avrPlc > 0x5DFF) bytePlace = i32(DecodeNum15(bitField, kStartHf3, kDecHf3, kPosHf3));
    else if (m_avrPlc > 0x35FF) bytePlace = i32(DecodeNum15(bitField, kStartHf2, kDecHf2, kPosHf2));
    else if (m_avrPlc > 0x0DFF) bytePlace = i32(DecodeNum15(bitField, kStartHf1, kDecHf1, kPosHf1));
    else bytePlace = i32(DecodeNum15(bitField, kStartHf0, kDecHf0, kPosHf0));
    bytePlace &= 0xFF;
    if (m_stMode) {
        // Place 256 was cut to 0 by the mask. A true 0 has a bit field of at most 0xFFF, so a
        // larger one restores the 256.
        if (bytePlace == 0 && bitField > 0xFFF) bytePlace = 0x100;
        // In this mode places are coded one higher, and 0 is an escape: a 1 bit leaves the mode, a
        // 0 bit starts a match of 3 or 4 bytes that is not recorded in m_lastDist or m_oldDist.
        if (--bytePlace == -1) {
            bitField = GetBits();
            AddBits(1);
            if (bitField & 0x8000) {
                m_numHuf = m_stMode = 0;
                return;
            }
            u32 length = (bitField & 0x4000) ? 4 : 3;
            AddBits(1);
            u32 distance = DecodeNum15(GetBits(), kStartHf2, kDecHf2, kPosHf2);
            distance = (distance << 5) | (GetBits() >> 11);
            AddBits(5);
            CopyString15(distance, length);
            return;
        }
    } else if (m_numHuf++ >= 16 && m_flagsCnt == 0) {
        // Reached after at least 16 earlier literals without a match, once the flag bits are used
        // up. From the next symbol on, literals are read without flags.
        m_stMode = 1;
    }
    m_avrPlc += u32(bytePlace);
    m_avrPlc -= m_avrPlc >> 8;
    m_nhfb += 16;
    if (m_nhfb > 0xFF) {
        m_nhfb = 0x90;
        m_nlzb >>= 1;
    }
    // The position may step to the window size here; Unpack15 masks it before the next symbol.
    m_window[m_unpPtr++] = u8(m_chSet[bytePlace] >> 8);
    --m_destSize;

    u32 curByte, newBytePlace;
    for (;;) {
        curByte = m_chSet[bytePlace];
        newBytePlace = m_nToPl[curByte++ & 0xFF]++;
        // Renumbers well before the count byte could carry into the value, then looks the entry up
        // again, as its count has changed.
        if ((curByte & 0xFF) > 0xA1) CorrHuff(m_chSet, m_nToPl);
        else break;
    }
    m_chSet[bytePlace] = m_chSet[newBytePlace];
    m_chSet[newBytePlace] = u16(curByte);
}

void CRAR_Unpack::GetFlagsBuf() {
    u32 flags, newFlagsPlace;
    u32 flagsPlace = DecodeNum15(GetBits(), kStartHf2, kDecHf2, kPosHf2);
    for (;;) {
        flags = m_chSetC[flagsPlace & 0xFF];
        // Taken before the count is raised, so a carry cannot alter the flags; a second pass reads
        // the same value, because CorrHuff keeps the high bytes.
        m_flagBuf = flags >> 8;
        newFlagsPlace = m_nToPlC[flags++ & 0xFF]++;
        if ((flags & 0xFF) != 0) break;
        CorrHuff(m_chSetC, m_nToPlC);
    }
    m_chSetC[flagsPlace & 0xFF] = m_chSetC[newFlagsPlace];
    m_chSetC[newFlagsPlace] = u16(flags);
}

i32 CRAR_Unpack::Unpack15(bool solid) {
    ResetState(solid);
    InitData15(solid);
    m_destSize = i64(m_outLimit > u64(INT64_MAX) ? INT64_MAX : m_outLimit);
    FillInput();
    if (!solid || !m_huffReady) {
        InitHuff15();
        m_unpPtr = 0;
    } else {
        m_unpPtr = m_wrPtr;
    }
    // The budget is kept one below the bytes still due, so the loop runs while it is not negative:
    // size 5 starts at 4 and ends at -1 after five literals, and size 0 decodes nothing.
    --m_destSize;
    if (m_destSize >= 0) {
        GetFlagsBuf();
        m_flagsCnt = 8;
    }
    while (m_destSize >= 0) {
        m_unpPtr &= kRarWindowMask;
        if (i32(m_inPos) > m_readTop - 30 && !FillInput()) break;
        // The longest match decoded here is 255 + 3 + 8 = 266 bytes, so a gap of 270 keeps one
        // step from overrunning bytes not yet flushed. Equal pointers mean that nothing is
        // waiting.
        if (((m_wrPtr - m_unpPtr) & kRarWindowMask) < 270 && m_wrPtr != m_unpPtr) FlushWindow();
        if (m_stMode) {
            HuffDecode();
            continue;
        }
        if (--m_flagsCnt < 0) {
            GetFlagsBuf();
            // Seven remain, not eight, because the bit tested next is already counted.
            m_flagsCnt = 7;
        }
        if (m_flagBuf & 0x80) {
            m_flagBuf <<= 1;
            // Flag 1 selects the heavier kind, 01 the other and 00 a short match. Equal weights,
            // as at the start, make 1 a literal.
            if (m_nlzb > m_nhfb) LongLZ();
            else HuffDecode();
        } else {
            m_flagBuf <<= 1;
            // The second flag bit may already belong to the next flag byte.
            if (--m_flagsCnt < 0) {
                GetFlagsBuf();
                m_flagsCnt = 7;
            }
            if (m_flagBuf & 0x80) {
                m_flagBuf <<= 1;
                if (m_nlzb > m_nhfb) HuffDecode();
                else LongLZ();
            } else {
                m_flagBuf <<= 1;
                ShortLZ();
            }
        }
    }
    // Also reached when a refill fails, so what was decoded up to then is still handed on.
    FlushWindow();
    return 0;
}
