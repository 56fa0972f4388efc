// Huffman side of the deflate encoder: symbol tally, tree construction with
// length limits, tree description and block output (RFC 1951).
#include <cstring>

#include "codecs/zip/CZipEncoder.h"

namespace {

// Turns the symbols of one block into Huffman-coded bits and picks the block form by estimated
// size. Tally gathers symbols and frequencies until it reports that the block should end.
// WriteBlock then builds the literal, distance and bit-length trees in that order, compares costs
// and writes through SendBits or CopyBlock. Tree building shares m_heap, m_depth and m_blCount, so
// one tree must be finished before the next begins. InitTrees must run before the first Tally of
// an entry, and InitBlock clears the counts after each block.
constexpr u32 kMaxBits = 15;
constexpr u32 kMaxBlBits = 7;
constexpr u32 kEndBlock = 256;
constexpr u32 kLiterals = 256;
constexpr u32 kRep3_6 = 16;
constexpr u32 kRepz3_10 = 17;
constexpr u32 kRepz11_138 = 18;
constexpr u32 kStoredBlock = 0;
constexpr u32 kStaticTrees = 1;
constexpr u32 kDynTrees = 2;

constexpr u8 kExtraLBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr u8 kExtraDBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr u8 kExtraBlBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr u8 kBlOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// SendBits puts the low bit out first, but deflate packs Huffman codes from their top bit, so
// codes are stored reversed. Code 110 with len 3 gives 011. The loop shifts once too often, which
// the return undoes; len must be at least 1.
u32 BitReverse(u32 code, u32 len) {
    u32 res = 0;
    do {
        res |= code & 1;
        code >>= 1;
        res <<= 1;
    } while (--len > 0);
    return res >> 1;
}

}  // namespace

void CZipEncoder::InitTrees() {
    m_lDesc = {m_dynLTree, m_staticLTree, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits, 0};
    m_dDesc = {m_dynDTree, m_staticDTree, kExtraDBits, 0, kDCodes, kMaxBits, 0};
    m_blDesc = {m_blTree, nullptr, kExtraBlBits, 0, kBlCodes, kMaxBlBits, 0};

    u32 length = 0, code;
    for (code = 0; code < 28; code++) {
        m_baseLength[code] = length;
        // Indexed by length - 3: code 8 has one extra bit and covers indexes 8 and 9, the lengths
        // 11 and 12.
        for (u32 n = 0; n < (1u << kExtraLBits[code]); n++) m_lengthCode[length++] = u8(code);
    }
    // Length 258 has its own code (285), overriding the last of code 27.
    m_lengthCode[length - 1] = u8(code);
    m_baseLength[28] = 0;
    u32 dist = 0;
    for (code = 0; code < 16; code++) {
        m_baseDist[code] = dist;
        for (u32 n = 0; n < (1u << kExtraDBits[code]); n++) m_distCode[dist++] = u8(code);
    }
    // 256 distances are placed so far. Codes from 16 on span multiples of 128, so the upper half
    // of the table is indexed by dist >> 7: a zero-based distance of 300 looks up entry 258 and
    // gets code 16.
    dist >>= 7;
    for (; code < kDCodes; code++) {
        m_baseDist[code] = dist << 7;
        for (u32 n = 0; n < (1u << (kExtraDBits[code] - 7)); n++) m_distCode[256 + dist++] = u8(code);
    }

    memset(m_staticLTree, 0, sizeof(m_staticLTree));
    memset(m_blCount, 0, sizeof(m_blCount));
    for (u32 n = 0; n < kLCodes + 2; n++) {
        u16 len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
        m_staticLTree[n].len = len;
        m_blCount[len]++;
    }
    GenCodes(m_staticLTree, kLCodes + 1);
    for (u32 n = 0; n < kDCodes; n++) {
        m_staticDTree[n].len = 5;
        m_staticDTree[n].code = u16(BitReverse(n, 5));
        m_staticDTree[n].freq = 0;
        m_staticDTree[n].dad = 0;
    }
    // WriteBlock reads zero as a sign that no block has been written yet.
    m_compressedLen = 0;
    InitBlock();
}

