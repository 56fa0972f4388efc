#include "unpack/lha/LzhDynamicHuffman.h"

#include <cstring>

#include "unpack/frame/ArchiveTypes.h"
#include "unpack/lha/LzhBitReader.h"

LzhDynamicHuffman::LzhDynamicHuffman(LzhBitReader* bits, u32 characters, u32 windowBits)
    : m_bits(bits), m_chars(i32(characters)), m_windowSize(1ull << windowBits) {
    memset(m_freq, 0, sizeof(m_freq));
    memset(m_child, 0, sizeof(m_child));
    memset(m_parent, 0, sizeof(m_parent));
    memset(m_block, 0, sizeof(m_block));
    memset(m_edge, 0, sizeof(m_edge));
    memset(m_stock, 0, sizeof(m_stock));
    memset(m_leaf, 0, sizeof(m_leaf));
    // The plain 8-bit extension exists only where the alphabet is too small
    // for 256 match lengths.
    m_extended = m_chars >= kCharMax ? 512 : m_chars - 1;
    StartChars();
    StartPositions();
}

void LzhDynamicHuffman::StartChars() {
    for (i32 i = 0; i < kTreeC; i++) {
        m_stock[i] = i;
        m_block[i] = 0;
    }
    i32 i, j;
    for (i = 0, j = m_chars * 2 - 2; i < m_chars; i++, j--) {
        m_freq[j] = 1;
        m_child[j] = ~i;
        m_leaf[i] = j;
        m_block[j] = 1;
    }
    m_avail = 2;
    m_edge[1] = m_chars - 1;
    i = m_chars * 2 - 2;
    while (j >= 0) {
        u32 f = m_freq[j] = u16(m_freq[i] + m_freq[i - 1]);
        m_child[j] = i;
        m_parent[i] = m_parent[i - 1] = j;
        if (f == m_freq[j + 1]) {
            m_edge[m_block[j] = m_block[j + 1]] = j;
        } else {
            m_edge[m_block[j] = m_stock[m_avail++]] = j;
        }
        i -= 2;
        j--;
    }
}

void LzhDynamicHuffman::StartPositions() {
    m_freq[kRootP] = 1;
    m_child[kRootP] = ~kCharMax;
    m_leaf[kCharMax] = kRootP;
    m_edge[m_block[kRootP] = m_stock[m_avail++]] = kRootP;
    m_mostP = kRootP;
    m_totalP = 0;
    m_nextCount = 64;
}

void LzhDynamicHuffman::Reconstruct(i32 start, i32 end) {
    i32 i, j, k, l, b = 0;
    for (i = j = start; i < end; i++) {
        if ((k = m_child[i]) < 0) {
            m_freq[j] = u16((m_freq[i] + 1) / 2);
            m_child[j] = k;
            j++;
        }
        if (m_edge[b = m_block[i]] == i) m_stock[--m_avail] = b;
    }
    j--;
    i = end - 1;
    l = end - 2;
    while (i >= start) {
        while (i >= l) {
            m_freq[i] = m_freq[j];
            m_child[i] = m_child[j];
            i--, j--;
        }
        u32 f = u32(m_freq[l]) + m_freq[l + 1];
        for (k = start; f < m_freq[k]; k++) {
        }
        while (j >= k) {
            m_freq[i] = m_freq[j];
            m_child[i] = m_child[j];
            i--, j--;
        }
        m_freq[i] = u16(f);
        m_child[i] = l + 1;
        i--;
        l -= 2;
    }
    // Blocks run from their leader, the node of the lowest index (nearest
    // the root): walked upwards, a run of equal counts keeps the block its
    // first node opened. Walked downwards the leader would be the run's last
    // node, and the next update would swap a node with one below it, leaving
    // counts out of order and the tree broken.
    u32 f = 0;
    for (i = start; i < end; i++) {
        if ((k = m_child[i]) < 0) {
            m_leaf[~k] = i;
        } else if (k > 0) {
            m_parent[k] = m_parent[k - 1] = i;
        }
        u32 g = m_freq[i];
        if (g == f) {
            m_block[i] = b;
        } else {
            m_edge[b = m_block[i] = m_stock[m_avail++]] = i;
            f = g;
        }
    }
}

