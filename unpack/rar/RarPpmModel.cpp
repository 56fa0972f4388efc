/*
 * Decodes bytes with an adaptive context model over a range coder, for RAR blocks and for 7z
 * streams. StartBlock or StartSevenZip must succeed first. DecodeByte then looks for the symbol in
 * the current context and, after each escape, in shorter ones. The symbol decoders set lowCount
 * and highCount, which DecodeRange consumes, and Normalize refills the coder. A m_foundState of 0
 * signals an escape. UpdateModel then extends the contexts, and starts the model afresh when the
 * heap is full.
 */
#include "unpack/rar/RarPpmModel.h"

#include <cstring>

#include "unpack/rar/RarUnpack.h"

namespace {

constexpr u32 kMaxOrder = 64;
// Binary contexts use probabilities out of 1 << 14 = 16384, adapted in steps of about 1/128.
constexpr u32 kIntBits = 7, kPeriodBits = 7, kTotBits = kIntBits + kPeriodBits;
constexpr u32 kInterval = 1u << kIntBits, kBinScale = 1u << kTotBits;
// Frequencies sit in one byte and usually grow by 4, so Rescale must halve them well before 255.
constexpr u32 kMaxFreq = 124;
constexpr u32 kTop = 1u << 24, kBot = 1u << 15;
constexpr u32 kStateSize = sizeof(RarPpmState);

const u16 kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
// Indexed by a 14-bit probability shifted right by 10, hence 16 entries.
const u8 kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

void SwapStates(RarPpmState* a, RarPpmState* b) {
    RarPpmState t = *a;
    *a = *b;
    *b = t;
}

}  // namespace

// ---- range decoder ----
// RAR's coder is carry-less, with a low end; 7z's keeps the code relative
// to the low end and splits a binary context's range exactly (the escape
// keeps what the division by the total leaves over).

u32 CRAR_PPMModel::InputByte() {
    return m_sevenZip ? m_source->NextByte() : m_unpack->GetByte();
}

// Takes four bytes, high byte first, so the input must already stand behind any block header.
void CRAR_PPMModel::InitDecoder() {
    m_coder.low = m_coder.code = 0;
    m_coder.range = 0xFFFFFFFFu;
    for (u32 i = 0; i < 4; i++) m_coder.code = m_coder.code << 8 | InputByte();
}

u32 CRAR_PPMModel::CurrentCount() {
    // Leaves range as the width of one count, which DecodeRange multiplies up again. So this must
    // run exactly once before each DecodeRange, and the scale must be set first.
    m_coder.range = m_coder.scale != 0 ? m_coder.range / m_coder.scale : 0;
    if (m_coder.range == 0) {
        m_broken = true;
        // The largest value fails the callers' check against the scale, and m_broken marks the
        // data as unusable.
        return 0xFFFFFFFFu;
    }
    return (m_coder.code - m_coder.low) / m_coder.range;
}

u32 CRAR_PPMModel::CurrentShiftCount(u32 shift) {
    // The undivided range is kept for the 7z escape in DecodeRange.
    m_coder.wholeRange = m_coder.range;
    m_coder.range >>= shift;
    if (m_coder.range == 0) {
        m_broken = true;
        return 0xFFFFFFFFu;
    }
    return (m_coder.code - m_coder.low) / m_coder.range;
}

void CRAR_PPMModel::DecodeRange() {
    if (m_sevenZip) {
        const u32 bound = m_coder.range * m_coder.lowCount;
        m_coder.code -= bound;
        // The escape gets the division's remainder too. With range 0xFFFFFFFF and lowCount 8192 a
        // count is 0x3FFFF wide and the bound is 0x7FFFE000, so the escape keeps 0x80001FFF.
        if (m_binEscape) m_coder.range = m_coder.wholeRange - bound;
        else m_coder.range *= m_coder.highCount - m_coder.lowCount;
        m_binEscape = false;
        return;
    }
    m_coder.low += m_coder.range * m_coder.lowCount;
    m_coder.range *= m_coder.highCount - m_coder.lowCount;
}