void CZipEncoder::InitBlock() {
    for (u32 n = 0; n < kLCodes; n++) m_dynLTree[n].freq = 0;
    for (u32 n = 0; n < kDCodes; n++) m_dynDTree[n].freq = 0;
    for (u32 n = 0; n < kBlCodes; n++) m_blTree[n].freq = 0;
    // CompressBlock closes with this symbol, so it is counted once up front. It also keeps maxCode
    // at 256 or more, which SendAllTrees needs when it subtracts 257.
    m_dynLTree[kEndBlock].freq = 1;
    m_optLen = m_staticLen = 0;
    m_lastLit = m_lastDist = m_lastFlags = 0;
    m_flags = 0;
    m_flagBit = 1;
}

// Records a literal (dist 0, lc the byte) or a match (dist, lc = length - 3).
// Returns true when the block should end here.
bool CZipEncoder::Tally(u32 dist, u32 lc) {
    m_lBuf[m_lastLit++] = u8(lc);
    if (dist == 0) {
        m_dynLTree[lc].freq++;
    } else {
        dist--;
        m_dynLTree[m_lengthCode[lc] + kLiterals + 1].freq++;
        m_dynDTree[DCode(dist)].freq++;
        m_dBuf[m_lastDist++] = u16(dist);
        m_flags |= m_flagBit;
    }
    m_flagBit = u8(m_flagBit << 1);
    if ((m_lastLit & 7) == 0) {
        m_flagBuf[m_lastFlags++] = m_flags;
        m_flags = 0;
        m_flagBit = 1;
    }
    // Every 4096 symbols: end the block early when few matches are found but
    // the block already compresses well, so the next one gets fresh trees.
    if ((m_lastLit & 0xFFF) == 0) {
        // Rough estimate: 8 bits per symbol plus the distance bits. With 4096 symbols, 1000 of
        // them matches with distance code 16, that is 32768 + 12000 bits or 5596 bytes, so the
        // block ends early only if it covers at least 11194 bytes.
        u64 outLength = u64(m_lastLit) * 8;
        u64 inLength = u64(i64(m_strStart) - m_blockStart);
        for (u32 d = 0; d < kDCodes; d++) outLength += u64(m_dynDTree[d].freq) * (5 + kExtraDBits[d]);
        outLength >>= 3;
        if (m_lastDist < m_lastLit / 2 && outLength < inLength / 2) return true;
    }
    // Stopping at 32767 symbols leaves 4095 full flag bytes and a free slot for the partial one
    // WriteBlock adds. It also keeps summed frequencies within 16 bits.
    return m_lastLit == kLitBufSize - 1 || m_lastDist == kLitBufSize;
}

// Sifts entry k down a 1-based heap with the least frequent node on top. Equal frequencies put the
// shallower subtree first, which helps to keep the tree flat.
void CZipEncoder::PqDownHeap(Node* tree, i32 k) {
    auto smaller = [&](i32 n, i32 m) {
        return tree[n].freq < tree[m].freq ||
               (tree[n].freq == tree[m].freq && m_depth[n] <= m_depth[m]);
    };
    i32 v = m_heap[k];
    i32 j = k << 1;
    while (j <= m_heapLen) {
        if (j < m_heapLen && smaller(m_heap[j + 1], m_heap[j])) j++;
        if (smaller(v, m_heap[j])) break;
        m_heap[k] = m_heap[j];
        k = j;
        j <<= 1;
    }
    m_heap[k] = v;
}

