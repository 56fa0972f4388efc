#include "platform/zorvekq7/Q7Matcher.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        if (m_starts[b] && m_startCount++ < kVectorStarts) m_startBytes[m_startCount - 1] = static_cast<u8>(b);
    }
    // Entries become row offsets, flagged when their target completes a pattern.
    for (u64 i = 0; i < static_cast<u64>(states) * columns; i++) {
        u32 t = m_table[i];
        m_table[i] = static_cast<u32>(t * columns) | (m_lowest[t] != kNone ? kOutput : 0);
    }
    return true;
}

u64 CQ7Matcher::SkipToStart(const u8* data, u64 i, u64 length) const {
    if (m_startCount == 0) return length;
#if defined(__SSE2__)
    if (m_startCount <= kVectorStarts) {
        // Unused lanes repeat the first byte.
        __m128i probe[kVectorStarts];
        for (u32 k = 0; k < kVectorStarts; k++)
            probe[k] = _mm_set1_epi8(static_cast<char>(m_startBytes[k < m_startCount ? k : 0]));
        for (; i + 16 <= length; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, probe[0]), _mm_cmpeq_epi8(v, probe[1])),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, probe[2]), _mm_cmpeq_epi8(v, probe[3])));
            const u32 mask = static_cast<u32>(_mm_movemask_epi8(hit));
            if (mask != 0) return i + static_cast<u64>(__builtin_ctz(mask));
        }
    }
#endif
    while (i < length && !m_starts[data[i]]) i++;
    return i;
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