void CRAR_PPMModel::Normalize() {
    if (m_sevenZip) {
        while (m_coder.range < kTop) {
            m_coder.code = m_coder.code << 8 | InputByte();
            m_coder.range <<= 8;
        }
        return;
    }
    for (;;) {
        // Differing top bytes of low and low + range mean that no byte is settled yet. That is
        // fine while the range is at least 1 << 15. Below this the range is cut to end at the next
        // such boundary: low 0x12FFFFF0 with range 0x100 gets 0x10, and then bytes can be shifted
        // out.
        if ((m_coder.low ^ (m_coder.low + m_coder.range)) >= kTop) {
            if (m_coder.range >= kBot) break;
            m_coder.range = (0u - m_coder.low) & (kBot - 1);
        }
        m_coder.code = m_coder.code << 8 | InputByte();
        m_coder.range <<= 8;
        m_coder.low <<= 8;
    }
}

// ---- model start ----

void CRAR_PPMModel::RestartModel() {
    memset(m_charMask, 0, sizeof(m_charMask));
    m_alloc.Init();
    // The run length starts below zero, at -5 for order 4 and at -13 from order 12 up. Its sign
    // selects a half of the binary table.
    m_initRL = -i32(m_maxOrder < 12 ? m_maxOrder : 12) - 1;
    // The root context holds all 256 symbols with frequency 1; the total of 257 leaves 1 for the
    // escape. Its 1548 bytes fit even the smallest heap of 2 KiB, which has 1764 bytes of units,
    // so these allocations are not checked.
    m_minContext = m_maxContext = m_alloc.AllocContext();
    RarPpmContext* mc = Ctx(m_minContext);
    mc->suffix = 0;
    m_orderFall = m_maxOrder;
    mc->numStats = 256;
    mc->summFreq = 257;
    m_foundState = mc->stats = m_alloc.AllocUnits(256 / 2);
    m_runLength = m_initRL;
    m_prevSuccess = 0;
    for (u32 i = 0; i < 256; i++) {
        RarPpmState* s = St(mc->stats + i * kStateSize);
        s->symbol = u8(i);
        s->freq = 1;
        s->successor = 0;
    }
    // Rows are frequencies less one. The eight start values repeat along the 64 columns, and the
    // initial probability rises with the frequency.
    for (u32 i = 0; i < 128; i++)
        for (u32 k = 0; k < 8; k++)
            for (u32 m = 0; m < 64; m += 8) m_binSumm[i][k + m] = u16(kBinScale - kInitBinEsc[k] / (i + 2));
    for (u32 i = 0; i < 25; i++)
        for (u32 k = 0; k < 16; k++) m_see2[i][k].Init(5 * i + 10);
}

void CRAR_PPMModel::StartModel(u32 maxOrder) {
    m_escCount = 1;
    m_maxOrder = maxOrder;
    RestartModel();
    // Maps the suffix's state count less one to a column group: 1 state gives 0, 2 give 2, 3 to 11
    // give 4, and more give 6. The values are even because m_prevSuccess takes the lowest bit.
    m_ns2BsIndex[0] = 2 * 0;
    m_ns2BsIndex[1] = 2 * 1;
    memset(m_ns2BsIndex + 2, 2 * 2, 9);
    memset(m_ns2BsIndex + 11, 2 * 3, 256 - 11);
    u32 i = 0;
    for (; i < 3; i++) m_ns2Index[i] = u8(i);
    // Each value from 3 on covers one entry more than the one before: 3 once, 4 twice, 5 three
    // times. The last value is 24, matching the 25 rows of m_see2.
    for (u32 m = i, k = 1, step = 1; i < 256; i++) {
        m_ns2Index[i] = u8(m);
        if (--k == 0) {
            k = ++step;
            m++;
        }
    }
    // Symbols from 0x40 up carry the flag 8, which is added directly into the table indexes.
    memset(m_hb2Flag, 0, 0x40);
    memset(m_hb2Flag + 0x40, 0x08, 0x100 - 0x40);
    m_dummySee2.shift = kPeriodBits;
    m_dummySee2.summ = 0;
    m_dummySee2.count = 64;
}