i32 LzhDynamicHuffman::SwapIncrement(i32 p) {
    i32 b = m_block[p];
    i32 q = m_edge[b];
    if (q != p) {
        // Swap with the block's leader, then count the leader.
        i32 r = m_child[p], s = m_child[q];
        m_child[p] = s;
        m_child[q] = r;
        // A child of 0 (a node not yet in use) has no pair of parents to
        // move: node 0 is the root and nothing lies before it.
        if (r > 0) {
            m_parent[r] = m_parent[r - 1] = q;
        } else if (r < 0) {
            m_leaf[~r] = q;
        }
        if (s > 0) {
            m_parent[s] = m_parent[s - 1] = p;
        } else if (s < 0) {
            m_leaf[~s] = p;
        }
        p = q;
    } else if (b != m_block[p + 1]) {
        if (++m_freq[p] == m_freq[p - 1]) {
            m_stock[--m_avail] = b;  // the block empties
            m_block[p] = m_block[p - 1];
        }
        return m_parent[p];
    }
    m_edge[b]++;
    if (++m_freq[p] == m_freq[p - 1]) {
        m_block[p] = m_block[p - 1];
    } else {
        m_edge[m_block[p] = m_stock[m_avail++]] = p;
    }
    return m_parent[p];
}

void LzhDynamicHuffman::UpdateChar(i32 c) {
    if (m_freq[kRootC] == 0x8000) Reconstruct(0, m_chars * 2 - 1);
    m_freq[kRootC]++;
    i32 q = m_leaf[c];
    do {
        q = SwapIncrement(q);
    } while (q != kRootC);
}

void LzhDynamicHuffman::UpdatePosition(i32 p) {
    if (m_totalP == 0x8000) {
        Reconstruct(kRootP, m_mostP + 1);
        m_totalP = m_freq[kRootP];
        m_freq[kRootP] = 0xFFFF;
    }
    i32 q = m_leaf[p + kCharMax];
    while (q != kRootP) q = SwapIncrement(q);
    m_totalP++;
}

void LzhDynamicHuffman::NewPositionNode(i32 p) {
    i32 r = m_mostP + 1, q = r + 1;
    m_leaf[~(m_child[r] = m_child[m_mostP])] = r;
    m_child[q] = ~(p + kCharMax);
    m_child[m_mostP] = q;
    m_freq[r] = m_freq[m_mostP];
    m_freq[q] = 0;
    m_block[r] = m_block[m_mostP];
    if (m_mostP == kRootP) {
        m_freq[kRootP] = 0xFFFF;
        m_edge[m_block[kRootP]]++;
    }
    m_parent[r] = m_parent[q] = m_mostP;
    m_edge[m_block[q] = m_stock[m_avail++]] = m_leaf[p + kCharMax] = m_mostP = q;
    UpdatePosition(p);
}

i32 LzhDynamicHuffman::Walk(i32 root) {
    i32 c = m_child[root];
    u32 bits = m_bits->Peek();
    u32 taken = 0;
    while (c > 0) {
        c = m_child[c - ((bits & 0x8000) ? 1 : 0)];
        bits <<= 1;
        if (++taken == 16) {
            m_bits->Fill(16);
            bits = m_bits->Peek();
            taken = 0;
        }
    }
    m_bits->Fill(taken);
    return ~c;
}

u32 LzhDynamicHuffman::DecodeChar() {
    i32 c = Walk(kRootC);
    // Only a broken tree leads outside the alphabet: damaged data.
    if (c < 0 || c >= m_chars) throw i32(kUnpackDecodeError);
    UpdateChar(c);
    if (c == m_extended) c += i32(m_bits->Get(8));
    return u32(c);
}

u32 LzhDynamicHuffman::DecodePosition(u64 produced) {
    while (produced > m_nextCount) {
        NewPositionNode(i32(m_nextCount / 64));
        m_nextCount += 64;
        if (m_nextCount >= m_windowSize) m_nextCount = ~0ull;
    }
    i32 c = Walk(kRootP) - kCharMax;
    if (c < 0 || c >= kTreeP / 2) throw i32(kUnpackDecodeError);
    UpdatePosition(c);
    return (u32(c) << 6) + m_bits->Get(6);
}
