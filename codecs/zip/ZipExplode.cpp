#include "codecs/zip/ZipExplode.h"

#include <cstring>

#include "codecs/zip/ZipInflate.h"

namespace {

constexpr u64 kWideDistanceInput = 200000;  // more input than this: distance lookups 8 bits wide

// Length tree bases: 3-66 with a literal tree, 2-65 without; code 63 takes
// 8 more bits. Distance tree values are the high bits themselves.
struct Tables {
    u16 length3[64], length2[64], high[64];
    u8 lengthExtra[64], none[64];
    Tables() {
        for (u32 i = 0; i < 64; i++) {
            length3[i] = u16(i + 3);
            length2[i] = u16(i + 2);
            high[i] = u16(i);
            lengthExtra[i] = i == 63 ? 8 : 0;
            none[i] = 0;
        }
    }
};
const Tables kTables;

inline u32 Mask(u32 n) { return (1u << n) - 1; }

// The decoder state in locals; reads past the end of the data give zero
// bytes (they show in the input check at the end).
class Exploder {
public:
    explicit Exploder(ZipEntryReader* r) : m_r(r), m_win(r->window) {}

    i32 Run();

private:
    void Pull() {
        int c = m_r->NextByte();
        if (c < 0) c = 0;
        m_bb |= u32(c) << m_bk;
        m_bk += 8;
    }
    u32 Take(u32 n) {
        while (m_bk < n) Pull();
        u32 v = m_bb & Mask(n);
        m_bb >>= n;
        m_bk -= n;
        return v;
    }
    // Shannon-Fano codes are stored with their bits inverted: the lookup
    // indexes with the complement of the next bits. Returns false on an
    // invalid code.
    bool Decode(const CHuft* t, u32 width, CHuft* out) {
        while (!ZipHuftLookup(t, width, ~m_bb, m_bk, out)) Pull();
        m_bb >>= out->bits;
        m_bk -= out->bits;
        return out->op != kHuftInvalid;
    }
    i32 ReadAndBuild(u32 n, const u16* base, const u8* extra, CHuft** table, u32* width);
    i32 Produce();

    ZipEntryReader* m_r;
    u8* m_win;
    u32 m_wp = 0;
    u32 m_bb = 0;
    u32 m_bk = 0;
    u64 m_produced = 0;
    CHuft* m_lit = nullptr;
    CHuft* m_len = nullptr;
    CHuft* m_dist = nullptr;
    u32 m_litWidth = 9, m_lenWidth = 7, m_distWidth = 7;
};

i32 Exploder::ReadAndBuild(u32 n, const u16* base, const u8* extra, CHuft** table, u32* width) {
    u8 lengths[256];
    i32 rc = ZipReadTree(m_r, lengths, n);
    if (rc != 0) return rc;
    rc = ZipHuftBuild(lengths, n, base == nullptr ? n : 0, base, extra, table, width);
    return rc;  // 1 (incomplete) is kExplodeBadCode; 2 and 3 pass through
}

i32 Exploder::Produce() {
    bool literalTree = (m_r->flags & 4) != 0;
    u32 lowBits = (m_r->flags & 2) ? 7 : 6;
    u64 left = m_r->uncompressedSize;
    while (left > 0) {
        if (Take(1)) {
            u8 byte;
            if (literalTree) {
                CHuft e;
                if (!Decode(m_lit, m_litWidth, &e)) return kExplodeBadCode;
                byte = u8(e.val);
            } else {
                byte = u8(Take(8));
            }
            m_produced++;
            left--;
            if (m_r->PutWindowByte(&m_wp, byte) != 0) return kZipWriteError;
            continue;
        }
        u32 low = Take(lowBits);
        CHuft e;
        if (!Decode(m_dist, m_distWidth, &e)) return kExplodeBadCode;
        u32 distance = 1 + low + (u32(e.val) << lowBits);
        if (!Decode(m_len, m_lenWidth, &e)) return kExplodeBadCode;
        u32 length = e.val;
        if (e.op != 0) length += Take(e.op);
        // Never reach before the entry's first byte: the window may still
        // hold an earlier entry or stale memory there.
        if (distance > m_produced) return kExplodeBadCode;
        // Output ends at the uncompressed size, even inside a match.
        if (length > left) length = u32(left);
        left -= length;
        m_produced += length;
        if (m_r->CopyMatch(&m_wp, length, distance) != 0) return kZipWriteError;
    }
    return m_r->Flush(m_win, m_wp);
}

i32 Exploder::Run() {
    i64 start = m_r->remaining + m_r->inCount;
    i32 rc = 0;
    if (m_r->flags & 4) rc = ReadAndBuild(256, nullptr, nullptr, &m_lit, &m_litWidth);
    if (rc == 0) {
        const u16* base = (m_r->flags & 4) ? kTables.length3 : kTables.length2;
        rc = ReadAndBuild(64, base, kTables.lengthExtra, &m_len, &m_lenWidth);
    }
    if (rc == 0) {
        if (m_r->remaining + m_r->inCount > i64(kWideDistanceInput)) m_distWidth = 8;
        rc = ReadAndBuild(64, kTables.high, kTables.none, &m_dist, &m_distWidth);
    }
    if (rc == 0) rc = Produce();
    ZipHuftFree(m_lit);
    ZipHuftFree(m_len);
    ZipHuftFree(m_dist);
    m_r->windowPos = m_wp;
    if (rc != 0) return rc;
    // Every compressed byte must have been used, no more and no fewer.
    i64 unused = m_r->remaining + m_r->inCount + i64(m_bk / 8);
    if (unused != 0) {
        m_r->usedBytes = start - unused;
        return kExplodeInputLeft;
    }
    return 0;
}

}  // namespace

i32 ZipReadTree(ZipEntryReader* reader, u8* lengths, u32 n) {
    int c = reader->NextByte();
    if (c < 0) return kExplodeBadTree;
    u32 bytes = u32(c) + 1, filled = 0;
    while (bytes-- > 0) {
        c = reader->NextByte();
        if (c < 0) return kExplodeBadTree;
        u32 count = (u32(c) >> 4) + 1, length = (u32(c) & 15) + 1;
        if (count > n - filled) return kExplodeBadTree;
        memset(lengths + filled, int(length), count);
        filled += count;
    }
    return filled == n ? 0 : kExplodeBadTree;
}

i32 ZipExplode(ZipEntryReader* reader) {
    Exploder exploder(reader);
    return exploder.Run();
}