// Hands out bit lengths from the tree shape, limited to desc->maxLength, and
// adds up the block cost for the dynamic and the static tree.
void CZipEncoder::GenBitLen(TreeDesc* desc) {
    Node* tree = desc->dyn;
    const i32 maxCode = desc->maxCode;
    const u32 maxLength = desc->maxLength;
    i32 overflow = 0;
    for (u32 bits = 0; bits <= kMaxBits; bits++) m_blCount[bits] = 0;
    tree[m_heap[m_heapMax]].len = 0;  // root
    i32 h;
    // BuildTree laid the nodes out from the root at m_heapMax towards the least frequent at the
    // end, so a parent's length is set before its children read it.
    for (h = m_heapMax + 1; h < i32(kHeapSize); h++) {
        i32 n = m_heap[h];
        u32 bits = tree[tree[n].dad].len + 1u;
        if (bits > maxLength) {
            bits = maxLength;
            overflow++;
        }
        tree[n].len = u16(bits);
        if (n > maxCode) continue;  // not a leaf
        m_blCount[bits]++;
        u32 xbits = (u32(n) >= desc->extraBase) ? desc->extraBits[n - desc->extraBase] : 0;
        u64 f = tree[n].freq;
        m_optLen += f * (bits + xbits);
        if (desc->stat) m_staticLen += f * (desc->stat[n].len + xbits);
    }
    if (overflow == 0) return;
    // Repair the per-length counts: each overflowing pair moves one leaf of
    // the deepest non-full level down and joins it as its sibling.
    do {
        // With maxLength 7 and the deepest leaf above it at level 5, one leaf leaves level 5, two
        // appear at level 6 and one goes from level 7. The number of leaves stays the same while
        // the code space used shrinks by 1/128.
        u32 bits = maxLength - 1;
        while (m_blCount[bits] == 0) bits--;
        m_blCount[bits]--;
        m_blCount[bits + 1] += 2;
        m_blCount[maxLength]--;
        overflow -= 2;
    } while (overflow > 0);
    // Hand the lengths out again, longest to the least frequent symbols.
    h = kHeapSize;
    for (u32 bits = maxLength; bits != 0; bits--) {
        u32 n = m_blCount[bits];
        while (n != 0) {
            i32 m = m_heap[--h];
            if (m > maxCode) continue;
            if (tree[m].len != bits) {
                m_optLen += (i64(bits) - tree[m].len) * i64(tree[m].freq);
                tree[m].len = u16(bits);
            }
            n--;
        }
    }
}

// Numbers codes of equal length in symbol order, so a decoder can rebuild them from the lengths
// alone. m_blCount must still match this tree's lengths. Lengths 1, 2, 3, 3 give first codes 0, 2
// and 6, thus 0, 10, 110 and 111 before reversal.
void CZipEncoder::GenCodes(Node* tree, i32 maxCode) {
    u16 nextCode[kMaxBits + 1];
    u32 code = 0;
    for (u32 bits = 1; bits <= kMaxBits; bits++) {
        code = (code + m_blCount[bits - 1]) << 1;
        nextCode[bits] = u16(code);
    }
    for (i32 n = 0; n <= maxCode; n++) {
        u32 len = tree[n].len;
        if (len == 0) continue;
        tree[n].code = u16(BitReverse(nextCode[len]++, len));
    }
}

void CZipEncoder::BuildTree(TreeDesc* desc) {
    Node* tree = desc->dyn;
    const i32 elems = i32(desc->elems);
    i32 maxCode = -1;
    m_heapLen = 0;
    // One array serves twice: the heap occupies the bottom from index 1, and finished nodes fill
    // it from the top down.
    m_heapMax = kHeapSize;
    for (i32 n = 0; n < elems; n++) {
        tree[n].dad = 0;
        if (tree[n].freq != 0) {
            m_heap[++m_heapLen] = maxCode = n;
            m_depth[n] = 0;
        } else {
            // Clears the length left by an earlier block; zero marks an unused symbol for GenCodes
            // and ScanTree.
            tree[n].len = 0;
        }
    }
    // At least two codes of nonzero frequency, so that a code exists even
    // for a single symbol (a decoder needs a complete or 1-code tree).
    while (m_heapLen < 2) {
        i32 node = m_heap[++m_heapLen] = (maxCode < 2 ? ++maxCode : 0);
        tree[node].freq = 1;
        m_depth[node] = 0;
        // A forced symbol is not sent, so its cost is taken off in advance. With just two symbols
        // each gets 1 bit, which GenBitLen adds back.
        m_optLen--;
        if (desc->stat) m_staticLen -= desc->stat[node].len;
    }
    desc->maxCode = maxCode;
    for (i32 n = m_heapLen / 2; n >= 1; n--) PqDownHeap(tree, n);
    i32 node = elems;
    do {
        // Joins the two least frequent nodes. The new parent takes the second one's place at the
        // top, so the heap shrinks by one each round.
        i32 n = m_heap[1];
        m_heap[1] = m_heap[m_heapLen--];
        PqDownHeap(tree, 1);
        i32 m = m_heap[1];
        m_heap[--m_heapMax] = n;
        m_heap[--m_heapMax] = m;
        tree[node].freq = u16(tree[n].freq + tree[m].freq);
        m_depth[node] = u8((m_depth[n] >= m_depth[m] ? m_depth[n] : m_depth[m]) + 1);
        tree[n].dad = tree[m].dad = u16(node);
        m_heap[1] = node++;
        PqDownHeap(tree, 1);
    } while (m_heapLen >= 2);
    m_heap[--m_heapMax] = m_heap[1];
    GenBitLen(desc);
    GenCodes(tree, maxCode);
}

