/*
 * Decodes Quantum data on demand: Decompress produces enough bytes for the request, writes them
 * and keeps coder, models and window for the next call. Each step decodes a selector, which picks
 * either a literal model or a match whose length and offset come from further models plus raw
 * bits. Both kinds of bits come from one reader, so the order of reads is fixed. A match can run
 * past the requested count; the surplus waits between m_outPos and m_outEnd. A recorded error ends
 * decoding for good.
 */
#include "unpack/cab/CUnCabQTM.h"

#include <cstdlib>
#include <cstring>

#include "unpack/frame/ArchiveTypes.h"

namespace {

constexpr u32 kFrame = 32768;

}  // namespace

// Gives each symbol a frequency of 1, as a frequency is the difference between neighbouring
// cumulative entries. With count 7 the array runs 7, 6, 5 down to 0.
void QuantumModel::Init(u32 count, u32 first) {
    rescalesLeft = 4;
    symbols = u16(count);
    for (u32 i = 0; i <= count; i++) {
        symbol[i] = u16(first + i);
        cumulative[i] = u16(count - i);
    }
}

void QtmUpdateModel(QuantumModel* m) {
    u32 n = m->symbols;
    if (--m->rescalesLeft != 0) {
        // Runs from the end so that each entry is compared with its already halved neighbour.
        // Entries must stay strictly decreasing, or a symbol would have no range left: 5, 4, 1, 0
        // becomes 3, 2, 1, 0.
        for (u32 i = n; i-- > 0;) {
            m->cumulative[i] >>= 1;
            if (m->cumulative[i] <= m->cumulative[i + 1]) m->cumulative[i] = u16(m->cumulative[i + 1] + 1);
        }
        return;
    }
    m->rescalesLeft = 50;
    // Turns the totals into single frequencies, halved but rounded up so none drops to 0, then
    // sorts and sums them again. Totals 10, 7, 2, 0 give frequencies 3, 5, 2, halved 2, 3, 1,
    // sorted 3, 2, 1 and new totals 6, 3, 1, 0.
    for (u32 i = 0; i < n; i++) m->cumulative[i] = u16(((m->cumulative[i] - m->cumulative[i + 1]) + 1) >> 1);
    for (u32 i = 0; i + 1 < n; i++) {
        for (u32 j = i + 1; j < n; j++) {
            if (m->cumulative[i] < m->cumulative[j]) {
                u16 f = m->cumulative[i], s = m->symbol[i];
                m->cumulative[i] = m->cumulative[j], m->symbol[i] = m->symbol[j];
                m->cumulative[j] = f, m->symbol[j] = s;
            }
        }
    }
    for (u32 i = n; i-- > 0;) m->cumulative[i] = u16(m->cumulative[i] + m->cumulative[i + 1]);
}

CUnCabQTM::~CUnCabQTM() {
    free(m_window);
    free(m_input);
}

bool CUnCabQTM::Init(CUnCabIO* io, CMyStream* input, CMyStream* output, u32 windowBits, u32 bufferSize) {
    u32 size = (bufferSize + 1) & ~1u;
    if (io == nullptr || windowBits < 10 || windowBits > 21 || size == 0) return false;
    m_windowSize = 1u << windowBits;
    m_window = static_cast<u8*>(calloc(m_windowSize, 1));
    m_input = static_cast<u8*>(malloc(size));
    if (m_window == nullptr || m_input == nullptr) return false;
    m_io = io;
    m_in = input;
    m_out = output;
    m_inSize = size;
    // Each base is the previous one plus the span of its extra bits: 0, 1, 2, 3, 4, 6, 8, 12. Two
    // more slots double the reach, so 2 * windowBits slots cover the window exactly.
    for (u32 s = 0; s < 42; s++) {
        m_positionExtra[s] = u8(s < 2 ? 0 : (s - 2) / 2);
        m_positionBase[s] = s == 0 ? 0 : m_positionBase[s - 1] + (1u << m_positionExtra[s - 1]);
    }
    for (u32 s = 0; s < 27; s++) {
        m_lengthExtra[s] = u8(s < 6 || s == 26 ? 0 : (s - 2) / 4);
        m_lengthBase[s] = u16(s == 0 ? 0 : m_lengthBase[s - 1] + (1u << m_lengthExtra[s - 1]));
    }
    m_lengthBase[26] = 254;
    for (u32 i = 0; i < 4; i++) m_literal[i].Init(64, 64 * i);
    u32 slots = 2 * windowBits;
    m_position4.Init(slots < 24 ? slots : 24, 0);
    m_position5.Init(slots < 36 ? slots : 36, 0);
    m_position6.Init(slots, 0);
    m_length6.Init(27, 0);
    m_selector.Init(7, 0);
    return true;
}

