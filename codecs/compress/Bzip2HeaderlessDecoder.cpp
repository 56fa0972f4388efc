#include "codecs/compress/Bzip2HeaderlessDecoder.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr u32 kInSize = 16384;
constexpr u32 kOutSize = 65536;
constexpr u32 kMaxGroups = 6;
constexpr u32 kMaxAlpha = 258;
constexpr u32 kMaxCodeLen = 20;
constexpr u32 kGroupSize = 50;
// The encoder never writes more selectors than a full block needs; like the
// standard decoder, surplus selectors are read and ignored.
constexpr u32 kMaxSelectors = 18002;
// Symbols the block buffer holds before it first grows (64 KiB).
constexpr u32 kFirstBlockCapacity = 16384;
constexpr u8 kBlockMarker = 0x31;
constexpr u8 kEndMarker = 0x17;

// One canonical Huffman table: how many codes each length has and the
// symbols in code order (by length, then by symbol).
struct HuffTable {
    u16 count[kMaxCodeLen + 1];
    u16 symbols[kMaxAlpha];
};

void BuildTable(HuffTable* table, const u8* lengths, u32 alphaSize) {
    memset(table->count, 0, sizeof(table->count));
    for (u32 i = 0; i < alphaSize; i++) table->count[lengths[i]]++;
    u32 offsets[kMaxCodeLen + 2];
    offsets[1] = 0;
    for (u32 len = 1; len <= kMaxCodeLen; len++) offsets[len + 1] = offsets[len] + table->count[len];
    for (u32 i = 0; i < alphaSize; i++) table->symbols[offsets[lengths[i]]++] = static_cast<u16>(i);
}

}  // namespace

CBzip2HeaderlessDecoder::CBzip2HeaderlessDecoder() {}

CBzip2HeaderlessDecoder::~CBzip2HeaderlessDecoder() {
    free(m_in);
    free(m_out);
    free(m_tt);
}

bool CBzip2HeaderlessDecoder::GrowBlock(u32 count) {
    if (count <= m_ttCapacity) return true;
    // Doubling from 64 KiB up to the largest block: a small stream never
    // touches the 3.6 MiB a full block needs.
    u32 capacity = m_ttCapacity != 0 ? m_ttCapacity : kFirstBlockCapacity;
    while (capacity < count) capacity = capacity <= kMaxBlock / 2 ? capacity * 2 : kMaxBlock;
    u32* grown = static_cast<u32*>(realloc(m_tt, static_cast<size_t>(capacity) * sizeof(u32)));
    if (grown == nullptr) return false;
    m_tt = grown;
    m_ttCapacity = capacity;
    return true;
}

bool CBzip2HeaderlessDecoder::Refill() {
    m_inPos = 0;
    m_inLen = m_source->Read(m_in, kInSize);
    return m_inLen != 0;
}

i32 CBzip2HeaderlessDecoder::Bits(u32 count) {
    while (m_bitCount < count) {
        if (m_inPos == m_inLen && !Refill()) return -1;
        m_bitBuf = (m_bitBuf << 8) | m_in[m_inPos++];
        m_bitCount += 8;
    }
    m_bitCount -= count;
    return static_cast<i32>((m_bitBuf >> m_bitCount) & ((1u << count) - 1));
}

i32 CBzip2HeaderlessDecoder::FlushOutput() {
    if (m_outLen == 0) return 0;
    u32 n = m_outLen;
    m_outLen = 0;
    return m_target->Write(m_out, n) == n ? 0 : kWriteError;
}

i32 CBzip2HeaderlessDecoder::Emit(u8 byte) {
    if (m_produced >= m_limit) return kOutputLimit;
    m_produced++;
    m_out[m_outLen++] = byte;
    return m_outLen == kOutSize ? FlushOutput() : 0;
}

