/*
 * Decodes gzip data that arrives in pieces of any size, with one or more members in a row, into a
 * circular window that is both the output buffer and the history for distances. Feed runs a state
 * machine whose whole state lives in the object, so it can stop at any byte and resume at the same
 * step. It stops when the piece is used up or the window is full. The caller then has Deliver
 * write the new bytes to the sink and rewind a full window, and feeds the unconsumed rest.
 * Checksum, member size and output limit are kept up to date along the way.
 */
#include "codecs/compress/CGzInflater.h"

#include <cstring>

#include "codecs/zip/DeflateTables.h"
#include "codecs/zip/InflateFast.h"
#include "core/text/Checksum.h"

namespace {

// Works as a mask because the window size is a power of two.
constexpr u32 kWindowMask = CGzInflater::kWindowSize - 1;
// The longest deflate match; the fast loop is entered only with room for one.
constexpr u32 kMaxMatch = 258;
// The highest write position from which a longest match still ends inside the window: 32768 - 258
// = 32510.
constexpr u32 kFastRoom = CGzInflater::kWindowSize - kMaxMatch;

}  // namespace

CGzInflater::CGzInflater()
    : m_step(kHeader), m_result(kGzOk), m_need(0), m_have(0), m_flags(0), m_final(false), m_wpos(0),
      m_delivered(0), m_hold(0), m_bits(0), m_length(0), m_distance(0), m_extraBits(0), m_lit(nullptr),
      m_dist(nullptr), m_litWidth(0), m_distWidth(0), m_nlen(0), m_ndist(0), m_ncode(0), m_index(0),
      m_crc(0xFFFFFFFF), m_memberOut(0), m_crcPos(0), m_totalOut(0), m_limit(~u64(0)), m_memberDone(false) {}

CGzInflater::~CGzInflater() { FreeTables(); }

// Clears the pointers as well, so that a later call, such as the destructor's after Fail, does not
// free a table twice.
void CGzInflater::FreeTables() {
    ZipHuftFree(m_lit);
    ZipHuftFree(m_dist);
    m_lit = nullptr;
    m_dist = nullptr;
}

// Records the error and makes it final: every later Feed returns false at once. Returns false so
// that callers can leave with its result.
bool CGzInflater::Fail(i32 result) {
    m_result = result;
    m_step = kFailed;
    FreeTables();
    return false;
}

// Adds the window bytes from m_crcPos up to m_wpos to the checksum. It has to run before Deliver
// rewinds a full window, since the positions then start again at 0; Feed therefore calls it on
// each suspension.
void CGzInflater::UpdateCrc() {
    if (m_wpos > m_crcPos) m_crc = Crc32Update(m_window + m_crcPos, m_wpos - m_crcPos, m_crc);
    m_crcPos = m_wpos;
}

// Builds the two fixed codes of deflate. All 288 and 32 symbols get a length, although the highest
// ones never occur in valid data, because the codes are complete only with them: 32 distance codes
// of 5 bits fill the code space exactly.
bool CGzInflater::BuildFixed() {
    for (u32 i = 0; i < 288; i++) m_lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (u32 i = 0; i < 32; i++) m_lens[288 + i] = 5;
    m_litWidth = 7;
    m_distWidth = 5;
    return ZipHuftBuild(m_lens, 288, 257, kDeflateLengthBase, kDeflateLengthExtra, &m_lit, &m_litWidth) == 0 &&
           ZipHuftBuild(m_lens + 288, 32, 0, kDeflateDistBase, kDeflateDistExtra, &m_dist, &m_distWidth) == 0;
}

