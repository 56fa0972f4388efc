// The RAR 2.0 decoder: LZ with static Huffman tables, and the multimedia
// mode whose bytes go through an adaptive linear predictor per channel.
#include <cstdlib>
#include <cstring>

#include "unpack/rar/RarLzTables.h"
#include "unpack/rar/RarUnpack.h"

namespace {

// Main symbols 0 to 255 are literals, 256 repeats the last match, 257 to 260 reuse an older
// distance, 261 to 268 are two-byte matches, 269 announces new tables and 270 to 297 carry a
// length. An audio alphabet has 256 deltas plus symbol 256 for new tables.
constexpr u32 kMainCount = 298, kDistCount = 48, kRepCount = 28, kAudioCount = 257;
constexpr u32 kBitLengthCount = 19;

// Distance slots: two per bit count 1..15 after four direct ones, then
// fourteen with 16 extra bits.
struct DistanceTable {
    u32 base[kDistCount];
    u8 bits[kDistCount];
    DistanceTable() {
        u32 dist = 0;
        for (u32 slot = 0; slot < kDistCount; slot++) {
            // Slots 4 and 5 get one extra bit and bases 4 and 6, slots 6 and 7 two bits and bases
            // 8 and 12. Slot 34 starts at 131072, and after the decoder adds 1 the longest
            // distance is 1048576.
            u32 b = slot < 4 ? 0 : slot < 34 ? (slot - 2) / 2 : 16;
            base[slot] = dist;
            bits[slot] = u8(b);
            dist += 1u << b;
        }
    }
};
const DistanceTable kDist;

}  // namespace

void CRAR_Unpack::Reset20() {
    m_audioBlock = false;
    m_channels = 1;
    m_curChannel = 0;
    m_channelDelta = 0;
    memset(m_audio, 0, sizeof(m_audio));
    // Code lengths are sent as differences from this table, so it must be zero before the first
    // header of a fresh stream, even if that header asks to keep it.
    memset(m_oldTable20, 0, sizeof(m_oldTable20));
}

// The last four distances form a ring indexed by the low two bits of m_oldDistPtr. Repeated
// matches are entered too, so symbols 257 to 260 count back over every recent match. m_destSize
// may fall below zero, which ends the loop in Unpack20.
void CRAR_Unpack::CopyString20(u32 length, u32 distance) {
    m_lastDist = m_oldDist[m_oldDistPtr++ & 3] = distance;
    m_lastLength = length;
    m_destSize -= length;
    CopyMatch(length, distance);
}

bool CRAR_Unpack::ReadTables20() {
    if (i32(m_inPos) > m_readTop - 25 && !FillInput()) return false;
    u32 bitField = GetBits();
    m_audioBlock = (bitField & 0x8000) != 0;
    // A clear second bit drops the old lengths, and the differences below then count from zero.
    if (!(bitField & 0x4000)) memset(m_oldTable20, 0, sizeof(m_oldTable20));
    AddBits(2);
    u32 tableSize;
    if (m_audioBlock) {
        // bitField was peeked before AddBits, so the channel count is still at bits 13 and 12;
        // binary 01 there means two channels.
        m_channels = ((bitField >> 12) & 3) + 1;
        if (m_curChannel >= m_channels) m_curChannel = 0;
        AddBits(2);
        tableSize = kAudioCount * m_channels;
    } else {
        tableSize = kMainCount + kDistCount + kRepCount;
    }
    u8 bitLength[kBitLengthCount];
    for (u32 i = 0; i < kBitLengthCount; i++) {
        bitLength[i] = u8(GetBits() >> 12);
        AddBits(4);
    }
    BuildDecodeTable(bitLength, &m_bd, kBitLengthCount);
    u8 table[kAudioCount * 4];
    for (u32 i = 0; i < tableSize;) {
        if (i32(m_inPos) > m_readTop - 5 && !FillInput()) return false;
        u32 number = DecodeSymbol(&m_bd);
        if (number < 16) {
            // The sum wraps modulo 16: an old length of 5 with symbol 14 gives 19 & 15 = 3.
            table[i] = u8((number + m_oldTable20[i]) & 15);
            i++;
        } else if (number == 16) {
            u32 n = (GetBits() >> 14) + 3;
            AddBits(2);
            if (i == 0) continue;  // nothing to repeat yet
            while (n-- > 0 && i < tableSize) {
                table[i] = table[i - 1];
                i++;
            }
        } else {
            u32 n;
            // Symbol 17 writes 3 to 10 zeros and symbol 18 writes 11 to 138; the loop cuts a run
            // that would pass the end of the table.
            if (number == 17) n = (GetBits() >> 13) + 3, AddBits(3);
            else n = (GetBits() >> 9) + 11, AddBits(7);
            while (n-- > 0 && i < tableSize) table[i++] = 0;
        }
    }
    // Lengths decoded from beyond the input are rejected before they can replace the working
    // tables.
    if (i32(m_inPos) > m_readTop) return false;
    if (m_audioBlock) {
        for (u32 c = 0; c < m_channels; c++) BuildDecodeTable(table + c * kAudioCount, &m_md[c], kAudioCount);
    } else {
        BuildDecodeTable(table, &m_ld, kMainCount);
        BuildDecodeTable(table + kMainCount, &m_dd, kDistCount);
        BuildDecodeTable(table + kMainCount + kDistCount, &m_rd, kRepCount);
    }
    memcpy(m_oldTable20, table, tableSize);
    m_tablesRead = true;
    return true;
}