// A symbol is masked when its entry equals m_escCount. With the entries at 0 and the counter at 1,
// nothing is masked.
void CRAR_PPMModel::ClearMask() {
    m_escCount = 1;
    memset(m_charMask, 0, sizeof(m_charMask));
}

bool CRAR_PPMModel::StartSevenZip(CPpmByteSource* source, u32 order, u32 memory) {
    m_unpack = nullptr;
    m_source = source;
    m_sevenZip = true;
    m_binEscape = false;
    m_noMemory = false;
    m_broken = false;
    // The upper limit also bounds the array of collected states in CreateSuccessors.
    if (order < 2 || order > kMaxOrder) return false;
    if (memory > kMaxMemory || memory < (1u << 11) || !m_alloc.Start(memory)) {
        Clear();
        m_noMemory = true;
        return false;
    }
    StartModel(order);
    // A 0 byte, then the code's four bytes.
    if (source->NextByte() != 0) return false;
    InitDecoder();
    return m_minContext != 0;
}

// Reads the block header and starts the coder. With flag 0x20 the model is built anew from an
// order and a memory size; without it the model of the previous block goes on and only the coder
// restarts.
bool CRAR_PPMModel::StartBlock(CRAR_Unpack* unpack, i32* escape) {
    m_unpack = unpack;
    m_source = nullptr;
    m_sevenZip = false;
    m_noMemory = false;
    m_broken = false;
    u32 flags = unpack->GetByte();
    bool reset = (flags & 0x20) != 0;
    u32 memoryMb = 0;
    // The memory byte comes before the escape byte, and both before the coder's four bytes, so the
    // order of these reads is fixed.
    if (reset) memoryMb = unpack->GetByte();
    else if (m_alloc.AllocatedSize() == 0) return false;
    if (flags & 0x40) *escape = unpack->GetByte();
    InitDecoder();
    if (reset) {
        u32 order = (flags & 0x1F) + 1;
        // Orders above 16 are stored in steps of 3: 17 becomes 19 and 32 becomes 64, which is
        // kMaxOrder.
        if (order > 16) order = 16 + (order - 16) * 3;
        if (order == 1) {
            Clear();
            return false;
        }
        u32 bytes = (memoryMb + 1) << 20;
        if (bytes > kMaxMemory || !m_alloc.Start(bytes)) {
            Clear();
            m_noMemory = true;
            return false;
        }
        StartModel(order);
    }
    return m_minContext != 0 && m_alloc.AllocatedSize() != 0;
}

// ---- model update ----

void CRAR_PPMModel::Rescale(u32 ctx) {
    // Halves the frequencies of a context once one grows too large, keeps the states sorted and
    // drops those that fall to 0. The state just found goes to the front first.
    RarPpmContext* c = Ctx(ctx);
    u32 oldNs = c->numStats, i = c->numStats - 1;
    RarPpmState* stats = St(c->stats);
    RarPpmState* p = St(m_foundState);
    for (; p != stats; p--) SwapStates(&p[0], &p[-1]);
    stats->freq = u8(stats->freq + 4);
    c->summFreq = u16(c->summFreq + 4);
    // Starts as the total less the first state; the loop takes off the others, which leaves the
    // escape's share.
    i32 escFreq = i32(c->summFreq) - p->freq;
    // Halving rounds up except when m_orderFall is 0. So a frequency of 1 stays 1 in shorter
    // contexts but becomes 0, and is removed, at full order.
    u32 adder = m_orderFall != 0;
    p->freq = u8((p->freq + adder) >> 1);
    c->summFreq = p->freq;
    do {
        ++p;
        escFreq -= p->freq;
        p->freq = u8((p->freq + adder) >> 1);
        c->summFreq = u16(c->summFreq + p->freq);
        if (p[0].freq > p[-1].freq) {
            RarPpmState* p1 = p;
            RarPpmState tmp = *p1;
            do {
                p1[0] = p1[-1];
            } while (--p1 != stats && tmp.freq > p1[-1].freq);
            *p1 = tmp;
        }
    } while (--i);
    // After the sort the zeros stand at the end. i is 0 here and counts them, and each removed
    // state adds one to the escape share.
    if (p->freq == 0) {
        do {
            i++;
        } while ((--p)->freq == 0);
        escFreq += i32(i);
        c->numStats = u16(c->numStats - i);
        if (c->numStats == 1) {
            RarPpmState tmp = *stats;
            do {
                tmp.freq = u8(tmp.freq - (tmp.freq >> 1));
                escFreq >>= 1;
            } while (escFreq > 1);
            // The array must be freed before the state is written in place, because that state
            // overlays the stats field.
            m_alloc.FreeUnits(c->stats, (oldNs + 1) >> 1);
            *St(OneState(ctx)) = tmp;
            m_foundState = OneState(ctx);
            return;
        }
    }
    // Half of the escape share, rounded up, goes back into the total: 5 gives 3.
    escFreq -= escFreq >> 1;
    c->summFreq = u16(c->summFreq + escFreq);
    u32 n0 = (oldNs + 1) >> 1, n1 = (c->numStats + 1u) >> 1;
    if (n0 != n1) c->stats = m_alloc.ShrinkUnits(c->stats, n0, n1);
    // The array may have moved, and the found state is its first entry since the shuffle above.
    m_foundState = c->stats;
}