// Makes n bits available (at most 32), 16-bit big-endian words at a time.
bool CUnCabQTM::NeedBits(u32 n) {
    while (m_bitCount < n) {
        if (m_inEnd - m_inPos < 2) {
            u32 kept = m_inEnd - m_inPos;
            // An odd byte left over moves to the front so that the next read completes its word.
            if (kept != 0) m_input[0] = m_input[m_inPos];
            i32 got = m_io->Read(m_in, m_input + kept, i32(m_inSize - kept));
            if (got < 0 || kept + u32(got) < 2) {
                m_error = kUnpackReadError;
                return false;
            }
            m_inPos = 0;
            m_inEnd = kept + u32(got);
        }
        u32 word = (u32(m_input[m_inPos]) << 8) | m_input[m_inPos + 1];
        m_inPos += 2;
        m_bitBuffer = (m_bitBuffer << 16) | word;
        m_bitCount += 16;
    }
    return true;
}

// The caller has to make the n bits available with NeedBits first. Bits already used stay above
// m_bitCount in the buffer, hence the mask.
u32 CUnCabQTM::GetBits(u32 n) {
    if (n == 0) return 0;
    m_bitCount -= n;
    return u32(m_bitBuffer >> m_bitCount) & ((1u << n) - 1);
}

bool CUnCabQTM::DecodeSymbol(QuantumModel* m, u32* symbol) {
    u32 total = m->cumulative[0];
    u32 range = u32(u16(m_high - m_low)) + 1;
    // Scales the code's place in the current range to the model's total. For a fresh 7-symbol
    // model over the full range, code 0x8000 gives 3, so the search stops at symbol 3 and the
    // range narrows to 28086..37448, which holds the code.
    u32 target = u16(((u32(u16(m_code - m_low)) + 1) * total - 1) / range);
    u32 i = 1;
    while (i < m->symbols && m->cumulative[i] > target) i++;
    *symbol = m->symbol[i - 1];
    u32 low = m_low;
    m_high = u16(low + (m->cumulative[i - 1] * range) / total - 1);
    m_low = u16(low + (m->cumulative[i] * range) / total);
    // Raising only the entries before i adds 8 to the decoded symbol's frequency alone.
    for (u32 j = 0; j < i; j++) m->cumulative[j] = u16(m->cumulative[j] + 8);
    if (m->cumulative[0] > 3800) QtmUpdateModel(m);
    for (;;) {
        // Shifts out top bits on which both limits agree. Limits starting 01 and 10 could close in
        // on the middle without agreeing, so their second bit is removed instead. Afterwards the
        // range exceeds 16,384, well above a model's total, so each symbol keeps a share.
        if (((m_low ^ m_high) & 0x8000) != 0) {
            if ((m_low & 0x4000) == 0 || (m_high & 0x4000) != 0) break;
            m_code ^= 0x4000;
            m_low &= 0x3FFF;
            m_high |= 0x4000;
        }
        if (!NeedBits(1)) return false;
        m_low = u16(m_low << 1);
        m_high = u16((m_high << 1) | 1);
        m_code = u16((m_code << 1) | GetBits(1));
    }
    return true;
}

