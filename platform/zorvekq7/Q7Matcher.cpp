#include "platform/zorvekq7/Q7Matcher.h"

#include <cstdlib>
#include <cstring>

#include "platform/zorvekq7/Q7PairSkip.h"

CQ7Matcher::~CQ7Matcher() {
    free(m_table);
    free(m_lowest);
}

bool CQ7Matcher::Build(const u8* const* patterns, const u32* lengths, u32 count) {
    // Columns: one per byte value used by some pattern, column 0 for the rest.
    bool used[256] = {};
    u64 total = 1;
    for (u32 i = 0; i < count; i++) {
        for (u32 j = 0; j < lengths[i]; j++) used[patterns[i][j]] = true;
        total += lengths[i];
    }
    m_classes = 1;
    for (u32 b = 0; b < 256; b++) m_class[b] = used[b] ? static_cast<u8>(m_classes++) : 0;
    // With all 256 values in use, byte 255 wraps to column 0, which then
    // has no other byte.
    if (m_classes > 256) m_classes = 256;
    const u64 columns = m_classes;
    if (total * columns * sizeof(u32) > kMaxTableBytes) return false;
    m_table = static_cast<u32*>(calloc(total * columns, sizeof(u32)));
    m_lowest = static_cast<u32*>(malloc(total * sizeof(u32)));
    if (!m_table || !m_lowest) return false;
    memset(m_lowest, 0xFF, total * sizeof(u32));

    // The trie; 0 in a row means "no child" (the start state is nobody's child).
    u32 states = 1;
    for (u32 i = 0; i < count; i++) {
        u32 s = 0;
        for (u32 j = 0; j < lengths[i]; j++) {
            u32* slot = &m_table[s * columns + m_class[patterns[i][j]]];
            if (*slot == 0) *slot = states++;
            s = *slot;
        }
        if (i < m_lowest[s]) m_lowest[s] = i;
    }

    // Breadth first: failure links, inherited outputs, and the missing
    // transitions taken from the failure state, whose row is complete by
    // then. A row still holds only trie children when its state is taken.
    u32* queue = static_cast<u32*>(malloc(states * sizeof(u32)));
    u32* links = static_cast<u32*>(malloc(states * sizeof(u32)));
    if (!queue || !links) {
        free(queue);
        free(links);
        return false;
    }
    u32 head = 0, tail = 0;
    links[0] = 0;
    for (u64 c = 0; c < columns; c++) {
        u32 child = m_table[c];
        if (child) {
            links[child] = 0;
            queue[tail++] = child;
        }
    }
    while (head < tail) {
        u32 r = queue[head++];
        const u32* fallback = &m_table[static_cast<u64>(links[r]) * columns];
        u32* row = &m_table[static_cast<u64>(r) * columns];
        for (u64 c = 0; c < columns; c++) {
            if (row[c]) {
                u32 child = row[c];
                links[child] = fallback[c];
                if (m_lowest[links[child]] < m_lowest[child]) m_lowest[child] = m_lowest[links[child]];
                queue[tail++] = child;
            } else {
                row[c] = fallback[c];
            }
        }
    }
    free(links);
    free(queue);

    m_startCount = 0;
    for (u32 b = 0; b < 256; b++) {
        m_starts[b] = m_table[m_class[b]] != 0 ? 1 : 0;
        m_startCount += m_starts[b];
    }
    BuildFilter(patterns, lengths, count);
    // Entries become row offsets, flagged when their target completes a pattern.
    for (u64 i = 0; i < static_cast<u64>(states) * columns; i++) {
        u32 t = m_table[i];
        m_table[i] = static_cast<u32>(t * columns) | (m_lowest[t] != kNone ? kOutput : 0);
    }
    return true;
}