// The output may be complete while a new-tables symbol is still waiting. Reading it here leaves
// the tables ready for a following solid item, for which Unpack20 skips its own ReadTables20.
void CRAR_Unpack::ReadLastTables20() {
    if (m_readTop < i32(m_inPos) + 5) return;
    if (m_audioBlock) {
        if (DecodeSymbol(&m_md[m_curChannel]) == 256) ReadTables20();
    } else if (DecodeSymbol(&m_ld) == 269) {
        ReadTables20();
    }
}

u8 CRAR_Unpack::DecodeAudio(i32 delta) {
    AudioVariables* v = &m_audio[m_curChannel];
    v->byteCount++;
    // The history shifts from oldest to newest, so each value is used before it is overwritten. d1
    // is the last change, d2 the change of that change, and d3 and d4 are earlier values of d2.
    v->d4 = v->d3;
    v->d3 = v->d2;
    v->d2 = v->lastDelta - v->d1;
    v->d1 = v->lastDelta;
    i32 predicted = 8 * v->lastChar + v->k1 * v->d1 + v->k2 * v->d2 + v->k3 * v->d3 + v->k4 * v->d4 +
                    v->k5 * m_channelDelta;
    predicted = (predicted >> 3) & 0xFF;
    u32 ch = u32(predicted - delta);
    // The error is scaled by 8 to match the weighted sum before its shift by 3. Raising k1 by one
    // adds d1 to that sum, so each dif entry totals the error that one weight step would have
    // left.
    i32 d = i32(i8(u8(delta))) * 8;
    v->dif[0] += u32(abs(d));
    v->dif[1] += u32(abs(d - v->d1));
    v->dif[2] += u32(abs(d + v->d1));
    v->dif[3] += u32(abs(d - v->d2));
    v->dif[4] += u32(abs(d + v->d2));
    v->dif[5] += u32(abs(d - v->d3));
    v->dif[6] += u32(abs(d + v->d3));
    v->dif[7] += u32(abs(d - v->d4));
    v->dif[8] += u32(abs(d + v->d4));
    v->dif[9] += u32(abs(d - m_channelDelta));
    v->dif[10] += u32(abs(d + m_channelDelta));
    // This needs the old lastChar, so it comes before the update. m_channelDelta is shared by the
    // channels: the next one decoded sees this change through its k5 term.
    m_channelDelta = v->lastDelta = i8(u8(ch - u32(v->lastChar)));
    v->lastChar = i32(ch);
    if ((v->byteCount & 0x1F) == 0) {
        u32 minDif = v->dif[0], numMinDif = 0;
        v->dif[0] = 0;
        for (u32 i = 1; i < 11; i++) {
            if (v->dif[i] < minDif) minDif = v->dif[i], numMinDif = i;
            v->dif[i] = 0;
        }
        i32* weights[5] = {&v->k1, &v->k2, &v->k3, &v->k4, &v->k5};
        if (numMinDif != 0) {
            // Entry 0 means no change; after it, odd entries lower a weight and even ones raise
            // it. Entry 6 gives (6 - 1) / 2 = 2, so k3 goes up, and entry 5 takes k3 down.
            i32* k = weights[(numMinDif - 1) / 2];
            if (numMinDif & 1) {
                if (*k >= -16) (*k)--;
            } else if (*k < 16) {
                (*k)++;
            }
        }
    }
    return u8(ch);
}