// Counts how the run-length coded description of a tree's lengths uses the
// bit-length codes.
void CZipEncoder::ScanTree(Node* tree, i32 maxCode) {
    // Must split runs exactly as SendTree does, or symbols would be sent that got no code. Nine
    // lengths of 8 at the start of a tree become an 8, a repeat of 6, then 8 and 8, since the last
    // two fall short of minCount.
    i32 prevLen = -1;
    u32 nextLen = tree[0].len;
    u32 count = 0, maxCount = 7, minCount = 4;
    if (nextLen == 0) maxCount = 138, minCount = 3;
    // Ends the last run, and stays in place for SendTree, which reads the same entry.
    tree[maxCode + 1].len = 0xFFFF;  // guard
    for (i32 n = 0; n <= maxCode; n++) {
        u32 curLen = nextLen;
        nextLen = tree[n + 1].len;
        if (++count < maxCount && curLen == nextLen) continue;
        if (count < minCount) {
            m_blTree[curLen].freq = u16(m_blTree[curLen].freq + count);
        } else if (curLen != 0) {
            if (i32(curLen) != prevLen) m_blTree[curLen].freq++;
            m_blTree[kRep3_6].freq++;
        } else if (count <= 10) {
            m_blTree[kRepz3_10].freq++;
        } else {
            m_blTree[kRepz11_138].freq++;
        }
        count = 0;
        prevLen = i32(curLen);
        if (nextLen == 0) maxCount = 138, minCount = 3;
        else if (curLen == nextLen) maxCount = 6, minCount = 3;
        else maxCount = 7, minCount = 4;
    }
}

void CZipEncoder::SendTree(const Node* tree, i32 maxCode) {
    i32 prevLen = -1;
    u32 nextLen = tree[0].len;
    u32 count = 0, maxCount = 7, minCount = 4;
    if (nextLen == 0) maxCount = 138, minCount = 3;
    auto sendCode = [&](u32 c) { SendBits(m_blTree[c].code, m_blTree[c].len); };
    for (i32 n = 0; n <= maxCode; n++) {
        u32 curLen = nextLen;
        nextLen = tree[n + 1].len;
        if (++count < maxCount && curLen == nextLen) continue;
        if (count < minCount) {
            do sendCode(curLen);
            while (--count != 0);
        } else if (curLen != 0) {
            if (i32(curLen) != prevLen) {
                sendCode(curLen);
                // The first length of the run went out literally, so a count of 7 becomes a repeat
                // of 6, sent as 3 in two bits.
                count--;
            }
            sendCode(kRep3_6);
            SendBits(count - 3, 2);
        } else if (count <= 10) {
            sendCode(kRepz3_10);
            SendBits(count - 3, 3);
        } else {
            sendCode(kRepz11_138);
            SendBits(count - 11, 7);
        }
        count = 0;
        prevLen = i32(curLen);
        if (nextLen == 0) maxCount = 138, minCount = 3;
        else if (curLen == nextLen) maxCount = 6, minCount = 3;
        else maxCount = 7, minCount = 4;
    }
}

i32 CZipEncoder::BuildBlTree() {
    ScanTree(m_dynLTree, m_lDesc.maxCode);
    ScanTree(m_dynDTree, m_dDesc.maxCode);
    BuildTree(&m_blDesc);
    // At least 4 bit-length codes are sent, in the RFC order, up to the last
    // one in use.
    i32 maxBlIndex;
    for (maxBlIndex = kBlCodes - 1; maxBlIndex >= 3; maxBlIndex--)
        if (m_blTree[kBlOrder[maxBlIndex]].len != 0) break;
    // Adds the fixed part of the tree description to the dynamic cost: 3 bits per length sent and
    // 14 bits of counts. With maxBlIndex 17 that is 54 + 14 = 68 bits.
    m_optLen += 3 * (u64(maxBlIndex) + 1) + 5 + 5 + 4;
    return maxBlIndex;
}

