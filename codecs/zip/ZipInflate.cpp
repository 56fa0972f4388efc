#include "codecs/zip/ZipInflate.h"

#include <cstring>

#include "codecs/zip/DeflateTables.h"

namespace {

constexpr u8 kBad = kHuftInvalid;

// Deflate64's own tables: symbol 285 has base 3 with 16 extra bits, and
// distance codes 30 and 31 are valid with 14 extra bits.
constexpr u16 kLengthBase64[31] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19, 23, 27, 31,
                                   35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3, 0, 0};
constexpr u8 kLengthExtra64[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                   3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16, kBad, kBad};
constexpr u8 kDistExtra64[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

constexpr u32 kWindow = ZipEntryReader::kWindowSize;

// Block results: 0 done, 1 and 2 bad data, 3 no memory, -1 data ended early,
// kZipWriteError a short write.
constexpr i32 kEnded = -1;

inline u32 Mask(u32 n) { return (1u << n) - 1; }

// Eight input bytes as a little-endian number.
inline u64 Load64(const u8* p) {
    u64 v;
    memcpy(&v, p, sizeof(v));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// The fast loop runs while this many input bytes are buffered: one symbol
// reads at most two 8-byte words.
constexpr i32 kFastInput = 16;
// Result of the fast loop when the buffered input runs low.
constexpr i32 kFastLow = 100;

// The decoder state in locals for speed; it goes back to the reader when
// decoding ends.
class Inflater {
public:
    explicit Inflater(ZipEntryReader* r)
        : m_r(r), m_win(r->window), m_wp(r->windowPos), m_bb(r->bitBuf), m_bk(r->bitCount),
          m_produced(r->produced) {}
    ~Inflater() {
        m_r->windowPos = m_wp;
        m_r->bitBuf = m_bb;
        m_r->bitCount = m_bk;
        m_r->produced = m_produced;
    }

    i32 Run(bool deflate64);

private:
    // Adds one input byte to the bit buffer (which holds at most 24 bits
    // here); false at the end of the data.
    bool Pull() {
        int c = m_r->NextByte();
        if (c < 0) return false;
        m_bb |= u32(c) << m_bk;
        m_bk += 8;
        return true;
    }
    // Tops the bit buffer up from bytes already buffered, without a refill.
    void Prefill() {
        while (m_bk <= 24 && m_r->inCount > 0) {
            m_r->inCount--;
            m_bb |= u32(*m_r->inPtr++) << m_bk;
            m_bk += 8;
        }
    }
    bool Need(u32 n) {
        while (m_bk < n)
            if (!Pull()) return false;
        return true;
    }
    u32 Take(u32 n) {
        u32 v = m_bb & Mask(n);
        m_bb >>= n;
        m_bk -= n;
        return v;
    }
    // Decodes one code; false when the data ends first.
    bool Decode(const CHuft* t, u32 width, CHuft* out) {
        while (!ZipHuftLookup(t, width, m_bb, m_bk, out))
            if (!Pull()) return false;
        Take(out->bits);
        return true;
    }
    bool PutByte(u8 b) {
        m_produced++;
        return m_r->PutWindowByte(&m_wp, b) == 0;
    }

    i32 Stored();
    i32 Dynamic();
    i32 Fast(const CHuft* tl, u32 bl, const CHuft* td, u32 bd);
    i32 Codes(const CHuft* tl, u32 bl, const CHuft* td, u32 bd);
    i32 Copy(u32 length, u32 distance);
    i32 BuildFixed();

    ZipEntryReader* m_r;
    u8* m_win;
    u32 m_wp;
    u32 m_bb;
    u32 m_bk;
    u64 m_produced;
};

i32 Inflater::Copy(u32 length, u32 distance) {
    // Never reach before the entry's first byte: the window may still hold
    // an earlier entry or stale memory there.
    if (distance > m_produced) return 1;
    m_produced += length;
    return m_r->CopyMatch(&m_wp, length, distance);
}

// Decodes symbols while the input buffer holds kFastInput bytes or more:
// bit buffer (64 bits), bit count, window position and input pointer live in
// locals, the bit buffer is topped up with whole 8-byte loads, and matches
// that do not wrap around the window are copied in place, 8 bytes at a time
// where the distance allows. Returns kFastLow when the input runs low (the
// caller goes on symbol by symbol), otherwise what Codes would return.
i32 Inflater::Fast(const CHuft* tl, u32 bl, const CHuft* td, u32 bd) {
    u8* in = m_r->inPtr;
    const u8* const start = in;
    const u8* const end = in + m_r->inCount;
    u64 bb = m_bb;
    u32 bk = m_bk;
    u8* const win = m_win;
    u32 wp = m_wp;
    u64 produced = m_produced;
    const u64 litMask = Mask(bl), distMask = Mask(bd);
    i32 rc = kFastLow;
    // After a refill the buffer holds 56 to 63 bits; the bits above the count
    // are the next input bits, so a later refill ORs the same values there.
#define VX_REFILL()                        \
    bb |= Load64(in) << bk;                \
    in += (63 - bk) >> 3;                  \
    bk |= 56;
#define VX_LOOKUP(t, width, mask)                                                   \
    e = t[bb & (mask)];                                                            \
    if (e.op > kHuftLink && e.op < kHuftInvalid) {                                 \
        const CHuft sub = t[e.val + ((bb >> (width)) & Mask(e.op - kHuftLink))];   \
        e = sub;                                                                   \
        e.bits = u8((width) + sub.bits);                                           \
    }                                                                              \
    bb >>= e.bits;                                                                 \
    bk -= e.bits;
    while (end - in >= kFastInput) {
        CHuft e;
        VX_REFILL()
        VX_LOOKUP(tl, bl, litMask)
        if (e.op == kHuftLiteral) {
            produced++;
            win[wp++] = u8(e.val);
            if (wp == kWindow) {
                wp = 0;
                if (m_r->Flush(win, kWindow) != 0) {
                    rc = kZipWriteError;
                    break;
                }
            }
            continue;
        }
        if (e.op == kHuftEnd) {
            rc = 0;
            break;
        }
        if (e.op > 16 || td == nullptr) {
            rc = 1;
            break;
        }
        // Up to 16 extra length bits fit: at least 41 bits remain after a
        // primary and a subtable code of 15 bits together.
        const u32 length = e.val + u32(bb & Mask(e.op));
        bb >>= e.op;
        bk -= e.op;
        VX_REFILL()
        VX_LOOKUP(td, bd, distMask)
        if (e.op > 16) {
            rc = 1;
            break;
        }
        const u32 distance = e.val + u32(bb & Mask(e.op));
        bb >>= e.op;
        bk -= e.op;
        // Never reach before the entry's first byte.
        if (distance > produced) {
            rc = 1;
            break;
        }
        produced += length;
        if (distance <= wp && length < kWindow - wp) {
            // Source and destination lie inside the window without wrapping,
            // and the window does not fill up: one bounds check for the match.
            u8* d = win + wp;
            const u8* src = d - distance;
            u32 i = 0;
            if (distance >= 8) {
                // Each 8-byte piece reads only bytes that are already final.
                // Nothing is written past the match: the bytes ahead of the
                // window position are still history for long distances.
                for (; i + 8 <= length; i += 8) memcpy(d + i, src + i, 8);
            }
            for (; i < length; i++) d[i] = src[i];
            wp += length;
        } else {
            const i32 copied = m_r->CopyMatch(&wp, length, distance);
            if (copied != 0) {
                rc = copied;
                break;
            }
        }
    }
#undef VX_LOOKUP
#undef VX_REFILL
    // Whole bytes read ahead go back to the input, so that the bit buffer
    // again holds at most 32 bits and no bits beyond its count.
    while (bk >= 8 && in > start) {
        in--;
        bk -= 8;
    }
    m_bb = u32(bb & ((u64(1) << bk) - 1));
    m_bk = bk;
    m_wp = wp;
    m_produced = produced;
    m_r->inCount -= i32(in - start);
    m_r->inPtr = in;
    return rc;
}

i32 Inflater::Codes(const CHuft* tl, u32 bl, const CHuft* td, u32 bd) {
    for (;;) {
        if (m_r->inCount >= kFastInput) {
            const i32 rc = Fast(tl, bl, td, bd);
            if (rc != kFastLow) return rc;
        }
        Prefill();
        CHuft e;
        if (!Decode(tl, bl, &e)) return kEnded;
        if (e.op == kHuftLiteral) {
            m_produced++;
            if (m_r->PutWindowByte(&m_wp, u8(e.val)) != 0) return kZipWriteError;
            continue;
        }
        if (e.op == kHuftEnd) return 0;
        if (e.op > 16) return 1;
        u32 base = e.val;
        if (!Need(e.op)) return kEnded;
        u32 length = base + Take(e.op);
        if (td == nullptr) return 1;
        if (!Decode(td, bd, &e)) return kEnded;
        if (e.op > 16) return 1;
        if (!Need(e.op)) return kEnded;
        u32 distance = e.val + Take(e.op);
        i32 rc = Copy(length, distance);
        if (rc != 0) return rc;
    }
}

i32 Inflater::Stored() {
    Take(m_bk & 7);
    if (!Need(16)) return kEnded;
    u32 length = Take(16);
    if (!m_r->storedVariant) {
        if (!Need(16)) return kEnded;
        if (Take(16) != (~length & 0xFFFF)) return 1;
    }
    // Whole bytes still in the bit buffer come first.
    while (length > 0 && m_bk >= 8) {
        if (!PutByte(u8(Take(8)))) return kZipWriteError;
        length--;
    }
    while (length > 0) {
        if (m_r->inCount == 0) {
            if (m_r->Refill() < 0) return kEnded;
            m_r->inPtr--;  // put the byte Refill took back
            m_r->inCount++;
        }
        u32 n = length;
        if (n > u32(m_r->inCount)) n = u32(m_r->inCount);
        if (n > kWindow - m_wp) n = kWindow - m_wp;
        memcpy(m_win + m_wp, m_r->inPtr, n);
        m_r->inPtr += n;
        m_r->inCount -= i32(n);
        m_wp += n;
        m_produced += n;
        length -= n;
        if (m_wp == kWindow) {
            if (m_r->Flush(m_win, kWindow) != 0) return kZipWriteError;
            m_wp = 0;
        }
    }
    return 0;
}

i32 Inflater::Dynamic() {
    if (!Need(14)) return kEnded;
    u32 nlit = 257 + Take(5);
    u32 ndist = 1 + Take(5);
    u32 ncode = 4 + Take(4);
    u8 lens[288 + 32];
    memset(lens, 0, 19);
    for (u32 i = 0; i < ncode; i++) {
        if (!Need(3)) return kEnded;
        lens[kDeflateCodeLengthOrder[i]] = u8(Take(3));
    }
    CHuft* tc;
    u32 bc = 7;
    i32 rc = ZipHuftBuild(lens, 19, 19, nullptr, nullptr, &tc, &bc);
    if (rc != 0 || tc == nullptr) {
        ZipHuftFree(tc);
        return rc == 0 ? 1 : rc;
    }
    u32 total = nlit + ndist, i = 0;
    u8 prev = 0;  // a repeat before any length repeats 0
    rc = 0;
    while (i < total) {
        CHuft e;
        if (!Decode(tc, bc, &e)) {
            rc = kEnded;
            break;
        }
        u32 sym = e.val, repeat, value;
        if (sym < 16) {
            lens[i++] = prev = u8(sym);
            continue;
        }
        u32 extraBits = sym == 16 ? 2 : sym == 17 ? 3 : 7;
        if (!Need(extraBits)) {
            rc = kEnded;
            break;
        }
        repeat = (sym == 16 ? 3 : sym == 17 ? 3 : 11) + Take(extraBits);
        value = sym == 16 ? prev : 0;
        if (sym != 16) prev = 0;
        if (repeat > total - i) {
            rc = 1;
            break;
        }
        memset(lens + i, int(value), repeat);
        i += repeat;
    }
    ZipHuftFree(tc);
    if (rc != 0) return rc;

    CHuft *tl, *td;
    u32 bl = 9, bd = 6;
    rc = ZipHuftBuild(lens, nlit, 257, m_r->lengthBase, m_r->lengthExtra, &tl, &bl);
    if (rc != 0 || tl == nullptr) {
        ZipHuftFree(tl);
        return rc == 0 ? 1 : rc;
    }
    rc = ZipHuftBuild(lens + nlit, ndist, 0, kDeflateDistBase, m_r->distExtra, &td, &bd);
    // An incomplete distance code is fine; none at all only without lengths.
    if (rc == 1) rc = 0;
    if (rc == 0 && td == nullptr && nlit != 257) rc = 1;
    if (rc == 0) rc = Codes(tl, bl, td, bd);
    ZipHuftFree(tl);
    ZipHuftFree(td);
    return rc;
}

i32 Inflater::BuildFixed() {
    if (m_r->fixedLit != nullptr) return 0;
    u8 lens[288];
    for (u32 i = 0; i < 288; i++) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    m_r->fixedLitWidth = 7;
    i32 rc = ZipHuftBuild(lens, 288, 257, m_r->lengthBase, m_r->lengthExtra, &m_r->fixedLit, &m_r->fixedLitWidth);
    if (rc != 0) return rc;
    for (u32 i = 0; i < 32; i++) lens[i] = 5;
    m_r->fixedDistWidth = 5;
    return ZipHuftBuild(lens, 32, 0, kDeflateDistBase, m_r->distExtra, &m_r->fixedDist, &m_r->fixedDistWidth);
}

i32 Inflater::Run(bool deflate64) {
    m_r->lengthBase = deflate64 ? kLengthBase64 : kDeflateLengthBase;
    m_r->lengthExtra = deflate64 ? kLengthExtra64 : kDeflateLengthExtra;
    m_r->distExtra = deflate64 ? kDistExtra64 : kDeflateDistExtra;
    bool last = false;
    i32 rc = 0;
    while (!last && rc == 0) {
        if (!Need(3)) {
            rc = kEnded;
            break;
        }
        last = Take(1) != 0;
        switch (Take(2)) {
            case 0: rc = Stored(); break;
            case 1:
                rc = BuildFixed();
                if (rc == 0) rc = Codes(m_r->fixedLit, m_r->fixedLitWidth, m_r->fixedDist, m_r->fixedDistWidth);
                break;
            case 2: rc = Dynamic(); break;
            default: rc = 2; break;
        }
    }
    if (rc == kZipWriteError) return rc;
    if (rc != 0) {
        // What decoded before the fault goes out, less its last byte.
        if (m_wp >= 2) m_r->Flush(m_win, m_wp - 1);
        return kZipDataError;
    }
    return m_r->Flush(m_win, m_wp);
}

}  // namespace

i32 ZipInflate(ZipEntryReader* reader, bool deflate64) {
    Inflater inflater(reader);
    return inflater.Run(deflate64);
}