u32 CRAR_PPMModel::CreateSuccessors(bool skip, u32 p1) {
    // Turns a successor that is still a text position into real contexts. It walks down the
    // suffixes, collecting the states of this symbol that point to the same text position, and
    // then gives each one a child context. Returns the longest child, or 0 on a full heap or
    // inconsistent data, after which UpdateModel restarts the model.
    u32 pc = m_minContext;
    u32 upBranch = St(m_foundState)->successor;
    u32 ps[kMaxOrder];
    u32 count = 0;
    u8 symbol = St(m_foundState)->symbol;
    u32 p = 0;
    if (!skip) {
        ps[count++] = m_foundState;
        if (Ctx(pc)->suffix == 0) goto noLoop;
    }
    // UpdateModel has already found the symbol in the suffix context, so the first search is
    // skipped.
    if (p1 != 0) {
        p = p1;
        pc = Ctx(pc)->suffix;
        if (!ValidContext(pc)) return 0;
        goto loopEntry;
    }
    do {
        pc = Ctx(pc)->suffix;
        if (!ValidContext(pc)) return 0;
        if (Ctx(pc)->numStats != 1) {
            RarPpmContext* c = Ctx(pc);
            if (!ValidStats(c->stats, c->numStats)) return 0;
            u32 n = 0;
            p = c->stats;
            while (St(p)->symbol != symbol) {
                if (++n >= c->numStats) return 0;
                p += kStateSize;
            }
        } else {
            p = OneState(pc);
        }
    loopEntry:
        // A different successor is an existing context, and the new chain hangs on it.
        if (St(p)->successor != upBranch) {
            pc = St(p)->successor;
            break;
        }
        if (count >= kMaxOrder) return 0;
        ps[count++] = p;
    } while (Ctx(pc)->suffix != 0);
noLoop:
    if (count == 0) return pc;
    // pc may be a text position here when its count reads 1, as in the
    // archiver's model; it only has to lie inside the heap.
    if (upBranch == 0 || upBranch >= m_alloc.HeapEnd() || pc == 0 || pc >= m_alloc.HeapEnd()) return 0;
    RarPpmState up;
    // Each child starts with the one symbol that followed in the text, and its successor is the
    // position after that.
    up.symbol = m_alloc.Base()[upBranch];
    up.successor = upBranch + 1;
    if (Ctx(pc)->numStats != 1) {
        RarPpmContext* c = Ctx(pc);
        if (pc <= m_alloc.m_text || !ValidStats(c->stats, c->numStats)) return 0;
        u32 n = 0;
        p = c->stats;
        while (St(p)->symbol != up.symbol) {
            if (++n >= c->numStats) return 0;
            p += kStateSize;
        }
        // Estimates the first frequency from the symbol's weight cf against the other symbols' s0.
        // With cf 3 and s0 12 it is 2, as 6 <= 12 and 15 > 12; with cf 10 and s0 4 it is 1 + 31 /
        // 8 = 4.
        u32 cf = St(p)->freq - 1u;
        u32 s0 = c->summFreq - c->numStats - cf;
        up.freq = u8(1 + ((2 * cf <= s0) ? (5 * cf > s0) : (s0 != 0 ? (2 * cf + 3 * s0 - 1) / (2 * s0) : 0)));
    } else {
        up.freq = St(OneState(pc))->freq;
    }
    do {
        u32 child = m_alloc.AllocContext();
        if (child == 0) return 0;
        RarPpmContext* c = Ctx(child);
        c->numStats = 1;
        *St(OneState(child)) = up;
        c->suffix = pc;
        // States are taken from the end, shortest context first, so each child can use the one
        // before it as its suffix.
        St(ps[--count])->successor = child;
        pc = child;
    } while (count != 0);
    return pc;
}

