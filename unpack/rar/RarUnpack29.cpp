// The RAR 2.9 LZ decoder: static Huffman tables sent in the stream, four
// repeat distances, a low-distance table and a last-match code.
#include <cstring>

#include "unpack/rar/RarLzTables.h"
#include "unpack/rar/RarUnpack.h"

namespace {

constexpr u32 kMainCount = 299, kDistCount = 60, kLowDistCount = 17, kRepCount = 28;
constexpr u32 kTableSize = kMainCount + kDistCount + kLowDistCount + kRepCount;  // 404
constexpr u32 kBitLengthCount = 20;
constexpr u32 kLowDistRepeat = 16;

// Distance slots: the number of slots with 0, 1, 2, ... extra bits.
struct DistanceTable {
    // The slot counts add up to 4 + 30 + 14 + 12 = 60, which fills both arrays exactly. No slot
    // has 17 extra bits. The last twelve slots have 18 bits and start at 1048576, so distances
    // reach 4194304.
    u32 base[kDistCount];
    u8 bits[kDistCount];
    DistanceTable() {
        static const u8 kSlotsPerBits[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
        u32 dist = 0, slot = 0;
        for (u32 b = 0; b < 19; b++)
            for (u32 j = 0; j < kSlotsPerBits[b]; j++, slot++, dist += 1u << b) {
                base[slot] = dist;
                bits[slot] = u8(b);
            }
    }
};
const DistanceTable kDist;

}  // namespace

bool CRAR_Unpack::ReadTables29() {
    if (i32(m_inPos) > m_readTop - 25 && !FillInput()) return false;
    // Tables start on a byte boundary: with m_inBit at 3, five bits are skipped, and at 0 none.
    AddBits((8 - m_inBit) & 7);
    u32 bitField = GetBits();
    if (bitField & 0x8000) {
        m_ppmBlock = true;
        // The header bits are still unread here, as GetBits only peeks; the LZ path below consumes
        // its two bits itself.
        bool ready = m_ppm.StartBlock(this, &m_ppmEscape);
        // The flag lets Unpack29 tell a failed allocation, which returns -8, from bad table data,
        // which returns 0.
        if (m_ppm.NoMemory()) m_noMemory = true;
        return ready;
    }
    m_ppmBlock = false;
    m_prevLowDist = m_lowDistRepCount = 0;
    if (!(bitField & 0x4000)) memset(m_oldTable, 0, sizeof(m_oldTable));
    AddBits(2);

    u8 bitLength[kBitLengthCount];
    for (u32 i = 0; i < kBitLengthCount; i++) {
        u32 length = GetBits() >> 12;
        AddBits(4);
        // Length 15 is an escape. A following 0 means a real 15, while any other value n writes n
        // + 2 zeros, so 15 then 3 gives five zeros.
        if (length == 15) {
            u32 zeros = GetBits() >> 12;
            AddBits(4);
            if (zeros == 0) {
                bitLength[i] = 15;
            } else {
                zeros += 2;
                while (zeros-- > 0 && i < kBitLengthCount) bitLength[i++] = 0;
                // The run has already moved i past its last entry, and the for loop will add one
                // more.
                i--;
            }
        } else {
            bitLength[i] = u8(length);
        }
    }
    BuildDecodeTable(bitLength, &m_bd, kBitLengthCount);

    u8 table[kTableSize];
    for (u32 i = 0; i < kTableSize;) {
        if (i32(m_inPos) > m_readTop - 5 && !FillInput()) return false;
        u32 number = DecodeSymbol(&m_bd);
        if (number < 16) {
            table[i] = u8((number + m_oldTable[i]) & 15);
            i++;
        } else if (number < 18) {
            u32 n;
            // Symbol 16 repeats the previous length 3 to 10 times and 17 repeats it 11 to 138
            // times. The count is consumed before the test for i == 0, so the bit position stays
            // right when there is nothing to repeat.
            if (number == 16) n = (GetBits() >> 13) + 3, AddBits(3);
            else n = (GetBits() >> 9) + 11, AddBits(7);
            if (i == 0) continue;  // nothing to repeat yet
            while (n-- > 0 && i < kTableSize) {
                table[i] = table[i - 1];
                i++;
            }
        } else {
            u32 n;
            if (number == 18) n = (GetBits() >> 13) + 3, AddBits(3);
            else n = (GetBits() >> 9) + 11, AddBits(7);
            while (n-- > 0 && i < kTableSize) table[i++] = 0;
        }
    }
    // Once the input has been overrun the lengths are meaningless, so the old tables and
    // m_oldTable stay as they were.
    if (i32(m_inPos) > m_readTop) return false;
    m_tablesRead = true;
    BuildDecodeTable(table, &m_ld, kMainCount);
    BuildDecodeTable(table + kMainCount, &m_dd, kDistCount);
    BuildDecodeTable(table + kMainCount + kDistCount, &m_ldd, kLowDistCount);
    BuildDecodeTable(table + kMainCount + kDistCount + kLowDistCount, &m_rd, kRepCount);
    memcpy(m_oldTable, table, sizeof(m_oldTable));
    return true;
}

// A first bit of 1 means new tables within the same item. Otherwise the item ends, and the second
// bit says whether the next one brings its own tables. The result is true only if decoding can go
// on.
bool CRAR_Unpack::ReadEndOfBlock() {
    u32 bitField = GetBits();
    bool newTable, newFile = false;
    if (bitField & 0x8000) {
        newTable = true;
        AddBits(1);
    } else {
        newFile = true;
        newTable = (bitField & 0x4000) != 0;
        AddBits(2);
    }
    // This outlives the item: a solid successor reads tables at its start only if they were
    // announced here.
    m_tablesRead = !newTable;
    if (newFile) return false;
    return !newTable || ReadTables29();
}

i32 CRAR_Unpack::Unpack29(bool solid) {
    ResetState(solid);
    if (!FillInput()) return -8;
    // A solid item goes on with the tables of the one before it, unless that item ended by
    // announcing new ones.
    if ((!solid || !m_tablesRead) && !ReadTables29()) return m_noMemory ? -8 : 0;
    i32 rc = 0;
    for (;;) {
        m_unpPtr &= kRarWindowMask;
        if (i32(m_inPos) > m_readBorder && !FillInput()) break;
        if (((m_wrPtr - m_unpPtr) & kRarWindowMask) < 260 && m_wrPtr != m_unpPtr) {
            FlushWindow();
            // Output beyond the limit is not needed, so decoding stops without reaching the
            // end-of-block symbol.
            if (m_written > m_outLimit) return 0;
        }
        if (m_ppmBlock) {
            // One PPM step is taken per pass, so the input and window checks above also run
            // between steps.
            if (!DecodePPM()) break;
            continue;
        }
        u32 number = DecodeSymbol(&m_ld);
        if (number < 256) {
            m_window[m_unpPtr++] = u8(number);
            continue;
        }
        if (number >= 271) {
            number -= 271;
            u32 length = kRarLengthBase[number] + 3u;
            if (u32 bits = kRarLengthBits[number]; bits > 0) {
                length += GetBits() >> (16 - bits);
                AddBits(bits);
            }
            u32 distNumber = DecodeSymbol(&m_dd);
            u32 distance = kDist.base[distNumber] + 1;
            if (u32 bits = kDist.bits[distNumber]; bits > 0) {
                // Slots 10 and up have at least four extra bits, and the lowest four are coded
                // apart through m_ldd. Slot 12 has base 64 and five bits: a high bit of 1 and a
                // low symbol of 7 give 64 + 1 + 16 + 7 = 88.
                if (distNumber > 9) {
                    if (bits > 4) {
                        distance += (GetBits() >> (20 - bits)) << 4;
                        AddBits(bits - 4);
                    }
                    if (m_lowDistRepCount > 0) {
                        m_lowDistRepCount--;
                        distance += m_prevLowDist;
                    } else {
                        u32 lowDist = DecodeSymbol(&m_ldd);
                        if (lowDist == 16) {
                            // Symbol 16 reuses the previous low part for 16 matches; this match is
                            // the first, so 15 remain.
                            m_lowDistRepCount = kLowDistRepeat - 1;
                            distance += m_prevLowDist;
                        } else {
                            distance += lowDist;
                            m_prevLowDist = lowDist;
                        }
                    }
                } else {
                    distance += GetBits() >> (16 - bits);
                    AddBits(bits);
                }
            }
            if (distance >= 0x2000) {
                length++;
                if (distance >= 0x40000) length++;
            }
            InsertOldDist(distance);
            m_lastLength = length, m_lastDist = distance;
            CopyMatch(length, distance);
            continue;
        }
        if (number == 256) {
            if (!ReadEndOfBlock()) break;
            continue;
        }
        if (number == 257) {
            if (!ReadFilterCode()) break;
            continue;
        }
        if (number == 258) {
            // A length of zero means no match has been made yet, so there is nothing to repeat.
            // The order of m_oldDist is left alone.
            if (m_lastLength != 0) CopyMatch(m_lastLength, m_lastDist);
            continue;
        }
        if (number < 263) {
            u32 distNum = number - 259;
            u32 distance = m_oldDist[distNum];
            // The chosen distance moves to the front and those before it shift down: picking index
            // 2 of a, b, c, d gives c, a, b, d.
            for (u32 i = distNum; i > 0; i--) m_oldDist[i] = m_oldDist[i - 1];
            m_oldDist[0] = distance;
            u32 lengthNumber = DecodeSymbol(&m_rd);
            u32 length = kRarLengthBase[lengthNumber] + 2u;
            if (u32 bits = kRarLengthBits[lengthNumber]; bits > 0) {
                length += GetBits() >> (16 - bits);
                AddBits(bits);
            }
            m_lastLength = length, m_lastDist = distance;
            CopyMatch(length, distance);
            continue;
        }
        number -= 263;
        u32 distance = kRarShortBase[number] + 1u;
        if (u32 bits = kRarShortBits[number]; bits > 0) {
            distance += GetBits() >> (16 - bits);
            AddBits(bits);
        }
        // Two-byte matches are remembered like long ones, so later repeat symbols can refer to
        // them.
        InsertOldDist(distance);
        m_lastLength = 2, m_lastDist = distance;
        CopyMatch(2, distance);
    }
    FlushWindow();
    return rc;
}

// Decodes one literal or one escape sequence. False stops Unpack29 both at the regular end of the
// item and on an error; m_fault marks damage seen in the first byte.
bool CRAR_Unpack::DecodePPM() {
    i32 ch = m_ppm.DecodeByte();
    if (ch == -1) {
        // Damaged data: the model is not to be trusted any more.
        m_ppm.Clear();
        m_ppmBlock = false;
        m_fault = true;
        return false;
    }
    if (ch == m_ppmEscape) {
        i32 next = m_ppm.DecodeByte();
        switch (next) {
            case 0: return ReadTables29();  // back to LZ, or a new PPMd block
            case 2: return false;           // end of the item
            case 3: return ReadFilterCodePPM();
            case 4: {
                u32 distance = 0, length = 0;
                for (u32 i = 0; i < 4; i++) {
                    i32 b = m_ppm.DecodeByte();
                    if (b == -1) return false;
                    // Three bytes form the distance, highest first, and the fourth is the length.
                    // Bytes 0, 1, 0, 5 copy 37 bytes from 258 back.
                    if (i == 3) length = u32(b);
                    else distance = (distance << 8) + u32(b);
                }
                CopyMatch(length + 32, distance + 2);
                return true;
            }
            case 5: {
                i32 length = m_ppm.DecodeByte();
                if (length == -1) return false;
                // Distance 1 repeats the byte just written, at least four times. Neither PPM copy
                // updates m_lastLength, m_lastDist or m_oldDist.
                CopyMatch(u32(length) + 4, 1);
                return true;
            }
            case -1: return false;
            default: break;  // 1: the escape byte itself
        }
    }
    m_window[m_unpPtr++] = u8(ch);
    return true;
}