void CZipEncoder::SendAllTrees(i32 lcodes, i32 dcodes, i32 blcodes) {
    SendBits(u32(lcodes - 257), 5);
    SendBits(u32(dcodes - 1), 5);
    SendBits(u32(blcodes - 4), 4);
    // These lengths go first, because a decoder needs them to read the two run-length coded lists
    // that follow.
    for (i32 rank = 0; rank < blcodes; rank++) SendBits(m_blTree[kBlOrder[rank]].len, 3);
    SendTree(m_dynLTree, lcodes - 1);
    SendTree(m_dynDTree, dcodes - 1);
}

void CZipEncoder::CompressBlock(const Node* ltree, const Node* dtree) {
    u32 lx = 0, dx = 0, fx = 0;
    u8 flag = 0;
    while (lx < m_lastLit) {
        if ((lx & 7) == 0) flag = m_flagBuf[fx++];
        u32 lc = m_lBuf[lx++];
        if ((flag & 1) == 0) {
            SendBits(ltree[lc].code, ltree[lc].len);
        } else {
            u32 code = m_lengthCode[lc];
            SendBits(ltree[code + kLiterals + 1].code, ltree[code + kLiterals + 1].len);
            // Length 12 arrives as lc 9: code 8 is sent as symbol 265, then 9 - 8 = 1 in one extra
            // bit.
            if (kExtraLBits[code] != 0) SendBits(lc - m_baseLength[code], kExtraLBits[code]);
            u32 dist = m_dBuf[dx++];
            code = DCode(dist);
            SendBits(dtree[code].code, dtree[code].len);
            if (kExtraDBits[code] != 0) SendBits(dist - m_baseDist[code], kExtraDBits[code]);
        }
        flag >>= 1;
    }
    SendBits(ltree[kEndBlock].code, ltree[kEndBlock].len);
}

// Ends the current block: picks the cheapest of raw entry, stored block,
// fixed codes and dynamic codes. buf is the block's bytes in the window, or
// null when they have slid out of it.
void CZipEncoder::WriteBlock(const u8* buf, u64 storedLen, bool eof) {
    m_flagBuf[m_lastFlags] = m_flags;
    BuildTree(&m_lDesc);
    BuildTree(&m_dDesc);
    // Needs both trees finished, since it scans their lengths. Only after this does m_optLen hold
    // the full dynamic cost.
    i32 maxBlIndex = BuildBlTree();
    // 3 header bits plus 7 to round up: 100 bits give 110 >> 3 = 13 bytes.
    u64 optLenB = (m_optLen + 3 + 7) >> 3;
    u64 staticLenB = (m_staticLen + 3 + 7) >> 3;
    if (staticLenB <= optLenB) optLenB = staticLenB;

    // First and last block at once means the block is the whole entry. An empty input also lands
    // here when storing is allowed, as it needs 0 bytes against 2 for a fixed block.
    if (storedLen <= optLenB && eof && m_compressedLen == 0 && buf != nullptr &&
        m_allowStoredEntry) {
        // The whole entry does not compress: raw bytes, no block header.
        CopyBlock(buf, u32(storedLen), false);
        m_compressedLen = storedLen << 3;
        *m_method = 0;
    } else if (storedLen + 4 <= optLenB && buf != nullptr) {
        SendBits((kStoredBlock << 1) + eof, 3);
        m_compressedLen = (m_compressedLen + 3 + 7) & ~u64(7);
        m_compressedLen += (storedLen + 4) << 3;
        CopyBlock(buf, u32(storedLen), true);
    } else if (staticLenB == optLenB) {
        SendBits((kStaticTrees << 1) + eof, 3);
        CompressBlock(m_staticLTree, m_staticDTree);
        m_compressedLen += 3 + m_staticLen;
    } else {
        SendBits((kDynTrees << 1) + eof, 3);
        SendAllTrees(m_lDesc.maxCode + 1, m_dDesc.maxCode + 1, maxBlIndex + 1);
        CompressBlock(m_dynLTree, m_dynDTree);
        m_compressedLen += 3 + m_optLen;
    }
    // The counts may be cleared only now, because the symbol buffers were read until the block was
    // out.
    InitBlock();
    if (eof) {
        WindUp();
        m_compressedLen += 7;
    }
}
