/*
 * Inflates MSZIP data frame by frame: Decompress finds the next signature, Inflate decodes a whole
 * deflate stream into the window, and as much of it as was asked for is written. The rest waits
 * between m_outPos and m_outEnd for the next call. The window's contents carry over between
 * frames, because matches may reach into the previous one. Bits are taken lowest first, and the
 * bit buffer may hold whole bytes read ahead, so byte-wise steps have to use those up before
 * reading m_input.
 */
#include "unpack/cab/CUnCabZIP.h"

#include <cstdlib>
#include <cstring>

#include "unpack/frame/ArchiveTypes.h"

namespace {

// Inflate's own codes; Decompress turns every one of them into -8.
constexpr i32 kBadBlockType = -101;
constexpr i32 kBadStoredLength = -102;
constexpr i32 kFrameOverflow = -103;
constexpr i32 kBadTables = -104;
constexpr i32 kBadSymbol = -105;
// Equal to the public code, so Decompress can pass it on and tell it from damage.
constexpr i32 kInputEnded = kUnpackReadError;

// Indexed by symbol - 257, with the extra bits added: symbol 266 has base 13 and one extra bit, so
// it covers lengths 13 and 14.
const u16 kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const u8 kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const u16 kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const u8 kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const u8 kCodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

// Zeroed, so a match reaching back before the first output reads zeros; Init reports a failed
// allocation.
CUnCabZIP::CUnCabZIP() : m_window(static_cast<u8*>(calloc(kWindowSize, 1))) {}

CUnCabZIP::~CUnCabZIP() {
    free(m_window);
    free(m_input);
}

bool CUnCabZIP::Init(CUnCabIO* io, CMyStream* input, CMyStream* output, u32 bufferSize, bool repair) {
    u32 size = (bufferSize + 1) & ~1u;
    if (io == nullptr || m_window == nullptr || size == 0) return false;
    m_input = static_cast<u8*>(malloc(size));
    if (m_input == nullptr) return false;
    m_io = io;
    m_in = input;
    m_out = output;
    m_inSize = size;
    m_inPos = m_inEnd = 0;
    m_windowPos = m_frameOutput = m_outPos = m_outEnd = 0;
    m_bitBuffer = m_bitCount = 0;
    m_repair = repair;
    m_error = 0;
    return true;
}

bool CUnCabZIP::Refill() {
    i32 got = m_io->Read(m_in, m_input, i32(m_inSize));
    // Not recorded: a peek past the end of the last frame is normal, and a
    // later call asks the adapter again.
    if (got < 1) return false;
    m_inPos = 0;
    m_inEnd = u32(got);
    return true;
}

// Consumes bytes up to and including the next "CK", byte aligned.
bool CUnCabZIP::FindSignature() {
    // Fill can have taken bytes beyond the end of the previous stream, so the search starts with
    // what the bit buffer still holds.
    Bits(m_bitCount & 7);
    u8 previous = 0;
    for (;;) {
        u8 b;
        if (m_bitCount >= 8) {
            b = u8(Bits(8));
        } else if (!NextByte(&b)) {
            return false;
        }
        if (previous == 'C' && b == 'K') return true;
        previous = b;
    }
}

i32 CUnCabZIP::InflateStored() {
    Bits(m_bitCount & 7);
    u8 header[4];
    for (u8& b : header) {
        if (m_bitCount >= 8) b = u8(Bits(8));
        else if (!NextByte(&b)) return kInputEnded;
    }
    u32 length = u32(header[0] | (header[1] << 8));
    // The length is followed by its complement: 5 is stored as 05 00 FA FF.
    if (length != u32(~(header[2] | (header[3] << 8)) & 0xFFFF)) return kBadStoredLength;
    for (u32 i = 0; i < length; i++) {
        u8 b;
        if (m_bitCount >= 8) b = u8(Bits(8));
        else if (!NextByte(&b)) return kInputEnded;
        if (!PutByte(b)) return kFrameOverflow;
    }
    return 0;
}

i32 CUnCabZIP::ReadDynamicTables() {
    if (!Fill(14)) return kInputEnded;
    u32 literals = Bits(5) + 257, distances = Bits(5) + 1, codes = Bits(4) + 4;
    // The bit fields could announce 288 and 32 codes; the accepted maximum of 286 + 30 = 316 fits
    // the 320 entries of m_lengths.
    if (literals > 286 || distances > 30) return kBadTables;
    u8 codeLengths[19] = {};
    for (u32 i = 0; i < codes; i++) {
        if (!Fill(3)) return kInputEnded;
        codeLengths[kCodeOrder[i]] = u8(Bits(3));
    }
    if (!MakeDecodeTable(&m_codeTable, 19, 7, codeLengths, true, false)) return kBadTables;
    memset(m_lengths, 0, sizeof(m_lengths));
    u32 total = literals + distances, i = 0;
    u8 remembered = 0;
    // Literal and distance lengths form one sequence, so a run may cross from one into the other.
    while (i < total) {
        Fill(16);  // a short fill is found out when the code is longer than the bits
        u32 length;
        i32 symbol = DecodeSymbol(&m_codeTable, m_bitBuffer, &length);
        if (symbol < 0) return kBadTables;
        if (length > m_bitCount) return kInputEnded;
        Bits(length);
        u32 run = 0;
        u8 value = 0;
        if (symbol < 16) {
            m_lengths[i++] = remembered = u8(symbol);
            continue;
        }
        if (symbol == 16) {
            if (!Fill(2)) return kInputEnded;
            run = 3 + Bits(2), value = remembered;
        } else if (symbol == 17) {
            if (!Fill(3)) return kInputEnded;
            run = 3 + Bits(3);
        } else {
            if (!Fill(7)) return kInputEnded;
            run = 11 + Bits(7);
        }
        // A run has up to 138 entries and must end within the announced total.
        if (i + run > total) return kBadTables;
        while (run-- > 0) m_lengths[i++] = value;
    }
    // The distance lengths follow the literal lengths directly; the tables
    // take them from their fixed places.
    u8 distanceLengths[32] = {};
    memcpy(distanceLengths, m_lengths + literals, distances);
    // Has to follow the copy. Without clearing, distance lengths would count as lengths of literal
    // symbols that were not announced: with 257 literals, the first one sits at index 257.
    memset(m_lengths + literals, 0, 288 - literals);
    if (!MakeDecodeTable(&m_literalTable, 288, 9, m_lengths, true, false)) return kBadTables;
    if (!MakeDecodeTable(&m_distanceTable, 32, 6, distanceLengths, true, false)) return kBadTables;
    return 0;
}

i32 CUnCabZIP::InflateCodes(const CabHuffTable* literals, const CabHuffTable* distances) {
    for (;;) {
        Fill(16);
        u32 length;
        i32 symbol = DecodeSymbol(literals, m_bitBuffer, &length);
        // The data ran out between symbols (the frame ends here), or the
        // symbol is invalid: both end the frame with what was decoded.
        if (symbol < 0 || symbol > 285 || length > m_bitCount) return kInputEnded;
        Bits(length);
        if (symbol < 256) {
            if (!PutByte(u8(symbol))) return kFrameOverflow;
            continue;
        }
        if (symbol == 256) return 0;
        u32 index = u32(symbol - 257);
        if (!Fill(kLengthExtra[index])) return kInputEnded;
        u32 matchLength = kLengthBase[index] + Bits(kLengthExtra[index]);
        Fill(16);
        i32 d = DecodeSymbol(distances, m_bitBuffer, &length);
        if (d >= 0 && length > m_bitCount) return kInputEnded;
        // The table has 32 entries, but the distance arrays hold only 30.
        if (d < 0 || d > 29) return kBadSymbol;
        Bits(length);
        if (!Fill(kDistanceExtra[d])) return kInputEnded;
        u32 distance = kDistanceBase[d] + Bits(kDistanceExtra[d]);
        // With this check the target reaches the window's end at most once, just as the match
        // ends.
        if (m_frameOutput + m_windowPos + matchLength > kWindowSize) return kFrameOverflow;
        // Position 10 and distance 100 give 32,678, among the bytes left by the previous frame.
        u32 from = (m_windowPos - distance) & (kWindowSize - 1);
        while (matchLength > 0) {
            // Runs up to the end of the window (source or target) at once
            // unless the source overlaps the bytes being written. A distance
            // near the window size puts the source just ahead of the target,
            // so the distance alone does not tell.
            u32 run = matchLength;
            if (run > kWindowSize - from) run = kWindowSize - from;
            if (run > kWindowSize - m_windowPos) run = kWindowSize - m_windowPos;
            // memcpy needs separate areas. Position 100 with distance 1 starts at 99 and must
            // repeat a byte; distance 32,760 starts at 108 and overlaps a run of 20 as well, so
            // both go byte by byte.
            if (run >= 12 && (from + run <= m_windowPos || m_windowPos + run <= from)) {
                memcpy(m_window + m_windowPos, m_window + from, run);
            } else {
                for (u32 k = 0; k < run; k++) m_window[m_windowPos + k] = m_window[from + k];
            }
            matchLength -= run;
            from = (from + run) & (kWindowSize - 1);
            m_windowPos += run;
            if (m_windowPos == kWindowSize) {
                m_windowPos = 0;
                m_frameOutput += kWindowSize;
            }
        }
    }
}

i32 CUnCabZIP::Inflate() {
    bool last = false;
    while (!last) {
        if (!Fill(3)) return kInputEnded;
        last = Bits(1) != 0;
        u32 type = Bits(2);
        i32 rc;
        if (type == 0) {
            rc = InflateStored();
        } else if (type == 1) {
            u8 fixed[288 + 32];
            // The fixed literal lengths use up the code space exactly: 24/128 + 152/256 + 112/512
            // = 1. The tables are rebuilt for each such block because a dynamic block overwrites
            // them.
            memset(fixed, 8, 144);
            memset(fixed + 144, 9, 112);
            memset(fixed + 256, 7, 24);
            memset(fixed + 280, 8, 8);
            memset(fixed + 288, 5, 32);
            MakeDecodeTable(&m_literalTable, 288, 9, fixed, true, false);
            MakeDecodeTable(&m_distanceTable, 32, 6, fixed + 288, true, false);
            rc = InflateCodes(&m_literalTable, &m_distanceTable);
        } else if (type == 2) {
            rc = ReadDynamicTables();
            if (rc == 0) rc = InflateCodes(&m_literalTable, &m_distanceTable);
        } else {
            rc = kBadBlockType;
        }
        if (rc != 0) return rc;
    }
    return 0;
}

i32 CUnCabZIP::WriteOut(u32 count) {
    if (count == 0) return 0;
    if (m_io->Write(m_out, m_window + m_outPos, i32(count)) != i32(count)) return m_error = kUnpackWriteError;
    // Advances only after a full write; a short one is recorded and stops later output.
    m_outPos += count;
    return 0;
}

i32 CUnCabZIP::Decompress(i64 count, bool) {
    if (count < 0) return kCabInvalidArgument;
    if (m_error != 0) return m_error;
    // Bytes of a frame decoded earlier go out before a new one is started.
    u32 pending = m_outEnd - m_outPos;
    u32 now = count < i64(pending) ? u32(count) : pending;
    if (WriteOut(now) != 0) return m_error;
    count -= now;
    while (count > 0) {
        if (!FindSignature()) return kInputEnded;
        // Each frame is written from the window's beginning, while the bytes not yet overwritten
        // still serve as history.
        m_windowPos = m_frameOutput = 0;
        i32 rc = Inflate();
        // A full frame has wrapped, so it adds up as 32,768 + 0.
        u32 frame = m_frameOutput + m_windowPos;
        if (rc != 0 && rc != kInputEnded) {
            if (!m_repair) return m_error = kCabDataError;
            // Repair goes on with the next signature, so the damaged frame is brought to full
            // length and later data keeps its place: 1,000 decoded bytes are followed by 31,768
            // zeros.
            memset(m_window + frame % kWindowSize, 0, kWindowSize - frame % kWindowSize);
            frame = kWindowSize;
        }
        m_outPos = 0;
        m_outEnd = frame;
        now = count < i64(frame) ? u32(count) : frame;
        if (WriteOut(now) != 0) return m_error;
        count -= now;
        // Not recorded in m_error, so a later call looks for another signature instead of failing
        // at once.
        if (rc == kInputEnded) return kInputEnded;
    }
    return kUnpackOk;
}
