#pragma once
// The fast symbol loop of deflate decoding, shared by the ZIP entry reader
// and the gzip reader. It runs while the input holds kInflateFastInput bytes
// or more: the bit buffer (64 bits), bit count, window position and input
// pointer live in locals, the bit buffer is topped up with whole 8-byte
// loads, and a match that needs no wrap is copied in place, 8 bytes at a
// time where the distance allows. The window and what happens at its end
// belong to the caller's window policy (see InflateFast below).

#include <cstring>

#include "codecs/zip/ZipHuft.h"

// Input bytes the loop needs buffered: one symbol reads at most two 8-byte
// words.
constexpr long kInflateFastInput = 16;

// Results of InflateFast; a policy's own failure codes pass through as they
// are (they must differ from these).
constexpr int kInflateFastLow = 100;     // input ran low, or the policy asked to stop
constexpr int kInflateFastBlockEnd = 0;  // end-of-block code
constexpr int kInflateFastBad = 1;       // bad code or a distance before the first byte

// The decoder state the loop reads and writes back.
struct InflateFastState {
    const u8* in;      // next input byte
    const u8* start;   // first byte of the caller's buffer: read-ahead goes back no further
    const u8* end;     // end of the buffered input
    u64 bits;          // bit buffer, least significant bit first; no bits above count
    u32 count;         // bits held
    u8* window;
    u32 pos;           // window position
    u64 produced;      // output so far, for the distance check
};

// Eight input bytes as a little-endian number.
inline u64 InflateLoad64(const u8* p) {
    u64 v;
    memcpy(&v, p, sizeof(v));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Decodes symbols with the tables tl/bl (literals and lengths) and td/bd
// (distances; null when the block has none). The policy supplies:
//   bool Stop(u32 pos, u64 produced)   before each symbol: leave the loop
//   int AfterLiteral(u32* pos)         after a literal at the window's end
//   u32 Size()                         window size (a power of two)
//   int CopyWrapped(u32* pos, u32 length, u32 distance)
//                                      a match that wraps around the window
// On return the whole bytes read ahead have gone back to the input (down to
// state->start), so that no bits above the count are held.
template <class Policy>
int InflateFast(InflateFastState* state, const CHuft* tl, u32 bl, const CHuft* td, u32 bd, Policy& policy) {
    const u8* in = state->in;
    const u8* const end = state->end;
    u64 bb = state->bits;
    u32 bk = state->count;
    u8* const win = state->window;
    u32 wp = state->pos;
    u64 produced = state->produced;
    const u32 size = policy.Size();
    const u64 litMask = (u64(1) << bl) - 1, distMask = (u64(1) << bd) - 1;
    int rc = kInflateFastLow;
    // After a refill the buffer holds 56 to 63 bits; the bits above the count
    // are the next input bits, so a later refill ORs the same values there.
    auto refill = [&] {
        bb |= InflateLoad64(in) << bk;
        in += (63 - bk) >> 3;
        bk |= 56;
    };
    auto lookup = [&](const CHuft* t, u32 width, u64 mask) {
        CHuft e = t[bb & mask];
        if (e.op > kHuftLink && e.op < kHuftInvalid) {
            const CHuft sub = t[e.val + ((bb >> width) & ((u64(1) << (e.op - kHuftLink)) - 1))];
            e = sub;
            e.bits = u8(width + sub.bits);
        }
        bb >>= e.bits;
        bk -= e.bits;
        return e;
    };
    while (end - in >= kInflateFastInput && !policy.Stop(wp, produced)) {
        refill();
        CHuft e = lookup(tl, bl, litMask);
        if (e.op == kHuftLiteral) {
            produced++;
            win[wp++] = u8(e.val);
            if (wp == size) {
                const int done = policy.AfterLiteral(&wp);
                if (done != 0) {
                    rc = done;
                    break;
                }
            }
            continue;
        }
        if (e.op == kHuftEnd) {
            rc = kInflateFastBlockEnd;
            break;
        }
        if (e.op > 16 || td == nullptr) {
            rc = kInflateFastBad;
            break;
        }
        // Up to 16 extra length bits fit: at least 41 bits remain after a
        // primary and a subtable code of 15 bits together.
        const u32 length = e.val + u32(bb & ((u64(1) << e.op) - 1));
        bb >>= e.op;
        bk -= e.op;
        refill();
        e = lookup(td, bd, distMask);
        if (e.op > 16) {
            rc = kInflateFastBad;
            break;
        }
        const u32 distance = e.val + u32(bb & ((u64(1) << e.op) - 1));
        bb >>= e.op;
        bk -= e.op;
        // Never reach before the first byte of the entry or member.
        if (distance > produced) {
            rc = kInflateFastBad;
            break;
        }
        produced += length;
        if (distance <= wp && length < size - wp) {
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
            const int copied = policy.CopyWrapped(&wp, length, distance);
            if (copied != 0) {
                rc = copied;
                break;
            }
        }
    }
    // Whole bytes read ahead go back to the input.
    while (bk >= 8 && in > state->start) {
        in--;
        bk -= 8;
    }
    state->in = in;
    state->bits = bb & ((u64(1) << bk) - 1);
    state->count = bk;
    state->pos = wp;
    state->produced = produced;
    return rc;
}