// Writes the bytes decoded since the last delivery. On a short write m_delivered stays where it
// was, and an earlier decoding error is kept rather than replaced by the sink error.
bool CGzInflater::Deliver(CSeqWrite* sink) {
    // After a data error the bytes decoded before it still go out.
    if (m_result == kGzSinkError) return false;
    if (m_delivered < m_wpos) {
        u32 n = m_wpos - m_delivered;
        if (sink->Write(m_window + m_delivered, n) != n) {
            if (m_result == kGzOk) Fail(kGzSinkError);
            return false;
        }
        m_delivered = m_wpos;
    }
    // A window that is not yet full keeps its position, since Feed can go on behind it. A full one
    // would make Feed suspend again without progress until it is rewound here.
    if (m_wpos == kWindowSize) {
        // The old contents stay as the history that distances refer to.
        m_wpos = m_delivered = m_crcPos = 0;
    }
    return true;
}

// Bit input: least significant bit first. PULL_BYTE leaves Feed (to resume
// at the same step with the next piece) when the piece is used up.
#define PULL_BYTE()                                   \
    do {                                              \
        if (in == end) goto suspend;                  \
        m_hold |= u64(*in++) << m_bits;               \
        m_bits += 8;                                  \
    } while (0)
// May leave Feed with fewer than n bits held. Those stay in m_hold and the step starts again from
// its top, so a step must not drop bits before its last NEED_BITS unless it has recorded its
// progress in a member.
#define NEED_BITS(n)                         \
    do {                                     \
        while (m_bits < u32(n)) PULL_BYTE(); \
    } while (0)
// Peeks without consuming; n must be below 32, and n = 0 gives 0.
#define BITS(n) (u32(m_hold) & ((1u << (n)) - 1))
#define DROP_BITS(n)       \
    do {                   \
        m_hold >>= (n);    \
        m_bits -= u32(n);  \
    } while (0)
// Looks up the next code; e gets the entry with bits = the code's whole
// length. Bits beyond those held read as zero, which is harmless: an entry
// is taken only when its code is shorter than what is held.
#define DECODE(table, width, e)                                                                  \
    for (;;) {                                                                                   \
        e = (table)[BITS(width)];                                                                \
        if (e.op > kHuftLink && e.op < kHuftInvalid) {                                           \
            CHuft sub = (table)[e.val + (u32(m_hold >> (width)) & ((1u << (e.op - kHuftLink)) - 1))]; \
            if ((width) + sub.bits <= m_bits) {                                                  \
                e = sub;                                                                         \
                e.bits = u8(e.bits + (width));                                                   \
                break;                                                                           \
            }                                                                                    \
        } else if (e.bits <= m_bits) {                                                           \
            break;                                                                               \
        }                                                                                        \
        PULL_BYTE();                                                                             \
    }

namespace {

// The gzip reader's 32 KiB window: the fast loop stops while a match still
// fits before the window's end (Deliver then empties it) and before the
// output could pass the caller's limit; the per-symbol code handles both
// ends exactly.
struct GzWindowPolicy {
    u8* window;
    u64 stopAt;  // output count (of the member) that the loop must not pass
    // Both tests are made before a symbol is decoded, so they assume the longest match. stopAt -
    // produced cannot wrap as long as the output is within the limit.
    bool Stop(u32 pos, u64 produced) const {
        return pos > CGzInflater::kWindowSize - kMaxMatch || stopAt - produced < kMaxMatch;
    }
    int AfterLiteral(u32*) { return 0; }  // never at the end: Stop keeps room
    u32 Size() const { return CGzInflater::kWindowSize; }
    // A match whose source wraps around the window (the destination never
    // does): byte by byte, which also repeats overlapping patterns.
    int CopyWrapped(u32* pos, u32 length, u32 distance) {
        // May wrap below zero, which the mask puts right: position 10 and distance 20 give 32758,
        // ten bytes before the window's end.
        const u32 src = *pos - distance;
        for (u32 i = 0; i < length; i++) window[*pos + i] = window[(src + i) & kWindowMask];
        *pos += length;
        return 0;
    }
};

}  // namespace