void CQ7Matcher::BuildFilter(const u8* const* patterns, const u32* lengths, u32 count) {
    // The distinct beginnings: (first byte, second byte), or (first byte,
    // any) for a pattern of one byte, as bits first * 257 + (second or 256).
    constexpr u32 kAny = 256;
    constexpr u32 kKeys = 256 * 257;
    u64 keys[(kKeys + 63) / 64] = {};
    memset(m_pairs, 0, sizeof m_pairs);
    for (u32 i = 0; i < count; i++) {
        const u32 first = patterns[i][0];
        const u32 key = first * 257 + (lengths[i] > 1 ? patterns[i][1] : kAny);
        keys[key / 64] |= 1ull << (key % 64);
        if (lengths[i] > 1) {
            const u32 pair = first << 8 | patterns[i][1];
            m_pairs[pair >> 6] |= 1ull << (pair & 63);
        } else {
            for (u32 pair = first << 8; pair < (first + 1) << 8; pair += 64) m_pairs[pair >> 6] = ~0ull;
        }
    }
    u32 distinct = 0;
    for (u64 word : keys) distinct += static_cast<u32>(__builtin_popcountll(word));
    m_few = {};
    // One bucket per beginning while there are at most eight; else runs of
    // neighbours (the same first byte mostly) share one.
    m_filter = {};
    u32 j = 0;
    for (u32 key = 0; key < kKeys; key++) {
        if (!(keys[key / 64] >> (key % 64) & 1)) continue;
        const u8 bit = static_cast<u8>(1u << (distinct <= 8 ? j : static_cast<u64>(j) * 8 / distinct));
        j++;
        const u32 first = key / 257, second = key % 257;
        if (distinct <= kFewPairs && second != kAny) {
            m_few.first[m_few.count] = static_cast<u8>(first);
            m_few.second[m_few.count++] = static_cast<u8>(second);
        }
        m_filter.lo0[first & 15] |= bit;
        m_filter.hi0[first >> 4] |= bit;
        for (u32 n = 0; n < 16; n++) {
            if (second == kAny || n == (second & 15)) m_filter.lo1[n] |= bit;
            if (second == kAny || n == (second >> 4)) m_filter.hi1[n] |= bit;
        }
    }
    // A beginning of one byte (second kAny) leaves the byte compare out.
    if (m_few.count != distinct) m_few = {};
    m_skip = SkipKind::kScalar;
    // The fastest this processor and this set allow: each call that fails
    // leaves the one before.
    SetSkipKind(SkipKind::kSsse3);
    SetSkipKind(SkipKind::kAvx2);
    SetSkipKind(SkipKind::kAvx2Few);
}

bool CQ7Matcher::SetSkipKind(SkipKind kind) {
    if (((kind == SkipKind::kAvx2 || kind == SkipKind::kAvx2Few) && !Q7CpuHasAvx2()) ||
        (kind == SkipKind::kSsse3 && !Q7CpuHasSsse3()) || (kind == SkipKind::kAvx2Few && m_few.count == 0))
        return false;
    m_skip = kind;
    return true;
}

u64 CQ7Matcher::SkipToStart(const u8* data, u64 i, u64 length) const {
    if (m_startCount == 0) return length;
    if (m_skip == SkipKind::kAvx2Few)
        i = Q7PairSkipAvx2Few(m_few, data, i, length);
    else if (m_skip == SkipKind::kAvx2)
        i = Q7PairSkipAvx2(m_filter, m_pairs, data, i, length);
    else if (m_skip == SkipKind::kSsse3)
        i = Q7PairSkipSsse3(m_filter, m_pairs, data, i, length);
    for (; i + 1 < length; i++)
        if (PairBegins(data + i)) return i;
    // The last byte's follower comes with the next piece: a first byte is
    // entered on its own.
    return i < length && m_starts[data[i]] ? i : length;
}

u64 CQ7Matcher::Run(const u8* data, u64 length, u32* state, u32* found) const {
    *found = kNone;
    if (!m_table) return length;
    const u32* table = m_table;
    const u8* cls = m_class;
    u32 s = *state;
    for (u64 i = 0; i < length; i++) {
        // In the start state the bytes that begin no pattern are passed
        // over without the table: no chain of dependent loads for them.
        if (s == kStart) {
            i = SkipToStart(data, i, length);
            if (i == length) break;
        }
        s = table[s + cls[data[i]]];
        if (s & kOutput) {
            s &= ~kOutput;
            *state = s;
            *found = m_lowest[s / m_classes];
            return i + 1;
        }
    }
    *state = s;
    return length;
}
