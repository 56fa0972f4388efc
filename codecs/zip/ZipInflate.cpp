#include "codecs/zip/ZipInflate.h"

#include <cstring>

#include "codecs/zip/DeflateTables.h"
#include "codecs/zip/InflateFast.h"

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

// The fast loop runs while this many input bytes are buffered.
constexpr i32 kFastInput = i32(kInflateFastInput);
// Result of the fast loop when the buffered input runs low.
constexpr i32 kFastLow = kInflateFastLow;

// The reader's 64 KiB window: flushed whenever it fills, matches that wrap
// copied by the reader.
struct ZipWindowPolicy {
    ZipEntryReader* r;
    bool Stop(u32, u64) const { return false; }
    int AfterLiteral(u32* pos) {
        *pos = 0;
        return r->Flush(r->window, kWindow) != 0 ? kZipWriteError : 0;
    }
    u32 Size() const { return kWindow; }
    int CopyWrapped(u32* pos, u32 length, u32 distance) { return r->CopyMatch(pos, length, distance); }
};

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

// Decodes symbols with the shared fast loop while the input buffer holds
// kFastInput bytes or more. Returns kFastLow when the input runs low (the
// caller goes on symbol by symbol), otherwise what Codes would return.
i32 Inflater::Fast(const CHuft* tl, u32 bl, const CHuft* td, u32 bd) {
    InflateFastState state{m_r->inPtr, m_r->inPtr, m_r->inPtr + m_r->inCount, m_bb, m_bk, m_win, m_wp, m_produced};
    ZipWindowPolicy policy{m_r};
    const i32 rc = InflateFast(&state, tl, bl, td, bd, policy);
    // The bit buffer again holds at most 32 bits.
    m_bb = u32(state.bits);
    m_bk = state.count;
    m_wp = state.pos;
    m_produced = state.produced;
    const i32 used = i32(state.in - m_r->inPtr);
    m_r->inCount -= used;
    m_r->inPtr += used;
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