// Runs the shared fast loop over [*in, end) from the current bit buffer;
// returns its result with the state and counters brought up to date.
i32 CGzInflater::FastCodes(const u8** in, const u8* data, const u8* end) {
    // The limit covers all members together, but the fast loop counts the output of the current
    // one. With limit 1000, total 700 and member output 200, the loop must stop at 500. The sum is
    // capped rather than allowed to wrap.
    const u64 room = m_limit - m_totalOut;
    GzWindowPolicy policy{m_window, room > ~u64(0) - m_memberOut ? ~u64(0) : m_memberOut + room};
    InflateFastState state{*in, data, end, m_hold, m_bits, m_window, m_wpos, m_memberOut};
    const int rc = InflateFast(&state, m_lit, m_litWidth, m_dist, m_distWidth, policy);
    // Uses the old m_memberOut to find what the loop added, so it must come before the next line.
    m_totalOut += state.produced - m_memberOut;
    m_memberOut = state.produced;
    m_hold = state.bits;
    m_bits = state.count;
    m_wpos = state.pos;
    *in = state.in;
    return rc;
}

// Returns true when it needs more input or an emptied window, false on failure with the reason in
// m_result. Bytes already pulled into the bit buffer count as consumed and must not be fed again.
bool CGzInflater::Feed(const u8* data, u32 length, u32* consumed) {
    const u8* in = data;
    const u8* const end = data + length;
    *consumed = 0;
    if (m_step == kFailed) return false;
    for (;;) {
        switch (m_step) {
        case kHeader:
            while (m_have < 10) {
                NEED_BITS(8);
                m_header[m_have++] = u8(BITS(8));
                DROP_BITS(8);
                // Each signature byte is tested as it arrives, so wrong data fails without waiting
                // for ten bytes. The same mismatch after a complete member means trailing data.
                if ((m_have == 1 && m_header[0] != 0x1f) || (m_have == 2 && m_header[1] != 0x8b) ||
                    (m_have == 3 && m_header[2] != 8)) {
                    *consumed = u32(in - data);
                    return Fail(m_memberDone ? kGzTrailingData : kGzNotGzip);
                }
            }
            // The other header bytes, such as the time stamp, are not used.
            m_flags = m_header[3];
            m_have = 0;
            m_need = 0;
            m_crc = 0xFFFFFFFF;
            m_memberOut = 0;
            // The window is not cleared between members: the new checksum starts at the current
            // position, and m_memberOut = 0 keeps distances from reaching into the previous
            // member.
            m_crcPos = m_wpos;
            m_step = kExtraLen;
            break;
        case kExtraLen:
            if (m_flags & 0x04) {
                while (m_have < 2) {
                    NEED_BITS(8);
                    // The length of the extra field comes low byte first; m_need was zeroed above
                    // because the bytes are ORed in.
                    m_need |= BITS(8) << (8 * m_have++);
                    DROP_BITS(8);
                }
            }
            m_have = 0;
            m_step = kExtra;
            break;
        case kExtra:
            while (m_need != 0) {
                NEED_BITS(8);
                DROP_BITS(8);
                m_need--;
            }
            m_step = kName;
            break;
        case kName:
        case kComment:
            // Both fields are zero-terminated strings that are skipped. After a suspension in
            // mid-string the search for the zero just goes on.
            if (m_flags & (m_step == kName ? 0x08 : 0x10)) {
                for (;;) {
                    NEED_BITS(8);
                    u32 b = BITS(8);
                    DROP_BITS(8);
                    if (b == 0) break;
                }
            }
            m_step = (m_step == kName) ? kComment : kHeaderCrc;
            break;
        case kHeaderCrc:
            // The header checksum is skipped, not compared.
            if (m_flags & 0x02) {
                NEED_BITS(16);
                DROP_BITS(16);
            }
            m_step = kBlockHeader;
            break;
        case kBlockHeader: {
            NEED_BITS(3);
            m_final = BITS(1) != 0;
            // The final flag is the lowest bit and the type the two above it: the value 3 means a
            // final block with type 1, the fixed codes.
            u32 type = BITS(3) >> 1;
            DROP_BITS(3);
            if (type == 0) {
                // Stored data starts on a byte boundary. Input is added in whole bytes, so m_bits
                // & 7 is what remains of the current byte.
                DROP_BITS(m_bits & 7);
                m_step = kStoredLen;
            } else if (type == 1) {
                if (!BuildFixed()) {
                    *consumed = u32(in - data);
                    return Fail(kGzNoMemory);
                }
                m_step = kCodes;
            } else if (type == 2) {
                m_step = kTableHeader;
            } else {
                goto data_error;
            }
            break;
        }
        case kStoredLen: {
            NEED_BITS(32);
            u32 len = BITS(16);
            u32 nlen = u32(m_hold >> 16) & 0xFFFF;
            // The length is followed by its complement: 5 must come with 0xFFFA.
            if (nlen != (~len & 0xFFFF)) goto data_error;
            DROP_BITS(32);
            m_length = len;
            m_step = kStored;
            break;
        }
        case kStored:
            while (m_length != 0) {
                if (m_wpos == kWindowSize) goto suspend;
                u32 room = kWindowSize - m_wpos;
                u32 n = m_length < room ? m_length : room;
                // Tested before n is cut to the available input, so a run that would pass the
                // limit fails before any of it is copied.
                if (m_totalOut + n > m_limit) goto too_large;
                // Whole bytes still in the bit buffer come before those at in, so they go out
                // first, one at a time. As the buffer is byte-aligned here, fewer than 8 bits
                // means it is empty.
                if (m_bits >= 8) {
                    n = 1;
                    m_window[m_wpos] = u8(BITS(8));
                    DROP_BITS(8);
                } else {
                    // Without this test an empty piece would give n = 0 and loop forever.
                    if (in == end) goto suspend;
                    if (n > u32(end - in)) n = u32(end - in);
                    memcpy(m_window + m_wpos, in, n);
                    in += n;
                }
                m_wpos += n;
                m_length -= n;
                m_memberOut += n;
                m_totalOut += n;
            }
            m_step = m_final ? kTrailer : kBlockHeader;
            break;
        case kTableHeader:
            // All three counts are awaited together, so a suspension cannot fall between them.
            // They give at most 288 + 32 lengths.
            NEED_BITS(14);
            m_nlen = BITS(5) + 257;
            DROP_BITS(5);
            m_ndist = BITS(5) + 1;
            DROP_BITS(5);
            m_ncode = BITS(4) + 4;
            DROP_BITS(4);
            // Lengths that the block does not send count as 0, meaning an unused symbol.
            memset(m_lens, 0, 19);
            m_index = 0;
            m_step = kCodeLengthLens;
            break;
        case kCodeLengthLens: {
            while (m_index < m_ncode) {
                NEED_BITS(3);
                m_lens[kDeflateCodeLengthOrder[m_index++]] = u8(BITS(3));
                DROP_BITS(3);
            }
            // The table of the code-length code is held in m_lit for the time being; its codes
            // have at most 7 bits.
            m_litWidth = 7;
            // All-zero, incomplete or over-subscribed code-length codes fail.
            i32 rc = ZipHuftBuild(m_lens, 19, 19, nullptr, nullptr, &m_lit, &m_litWidth);
            if (rc == 3) goto no_memory;
            if (rc != 0 || m_lit == nullptr) goto data_error;
            m_index = 0;
            m_step = kCodeLengths;
            break;
        }
        case kCodeLengths: {
            const u32 total = m_nlen + m_ndist;
            while (m_index < total) {
                CHuft e;
                DECODE(m_lit, m_litWidth, e);
                if (e.val < 16) {
                    DROP_BITS(e.bits);
                    m_lens[m_index++] = u8(e.val);
                    continue;
                }
                u32 extra = e.val == 16 ? 2 : e.val == 17 ? 3 : 7;
                // Waits for the code and its extra bits together. If the code were dropped first,
                // a suspension would resume by reading the extra bits as a new code.
                NEED_BITS(e.bits + extra);
                DROP_BITS(e.bits);
                // Code 18 with extra value 5 stands for 5 + 11 = 16 zero lengths.
                u32 repeat = BITS(extra) + (e.val == 18 ? 11 : 3);
                DROP_BITS(extra);
                // Repeat code 16 as the first code repeats a length of 0.
                u8 len = (e.val == 16 && m_index > 0) ? m_lens[m_index - 1] : 0;
                // A repeat may run from the literal lengths into the distance lengths, which form
                // one sequence, but not past the end of both.
                if (m_index + repeat > total) goto data_error;
                memset(m_lens + m_index, len, repeat);
                m_index += repeat;
            }
            // Releases the code-length table before m_lit is overwritten by the block's own one.
            FreeTables();
            m_litWidth = 9;
            m_distWidth = 6;
            i32 rc = ZipHuftBuild(m_lens, m_nlen, 257, kDeflateLengthBase, kDeflateLengthExtra, &m_lit, &m_litWidth);
            if (rc == 3) goto no_memory;
            if (rc != 0 || m_lit == nullptr) goto data_error;
            // An incomplete distance code (one code, or none) is valid deflate.
            rc = ZipHuftBuild(m_lens + m_nlen, m_ndist, 0, kDeflateDistBase, kDeflateDistExtra, &m_dist, &m_distWidth);
            if (rc == 3) goto no_memory;
            // Result 1, an incomplete code, passes. If there is no table at all, kDistance rejects
            // the first match that needs one.
            if (rc == 2) goto data_error;
            m_step = kCodes;
            break;
        }
        case kCodes:
            for (;;) {
                // The fast loop needs enough input ahead to skip its checks. Near the end of the
                // piece or window, symbols are decoded singly below, and the fast loop is tried
                // again after each literal.
                if (end - in >= kInflateFastInput && m_wpos <= kFastRoom) {
                    const i32 rc = FastCodes(&in, data, end);
                    if (rc == kInflateFastBlockEnd) {
                        FreeTables();
                        m_step = m_final ? kTrailer : kBlockHeader;
                        break;
                    }
                    if (rc == kInflateFastBad) goto data_error;
                }
                // Suspends before a code is taken, so that a literal always has a free place.
                if (m_wpos == kWindowSize) goto suspend;
                CHuft e;
                DECODE(m_lit, m_litWidth, e);
                DROP_BITS(e.bits);
                if (e.op == kHuftLiteral) {
                    // Output of exactly the limit is allowed; the next literal fails.
                    if (m_totalOut >= m_limit) goto too_large;
                    m_window[m_wpos++] = u8(e.val);
                    m_memberOut++;
                    m_totalOut++;
                    continue;
                }
                if (e.op == kHuftEnd) {
                    FreeTables();
                    m_step = m_final ? kTrailer : kBlockHeader;
                } else if (e.op > 16) {
                    goto data_error;
                } else {
                    // Holds the base length until the extra bits are added: base 19 with two extra
                    // bits of value 3 gives 22.
                    m_length = e.val;
                    m_extraBits = e.op;
                    m_step = kLengthExtra;
                }
                break;
            }
            break;
        case kLengthExtra:
            NEED_BITS(m_extraBits);
            m_length += BITS(m_extraBits);
            DROP_BITS(m_extraBits);
            m_step = kDistance;
            break;
        case kDistance: {
            if (m_dist == nullptr) goto data_error;
            CHuft e;
            DECODE(m_dist, m_distWidth, e);
            if (e.op > 16) goto data_error;
            DROP_BITS(e.bits);
            m_distance = e.val;
            m_extraBits = e.op;
            m_step = kDistanceExtra;
            break;
        }
        case kDistanceExtra:
            NEED_BITS(m_extraBits);
            m_distance += BITS(m_extraBits);
            DROP_BITS(m_extraBits);
            // A distance before the member's first byte would copy stale data.
            if (m_distance > m_memberOut) goto data_error;
            // The whole match is tested here, so kCopy needs no limit check.
            if (m_totalOut + m_length > m_limit) goto too_large;
            m_step = kCopy;
            break;
        case kCopy:
            while (m_length != 0) {
                // A match may cross the window's end: m_length keeps what is left, and copying
                // goes on at position 0 after Deliver.
                if (m_wpos == kWindowSize) goto suspend;
                u32 room = kWindowSize - m_wpos;
                u32 n = m_length < room ? m_length : room;
                u32 src = (m_wpos - m_distance) & kWindowMask;
                // A block copy is allowed when the source lies wholly before or wholly behind the
                // target without wrapping. Position 100, distance 1 and length 5 fail both tests,
                // and the loop repeats byte 99 five times. At distance 32768 source and target
                // coincide, and the bytes simply stay.
                if (src + n <= m_wpos || (src >= m_wpos + n && src + n <= kWindowSize)) {
                    memcpy(m_window + m_wpos, m_window + src, n);
                } else {
                    // Overlapping or wrapping source: byte by byte repeats the pattern.
                    for (u32 i = 0; i < n; i++) m_window[m_wpos + i] = m_window[(src + i) & kWindowMask];
                }
                m_wpos += n;
                m_length -= n;
                m_memberOut += n;
                m_totalOut += n;
            }
            m_step = kCodes;
            break;
        case kTrailer:
            // Drops the rest of the last byte. When the step is resumed the buffer is already
            // aligned, so this drops nothing more.
            DROP_BITS(m_bits & 7);
            // Brings in the bytes since the last suspension before the checksum is compared.
            UpdateCrc();
            while (m_have < 8) {
                NEED_BITS(8);
                m_header[m_have++] = u8(BITS(8));
                DROP_BITS(8);
            }
            {
                u32 crc = m_header[0] | u32(m_header[1]) << 8 | u32(m_header[2]) << 16 | u32(m_header[3]) << 24;
                u32 size = m_header[4] | u32(m_header[5]) << 8 | u32(m_header[6]) << 16 | u32(m_header[7]) << 24;
                // The checksum is stored inverted, and the size modulo 2^32: a member of 4 GiB + 5
                // bytes stores 5.
                if (crc != ~m_crc || size != u32(m_memberOut)) {
                    *consumed = u32(in - data);
                    return Fail(kGzCheckError);
                }
            }
            m_have = 0;
            // From here on a wrong signature is reported as trailing data.
            m_memberDone = true;
            m_step = kMemberEnd;
            break;
        case kMemberEnd:
            // After a member comes the next member, or zero bytes that pad
            // the file (as tape and block devices leave them; gzip accepts them).
            if (in == end && m_bits == 0) goto suspend;
            NEED_BITS(8);
            // The byte is only peeked at, so kHeader reads it again as its first.
            m_step = BITS(8) == 0 ? kPadding : kHeader;
            break;
        case kPadding:
            // Leaves through the suspension when input runs out. Once padding has begun, even
            // another valid member is refused as trailing data.
            for (;;) {
                NEED_BITS(8);
                if (BITS(8) != 0) {
                    *consumed = u32(in - data);
                    return Fail(kGzTrailingData);
                }
                DROP_BITS(8);
            }
        default:
            return false;
        }
    }
suspend:
    // The caller may rewind the window next, so the checksum must be brought up to date now.
    UpdateCrc();
    *consumed = u32(in - data);
    return true;
data_error:
    *consumed = u32(in - data);
    return Fail(kGzDataError);
too_large:
    *consumed = u32(in - data);
    return Fail(kGzTooLarge);
no_memory:
    *consumed = u32(in - data);
    return Fail(kGzNoMemory);
}