i32 CRAR_Unpack::Unpack20(bool solid) {
    ResetState(solid);
    m_destSize = i64(m_outLimit > u64(INT64_MAX) ? INT64_MAX : m_outLimit);
    if (!FillInput()) return -8;
    if ((!solid || !m_tablesRead) && !ReadTables20()) return -8;
    // Counting from one below the limit lets the loop test for >= 0: a limit of 1 allows one
    // literal, and a limit of 0 skips the loop.
    --m_destSize;
    while (m_destSize >= 0) {
        m_unpPtr &= kRarWindowMask;
        if (i32(m_inPos) > m_readTop - 30 && !FillInput()) break;
        // Flushing early keeps a long match from overwriting window bytes that are not written out
        // yet. Equal pointers mean nothing is pending.
        if (((m_wrPtr - m_unpPtr) & kRarWindowMask) < 270 && m_wrPtr != m_unpPtr) FlushWindow();
        if (m_audioBlock) {
            u32 audioNumber = DecodeSymbol(&m_md[m_curChannel]);
            if (audioNumber == 256) {
                if (!ReadTables20()) break;
                continue;
            }
            m_window[m_unpPtr++] = DecodeAudio(i32(audioNumber));
            if (++m_curChannel == m_channels) m_curChannel = 0;
            --m_destSize;
            continue;
        }
        u32 number = DecodeSymbol(&m_ld);
        if (number < 256) {
            m_window[m_unpPtr++] = u8(number);
            --m_destSize;
            continue;
        }
        if (number > 269) {
            number -= 270;
            u32 length = kRarLengthBase[number] + 3u;
            if (u32 bits = kRarLengthBits[number]; bits > 0) {
                length += GetBits() >> (16 - bits);
                AddBits(bits);
            }
            u32 distNumber = DecodeSymbol(&m_dd);
            u32 distance = kDist.base[distNumber] + 1;
            if (u32 bits = kDist.bits[distNumber]; bits > 0) {
                distance += GetBits() >> (16 - bits);
                AddBits(bits);
            }
            // Far matches are coded one or two bytes shorter than they are, so the length is
            // restored here, after the distance is known.
            if (distance >= 0x2000) {
                length++;
                if (distance >= 0x40000) length++;
            }
            CopyString20(length, distance);
            continue;
        }
        if (number == 269) {
            if (!ReadTables20()) break;
            continue;
        }
        if (number == 256) {
            CopyString20(m_lastLength, m_lastDist);
            continue;
        }
        if (number < 261) {
            // Symbol 257 steps back one entry to the newest distance, and 260 steps back four to
            // the oldest.
            u32 distance = m_oldDist[(m_oldDistPtr - (number - 256)) & 3];
            u32 lengthNumber = DecodeSymbol(&m_rd);
            u32 length = kRarLengthBase[lengthNumber] + 2u;
            if (u32 bits = kRarLengthBits[lengthNumber]; bits > 0) {
                length += GetBits() >> (16 - bits);
                AddBits(bits);
            }
            if (distance >= 0x101) {
                length++;
                if (distance >= 0x2000) {
                    length++;
                    if (distance >= 0x40000) length++;
                }
            }
            CopyString20(length, distance);
            continue;
        }
        number -= 261;
        u32 distance = kRarShortBase[number] + 1u;
        if (u32 bits = kRarShortBits[number]; bits > 0) {
            distance += GetBits() >> (16 - bits);
            AddBits(bits);
        }
        CopyString20(2, distance);
    }
    ReadLastTables20();
    FlushWindow();
    return 0;
}