i32 CBzip2HeaderlessDecoder::Decode(CSeqRead* source, CSeqWrite* target, u64 outputLimit) {
    m_source = source;
    m_target = target;
    m_limit = outputLimit;
    m_produced = 0;
    m_inPos = m_inLen = 0;
    m_bitBuf = 0;
    m_bitCount = 0;
    m_outLen = 0;
    if (!m_in) m_in = static_cast<u8*>(malloc(kInSize));
    if (!m_out) m_out = static_cast<u8*>(malloc(kOutSize));
    if (!m_in || !m_out) return kMemoryError;

    for (;;) {
        i32 marker = Bits(8);
        if (marker < 0) return kUnexpectedEnd;
        if (marker == kEndMarker) break;
        if (marker != kBlockMarker) return kDataError;
        i32 rc = DecodeBlock();
        if (rc != 0) {
            // What was decoded before the failure still reaches the target.
            if (rc != kWriteError && FlushOutput() != 0) return kWriteError;
            return rc;
        }
    }
    i32 rc = FlushOutput();
    if (rc != 0) return rc;
    // The bits left in the current byte are padding; any byte after it is
    // data following the stream.
    if (m_inPos < m_inLen || Refill()) return kSequenceError;
    return kStreamEnd;
}

i32 CBzip2HeaderlessDecoder::DecodeBlock() {
    i32 origPtr = Bits(24);
    if (origPtr < 0) return kUnexpectedEnd;
    i32 used16 = Bits(16);
    if (used16 < 0) return kUnexpectedEnd;

    u8 seqToUnseq[256];
    u32 nInUse = 0;
    for (u32 i = 0; i < 16; i++) {
        if (!(used16 & (0x8000 >> i))) continue;
        i32 used = Bits(16);
        if (used < 0) return kUnexpectedEnd;
        for (u32 j = 0; j < 16; j++)
            if (used & (0x8000 >> j)) seqToUnseq[nInUse++] = static_cast<u8>(i * 16 + j);
    }
    if (nInUse == 0) return kDataError;
    const u32 alphaSize = nInUse + 2;

    i32 nGroups = Bits(3);
    if (nGroups < 0) return kUnexpectedEnd;
    i32 nSelectors = Bits(15);
    if (nSelectors < 0) return kUnexpectedEnd;
    if (nGroups < 2 || nGroups > static_cast<i32>(kMaxGroups) || nSelectors < 1) return kDataError;

    // Selectors: unary-coded, move-to-front over the group numbers.
    static_assert(kMaxSelectors <= 32767, "selector count fits 15 bits");
    u8* selectors = static_cast<u8*>(malloc(kMaxSelectors));
    if (!selectors) return kMemoryError;
    u8 groupMtf[kMaxGroups];
    for (i32 g = 0; g < nGroups; g++) groupMtf[g] = static_cast<u8>(g);
    u32 kept = 0;
    for (i32 i = 0; i < nSelectors; i++) {
        i32 j = 0;
        for (;;) {
            i32 bit = Bits(1);
            if (bit < 0) { free(selectors); return kUnexpectedEnd; }
            if (bit == 0) break;
            if (++j >= nGroups) { free(selectors); return kDataError; }
        }
        u8 group = groupMtf[j];
        memmove(groupMtf + 1, groupMtf, static_cast<size_t>(j));
        groupMtf[0] = group;
        if (kept < kMaxSelectors) selectors[kept++] = group;
    }

    // Code lengths: a 5-bit start, then per symbol a delta walk.
    HuffTable tables[kMaxGroups];
    for (i32 g = 0; g < nGroups; g++) {
        u8 lengths[kMaxAlpha];
        i32 curr = Bits(5);
        if (curr < 0) { free(selectors); return kUnexpectedEnd; }
        for (u32 s = 0; s < alphaSize; s++) {
            for (;;) {
                if (curr < 1 || curr > static_cast<i32>(kMaxCodeLen)) { free(selectors); return kDataError; }
                i32 more = Bits(1);
                if (more < 0) { free(selectors); return kUnexpectedEnd; }
                if (!more) break;
                i32 down = Bits(1);
                if (down < 0) { free(selectors); return kUnexpectedEnd; }
                curr += down ? -1 : 1;
            }
            lengths[s] = static_cast<u8>(curr);
        }
        BuildTable(&tables[g], lengths, alphaSize);
    }

    // Symbols: move-to-front indexes with RUNA/RUNB run lengths of index 0.
    u8 mtf[256];
    for (u32 i = 0; i < 256; i++) mtf[i] = static_cast<u8>(i);
    u32 byteCount[256] = {};
    u32 nblock = 0;
    u32 groupLeft = 0;
    u32 groupNo = 0;
    const HuffTable* table = nullptr;
    u32 run = 0;      // pending run length
    u32 runWeight = 0;  // weight of the next RUNA/RUNB digit; 0 when no run is open
    const u32 endOfBlock = nInUse + 1;
    i32 rc = 0;
    for (;;) {
        if (groupLeft == 0) {
            if (groupNo >= kept) { rc = kDataError; break; }
            table = &tables[selectors[groupNo++]];
            groupLeft = kGroupSize;
        }
        groupLeft--;
        // Canonical decode: codes of each length follow those of the shorter lengths.
        i32 sym = -1;
        u32 code = 0, first = 0, index = 0;
        for (u32 len = 1; len <= kMaxCodeLen; len++) {
            i32 bit = Bits(1);
            if (bit < 0) { rc = kUnexpectedEnd; break; }
            code |= static_cast<u32>(bit);
            u32 count = table->count[len];
            if (code - first < count) {
                sym = table->symbols[index + code - first];
                break;
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        if (rc != 0) break;
        if (sym < 0) { rc = kDataError; break; }

        if (sym <= 1) {  // RUNA (1 x weight) or RUNB (2 x weight)
            if (runWeight == 0) { run = 0; runWeight = 1; }
            if (runWeight > kMaxBlock) { rc = kDataError; break; }
            run += runWeight << sym;
            runWeight <<= 1;
            continue;
        }
        if (runWeight != 0) {
            if (run > kMaxBlock - nblock) { rc = kDataError; break; }
            if (!GrowBlock(nblock + run)) { rc = kMemoryError; break; }
            u8 byte = seqToUnseq[mtf[0]];
            byteCount[byte] += run;
            for (u32 k = 0; k < run; k++) m_tt[nblock++] = byte;
            runWeight = 0;
        }
        if (static_cast<u32>(sym) == endOfBlock) break;
        u32 pos = static_cast<u32>(sym) - 1;
        u8 v = mtf[pos];
        memmove(mtf + 1, mtf, pos);
        mtf[0] = v;
        if (nblock >= kMaxBlock) { rc = kDataError; break; }
        if (!GrowBlock(nblock + 1)) { rc = kMemoryError; break; }
        u8 byte = seqToUnseq[v];
        byteCount[byte]++;
        m_tt[nblock++] = byte;
    }
    free(selectors);
    if (rc != 0) return rc;
    if (static_cast<u32>(origPtr) >= nblock) return kDataError;

    // BWT inverse: link each position to the next one of the original text.
    u32 start[256];
    u32 sum = 0;
    for (u32 i = 0; i < 256; i++) {
        start[i] = sum;
        sum += byteCount[i];
    }
    for (u32 i = 0; i < nblock; i++) m_tt[start[m_tt[i] & 0xff]++] |= i << 8;

    // Walk the links, undoing the first run-length stage: four equal bytes
    // are followed by a count of further copies.
    u32 pos = m_tt[origPtr] >> 8;
    i32 last = -1;
    u32 same = 0;
    for (u32 k = 0; k < nblock; k++) {
        u32 entry = m_tt[pos];
        u8 ch = static_cast<u8>(entry & 0xff);
        pos = entry >> 8;
        if (same == 4) {
            for (u32 r = 0; r < ch; r++)
                if ((rc = Emit(static_cast<u8>(last))) != 0) return rc;
            same = 0;
            last = -1;
            continue;
        }
        if (ch == last) {
            same++;
        } else {
            last = ch;
            same = 1;
        }
        if ((rc = Emit(ch)) != 0) return rc;
    }
    return 0;
}

i32 Bzip2HeaderlessDecode(CSeqRead* source, CSeqWrite* target, u64 outputLimit) {
    CBzip2HeaderlessDecoder decoder;
    return decoder.Decode(source, target, outputLimit);
}