void CRAR_PPMModel::UpdateModel() {
    // Works on a copy, as the states may be swapped and the successor is replaced below. The steps
    // are: raise the symbol in the suffix context, settle the next context, then add the symbol to
    // every context that escaped.
    RarPpmState fs = *St(m_foundState);
    u32 p = 0, pc, successor;
    u32 ns1, ns, cf, sf, s0;
    if (fs.freq < kMaxFreq / 4 && (pc = Ctx(m_minContext)->suffix) != 0) {
        if (!ValidContext(pc)) goto restart;
        RarPpmContext* c = Ctx(pc);
        if (c->numStats != 1) {
            if (!ValidStats(c->stats, c->numStats)) goto restart;
            p = c->stats;
            if (St(p)->symbol != fs.symbol) {
                u32 n = 0;
                do {
                    if (++n >= c->numStats) goto restart;
                    p += kStateSize;
                } while (St(p)->symbol != fs.symbol);
                // One step forward is enough to keep frequent symbols near the front; p must
                // follow the swapped state.
                if (St(p)->freq >= St(p - kStateSize)->freq) {
                    SwapStates(St(p), St(p - kStateSize));
                    p -= kStateSize;
                }
            }
            if (St(p)->freq < kMaxFreq - 9) {
                St(p)->freq = u8(St(p)->freq + 2);
                c->summFreq = u16(c->summFreq + 2);
            }
        } else {
            p = OneState(pc);
            St(p)->freq = u8(St(p)->freq + (St(p)->freq < 32));
        }
    }
    // At full order there is nothing to add to longer contexts: only the successor chain is built,
    // and no text is stored.
    if (m_orderFall == 0) {
        m_minContext = m_maxContext = CreateSuccessors(true, p);
        St(m_foundState)->successor = m_minContext;
        if (m_minContext == 0) goto restart;
        return;
    }
    // The text grows by the symbol, and new states point just behind it. The limit is tested after
    // the write, and a restart discards the text anyway.
    m_alloc.Base()[m_alloc.m_text++] = fs.symbol;
    successor = m_alloc.m_text;
    if (m_alloc.m_text >= m_alloc.UnitsStart()) goto restart;
    if (fs.successor != 0) {
        // A successor at or below m_text is a text position, not yet a context, and has to be
        // built first.
        if (fs.successor <= m_alloc.m_text && (fs.successor = CreateSuccessors(false, p)) == 0) goto restart;
        if (--m_orderFall == 0) {
            // The next context is at full order, so new states can point straight at it and the
            // text byte is not needed if any were added.
            successor = fs.successor;
            m_alloc.m_text -= (m_maxContext != m_minContext);
        }
    } else {
        // A state seen for the first time gets the text position, and decoding goes on from the
        // current context.
        St(m_foundState)->successor = successor;
        fs.successor = m_minContext;
    }
    ns = Ctx(m_minContext)->numStats;
    s0 = Ctx(m_minContext)->summFreq - ns - (fs.freq - 1u);
    for (pc = m_maxContext; pc != m_minContext; pc = Ctx(pc)->suffix) {
        if (!ValidContext(pc)) goto restart;
        RarPpmContext* c = Ctx(pc);
        if ((ns1 = c->numStats) != 1) {
            // A unit holds two 6-byte states, so an even count means a full array: 4 states in 2
            // units need a third.
            if ((ns1 & 1) == 0) {
                c->stats = m_alloc.ExpandUnits(c->stats, ns1 >> 1);
                if (c->stats == 0) goto restart;
            }
            c->summFreq = u16(c->summFreq + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (c->summFreq <= 8 * ns1)));
        } else {
            u32 q = m_alloc.AllocUnits(1);
            if (q == 0) goto restart;
            *St(q) = *St(OneState(pc));
            // The single state was copied out first, because writing stats overwrites it in place.
            c->stats = q;
            RarPpmState* s = St(q);
            if (s->freq < kMaxFreq / 4 - 1) s->freq = u8(s->freq + s->freq);
            else s->freq = kMaxFreq - 4;
            c->summFreq = u16(s->freq + m_initEsc + (ns > 3));
        }
        // Sets the new state's frequency by comparing cf with multiples of sf. With fs.freq 3,
        // summFreq 10 and s0 10, cf is 96 and sf 20; 96 is below 120 and not below 80, so the
        // frequency is 3 and the total grows by 3.
        cf = 2 * fs.freq * (c->summFreq + 6u);
        sf = s0 + c->summFreq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->summFreq = u16(c->summFreq + 3);
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            c->summFreq = u16(c->summFreq + cf);
        }
        RarPpmState* s = St(c->stats + ns1 * kStateSize);
        s->successor = successor;
        s->symbol = fs.symbol;
        s->freq = u8(cf);
        c->numStats = u16(++ns1);
    }
    m_maxContext = m_minContext = fs.successor;
    return;