// After a frame: to the byte boundary, then past the next 0xFF byte.
bool CUnCabQTM::SkipToMarker() {
    GetBits(m_bitCount & 7);
    for (;;) {
        u32 b;
        if (m_bitCount >= 8) {
            b = GetBits(8);
        } else {
            if (m_inPos == m_inEnd) {
                i32 got = m_io->Read(m_in, m_input, i32(m_inSize));
                if (got < 1) {
                    m_error = kUnpackReadError;
                    return false;
                }
                m_inPos = 0;
                m_inEnd = u32(got);
            }
            b = m_input[m_inPos++];
        }
        if (b == 0xFF) return true;
    }
}

i32 CUnCabQTM::HandOut(i64* count) {
    u32 pending = m_outEnd - m_outPos;
    u32 now = *count < i64(pending) ? u32(*count) : pending;
    if (now == 0) return 0;
    if (m_io->Write(m_out, m_window + m_outPos, i32(now)) != i32(now)) return Fail(kUnpackWriteError);
    m_outPos += now;
    *count -= now;
    return 0;
}

i32 CUnCabQTM::Decompress(i64 count, bool) {
    if (count < 0) return kCabInvalidArgument;
    if (m_error != 0) return m_error;
    if (HandOut(&count) != 0) return m_error;
    while (count > 0) {
        // The window restarts only once everything in it was handed out.
        if (m_windowPos == m_windowSize && m_frameStart == m_windowPos) m_windowPos = m_frameStart = m_outPos = m_outEnd = 0;
        if (!m_headerRead) {
            if (!NeedBits(16)) return m_error;
            m_high = 0xFFFF, m_low = 0, m_code = u16(GetBits(16));
            m_headerRead = true;
        }
        u64 frameEnd = u64(m_windowPos) + u64(count);
        if (frameEnd > m_frameStart + kFrame) frameEnd = m_frameStart + kFrame;
        if (frameEnd > m_windowSize) return Fail(kCabDataError);
        while (m_windowPos < frameEnd) {
            u32 selector;
            if (!DecodeSymbol(&m_selector, &selector)) return m_error;
            if (selector < 4) {
                u32 literal;
                if (!DecodeSymbol(&m_literal[selector], &literal)) return m_error;
                m_window[m_windowPos++] = u8(literal);
                continue;
            }
            u32 length, slot, offset;
            if (selector == 4 || selector == 5) {
                if (!DecodeSymbol(selector == 4 ? &m_position4 : &m_position5, &slot)) return m_error;
                length = selector == 4 ? 3 : 4;
            } else if (selector == 6) {
                if (!DecodeSymbol(&m_length6, &slot) || !NeedBits(m_lengthExtra[slot])) return m_error;
                length = m_lengthBase[slot] + GetBits(m_lengthExtra[slot]) + 5;
                if (!DecodeSymbol(&m_position6, &slot)) return m_error;
            } else {
                return Fail(kCabDataError);
            }
            if (!NeedBits(m_positionExtra[slot])) return m_error;
            offset = m_positionBase[slot] + GetBits(m_positionExtra[slot]) + 1;
            // A match has to fit the window and may reach back at most a
            // window's length.
            if (length > m_windowSize - m_windowPos || offset > m_windowSize) return Fail(kCabDataError);
            // An offset beyond the current position wraps to the window's end: position 10 and
            // offset 15 in 1,024 bytes start at 1019.
            u32 from = m_windowPos >= offset ? m_windowPos - offset : m_windowSize - (offset - m_windowPos);
            // Byte by byte, since a match may read what it has just written: offset 1 repeats the
            // last byte.
            for (u32 k = 0; k < length; k++) {
                m_window[m_windowPos++] = m_window[from++];
                if (from == m_windowSize) from = 0;
            }
        }
        m_outEnd = m_windowPos;
        u32 frameLength = m_windowPos - m_frameStart;
        if (frameLength > kFrame) return Fail(kCabDataError);
        if (frameLength == kFrame) {
            if (!SkipToMarker()) return m_error;
            // The coder's limits and code are loaded afresh for the next frame, while the models
            // keep their frequencies.
            m_headerRead = false;
            m_frameStart = m_windowPos;
        }
        if (HandOut(&count) != 0) return m_error;
    }
    return kUnpackOk;
}