restart:
    // Memory ran out (or the model lost its way): start it afresh.
    RestartModel();
    // Zero makes DecodeByte call ClearMask, which puts the counter back to 1.
    m_escCount = 0;
}

// ---- symbol decoding ----

bool CRAR_PPMModel::DecodeBinSymbol(u32 ctx) {
    // Handles a context with one state: either its symbol comes or an escape. The probability
    // comes from a table shared by similar contexts.
    RarPpmContext* c = Ctx(ctx);
    RarPpmState* rs = St(OneState(ctx));
    if (!ValidContext(c->suffix) || m_foundState == 0) return false;
    m_hiBitsFlag = m_hb2Flag[St(m_foundState)->symbol];
    u32 nsIndex = Ctx(c->suffix)->numStats - 1u;
    if (nsIndex > 255 || rs->freq == 0) return false;
    // The column is built from separate bits: 1 for the last success, 2 and 4 for the suffix's
    // size, 8 for the previous symbol, 16 for this one, and 32 while the run length is negative.
    u16& bs = m_binSumm[(rs->freq - 1) & 127][m_prevSuccess + m_ns2BsIndex[nsIndex] + m_hiBitsFlag +
                                              2 * m_hb2Flag[rs->symbol] + ((u32(m_runLength) >> 26) & 0x20)];
    if (CurrentShiftCount(kTotBits) < bs) {
        m_foundState = OneState(ctx);
        rs->freq = u8(rs->freq + (rs->freq < 128));
        m_coder.lowCount = 0;
        m_coder.highCount = bs;
        // Moves the probability towards 16384: 8192 becomes 8192 + 128 - 64 = 8256, and an escape
        // would make it 8128. The coder's bounds are set from the old value, so they must be
        // stored first.
        bs = u16(bs + kInterval - ((bs + (1u << (kPeriodBits - 2))) >> kPeriodBits));
        m_prevSuccess = 1;
        m_runLength++;
    } else {
        m_coder.lowCount = bs;
        bs = u16(bs - ((bs + (1u << (kPeriodBits - 2))) >> kPeriodBits));
        m_coder.highCount = kBinScale;
        m_binEscape = m_sevenZip;
        m_initEsc = kExpEscape[bs >> 10];
        m_numMasked = 1;
        m_charMask[rs->symbol] = m_escCount;
        m_prevSuccess = 0;
        // Zero sends DecodeByte on to the shorter context, where the symbol masked above is left
        // out.
        m_foundState = 0;
    }
    return !m_broken;
}

// p must not be the first state, as the one before it is read.
void CRAR_PPMModel::Update1(u32 ctx, u32 p) {
    m_foundState = p;
    St(p)->freq = u8(St(p)->freq + 4);
    Ctx(ctx)->summFreq = u16(Ctx(ctx)->summFreq + 4);
    if (St(p)->freq > St(p - kStateSize)->freq) {
        SwapStates(St(p), St(p - kStateSize));
        m_foundState = p - kStateSize;
        if (St(m_foundState)->freq > kMaxFreq) Rescale(ctx);
    }
}

// Handles a context with several states by adding up frequencies until the count is passed. The
// first state is tested apart, since only it can count as a success for the run length.
bool CRAR_PPMModel::DecodeSymbol1(u32 ctx) {
    RarPpmContext* c = Ctx(ctx);
    m_coder.scale = c->summFreq;
    u32 p = c->stats;
    u32 count = CurrentCount();
    if (m_broken || count >= m_coder.scale) return false;
    u32 hiCnt = St(p)->freq;
    if (count < hiCnt) {
        m_coder.highCount = hiCnt;
        m_prevSuccess = 2 * hiCnt > m_coder.scale;
        m_runLength += i32(m_prevSuccess);
        m_foundState = p;
        hiCnt += 4;
        St(p)->freq = u8(hiCnt);
        c->summFreq = u16(c->summFreq + 4);
        if (hiCnt > kMaxFreq) Rescale(ctx);
        m_coder.lowCount = 0;
        return true;
    }
    // The escape path reads the previous symbol through m_foundState, so it must still be set
    // here.
    if (m_foundState == 0) return false;
    m_prevSuccess = 0;
    u32 i = c->numStats - 1u;
    for (;;) {
        p += kStateSize;
        hiCnt += St(p)->freq;
        if (hiCnt > count) break;
        if (--i == 0) {
            // No state matched, so this is an escape. The previous symbol's flag must be read
            // before m_foundState is cleared.
            m_hiBitsFlag = m_hb2Flag[St(m_foundState)->symbol];
            m_coder.lowCount = hiCnt;
            m_charMask[St(p)->symbol] = m_escCount;
            m_numMasked = c->numStats;
            i = c->numStats - 1u;
            m_foundState = 0;
            do {
                p -= kStateSize;
                m_charMask[St(p)->symbol] = m_escCount;
            } while (--i);
            m_coder.highCount = m_coder.scale;
            return true;
        }
    }
    m_coder.highCount = hiCnt;
    m_coder.lowCount = hiCnt - St(p)->freq;
    Update1(ctx, p);
    return true;
}

// Picks the adaptive escape estimate for diff unmasked states. The row comes from diff, and the
// column combines three comparisons with the previous symbol's flag. On an invalid suffix *see is
// left alone, which the caller notices as null. A context with 256 states uses the dummy entry and
// weight 1.
u32 CRAR_PPMModel::MakeEscFreq2(u32 ctx, u32 diff, See2Context** see) {
    RarPpmContext* c = Ctx(ctx);
    if (c->numStats != 256) {
        if (!ValidContext(c->suffix)) return 0;
        i32 suffixStats = Ctx(c->suffix)->numStats;
        See2Context* s = m_see2[m_ns2Index[(diff - 1) & 255]] + (i32(diff) < suffixStats - i32(c->numStats)) +
                         2 * (c->summFreq < 11 * c->numStats) + 4 * (m_numMasked > diff) + m_hiBitsFlag;
        *see = s;
        return s->Mean();
    }
    *see = &m_dummySee2;
    return 1;
}

void CRAR_PPMModel::Update2(u32 ctx, u32 p) {
    m_foundState = p;
    St(p)->freq = u8(St(p)->freq + 4);
    Ctx(ctx)->summFreq = u16(Ctx(ctx)->summFreq + 4);
    if (St(p)->freq > kMaxFreq) Rescale(ctx);
    // A new counter value unmasks all symbols at once without clearing the table.
    m_escCount++;
    m_runLength = m_initRL;
}

// Decodes after an escape, with the symbols of the longer contexts left out. Only unmasked states
// are collected and summed, and the escape estimate is added to make the scale.
bool CRAR_PPMModel::DecodeSymbol2(u32 ctx) {
    RarPpmContext* c = Ctx(ctx);
    if (c->numStats <= m_numMasked) return false;
    u32 i = c->numStats - m_numMasked;
    See2Context* see = nullptr;
    m_coder.scale = MakeEscFreq2(ctx, i, &see);
    if (see == nullptr) return false;
    u32 ps[256];
    u32 count = 0, hiCnt = 0;
    u32 p = c->stats, end = c->stats + c->numStats * kStateSize;
    do {
        while (p < end && m_charMask[St(p)->symbol] == m_escCount) p += kStateSize;
        if (p >= end || count >= 256) return false;
        hiCnt += St(p)->freq;
        ps[count++] = p;
        p += kStateSize;
    } while (--i);
    m_coder.scale += hiCnt;
    u32 target = CurrentCount();
    if (m_broken || target >= m_coder.scale) return false;
    if (target < hiCnt) {
        u32 k = 0;
        hiCnt = 0;
        for (;;) {
            hiCnt += St(ps[k])->freq;
            if (hiCnt > target) break;
            if (++k >= count) return false;
        }
        p = ps[k];
        m_coder.highCount = hiCnt;
        m_coder.lowCount = hiCnt - St(p)->freq;
        see->Update();
        Update2(ctx, p);
    } else {
        m_coder.lowCount = hiCnt;
        m_coder.highCount = m_coder.scale;
        for (u32 k = 0; k < count; k++) m_charMask[St(ps[k])->symbol] = m_escCount;
        // A further escape raises the estimate by the whole scale, so escapes in similar contexts
        // become more likely.
        see->summ = u16(see->summ + m_coder.scale);
        m_numMasked = c->numStats;
    }
    return true;
}

// Returns the next byte, or -1 when the model is missing or the data is inconsistent.
i32 CRAR_PPMModel::DecodeByte() {
    if (m_alloc.AllocatedSize() == 0 || !ValidContext(m_minContext)) return -1;
    RarPpmContext* mc = Ctx(m_minContext);
    if (mc->numStats != 1) {
        if (mc->numStats == 0 || mc->numStats > 256 || !ValidStats(mc->stats, mc->numStats)) return -1;
        if (!DecodeSymbol1(m_minContext)) return -1;
    } else if (!DecodeBinSymbol(m_minContext)) {
        return -1;
    }
    DecodeRange();
    while (m_foundState == 0) {
        Normalize();
        // A context with as many states as are already masked offers no new symbol, so it is
        // skipped without using input.
        do {
            m_orderFall++;
            m_minContext = Ctx(m_minContext)->suffix;
            if (!ValidContext(m_minContext)) return -1;
        } while (Ctx(m_minContext)->numStats == m_numMasked);
        mc = Ctx(m_minContext);
        if (!ValidStats(mc->stats, mc->numStats) || mc->numStats > 256) return -1;
        if (!DecodeSymbol2(m_minContext)) return -1;
        DecodeRange();
    }
    RarPpmState* fs = St(m_foundState);
    i32 symbol = fs->symbol;
    // Units lie above the text, so a successor beyond m_text is a finished context. At full order
    // decoding can move there at once without a model update.
    if (m_orderFall == 0 && fs->successor > m_alloc.m_text) {
        m_minContext = m_maxContext = fs->successor;
    } else {
        UpdateModel();
        if (m_escCount == 0) ClearMask();
    }
    // The refill after the last step is done here, so the next call finds the coder ready.
    Normalize();
    return symbol;
}
