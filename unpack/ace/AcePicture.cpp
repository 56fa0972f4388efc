// Picture mode (7) of the ACE 2.0 blocked coder: rows of interleaved planes,
// each pixel predicted from its neighbours by the predictor its context
// (the quantised gradients around it) has found best, the residue sent as a
// Golomb-Rice code.
#include <cstdlib>
#include <cstring>

#include "unpack/ace/AceDecode.h"

namespace {

constexpr u32 kContexts = 365;
constexpr u32 kMaxWidth = 1u << 20;  // rows wider than this are damage

// k bits plus 2^k for every following 1 bit, ended by a 0 bit.
u32 ReadCode(AceState* s, u32 k) {
    // The low k bits come first, then the unary part: with k = 2, a remainder of 2 followed by the
    // bits 1, 1, 0 gives 2 + 4 + 4 = 10.
    u32 v = AceGetBits(s, k);
    for (u32 ones = 0; AceGetBits(s, 1) != 0; ones++) {
        // Ends a runaway run of 1 bits. AceStartPicture refuses a width of kMaxWidth, so the cap
        // also marks a bad header value.
        if (ones > kMaxWidth >> k) return kMaxWidth;
        v += 1u << k;
    }
    return v;
}

i32 Quantise(i32 d) {
    // The steps are symmetric, so negating d negates the result: 6 gives 2 and -6 gives -2.
    // DecodeRow relies on this when it folds contexts by sign.
    if (d < -20) return -4;
    if (d < -6) return -3;
    if (d < -2) return -2;
    if (d < 0) return -1;
    if (d == 0) return 0;
    if (d < 3) return 1;
    if (d < 7) return 2;
    if (d <= 20) return 3;
    return 4;
}

// Values past the table count as 12 bits, the length its last entries have too.
u32 BitLength(const AceState* s, u32 v) { return v < sizeof(s->bitLength) ? s->bitLength[v] : 12; }

void ResetContexts(AceState* s) {
    for (auto& set : s->contexts)
        for (AcePictureContext& c : set) {
            c.count = 0;
            // With count still 0 DecodeRow uses this sum itself as the mean, so the first pixel of
            // a context is read with k = 3.
            c.errorSum = 4;
            memset(c.predictorErrors, 0, sizeof(c.predictorErrors));
            c.predictor = 0;
        }
}

// Decodes one row into the current line; false when the data is damage.
void DecodeRow(AceState* s) {
    u32 planes = s->planes, width = s->pictureWidth;
    // Skipping planes bytes of zero margin lets the first pixel read its left neighbours and the
    // last one its upper right neighbour without bounds checks.
    u8* prev = s->lines[0] + planes;
    u8* cur = s->lines[1] + planes;
    for (u32 p = 0; p < planes; p++) {
        u32 planeMode = p == 0 ? 0 : AceGetBits(s, 2);
        // Plane 0 has a context set of its own; the other planes share the second one and go on
        // learning from each other.
        AcePictureContext* set = s->contexts[p == 0 ? 0 : 1];
        for (u32 x = p; x < width; x += planes) {
            i32 a = cur[i32(x) - i32(planes)], b = prev[x], c = prev[i32(x) - i32(planes)], d = prev[x + planes];
            // q runs from -364 to 364 (4 + 36 + 324). Dropping the sign folds mirrored gradients
            // together and leaves the indexes 0 to 364 of the set.
            i32 q = Quantise(c - a) + 9 * Quantise(b - c) + 81 * Quantise(d - b);
            AcePictureContext& ctx = set[q < 0 ? -q : q];
            // k follows the mean residue of the context: a sum of 20 over 4 pixels gives 5, hence
            // k = 3.
            u32 k = BitLength(s, ctx.count != 0 ? ctx.errorSum / ctx.count : ctx.errorSum);
            if (k > 16) k = 16;
            u32 v = ReadCode(s, k);
            // Even codes are positive and odd ones negative: 0, 1, 2, 3 become 0, -1, 1, -2.
            i32 residue = (v & 1) == 0 ? i32(v / 2) : -i32(v / 2) - 1;
            i32 predictions[4] = {b, a, (a + b) / 2, a + b - c};
            u8 pixel = u8(residue + predictions[ctx.predictor]);
            cur[x] = pixel;
            ctx.count++;
            ctx.errorSum += u32(abs(residue));
            // Halving both keeps the mean but gives newer pixels more weight.
            if (ctx.count >= 128) {
                ctx.count = 64;
                ctx.errorSum /= 2;
            }
            bool halve = false;
            for (int k2 = 0; k2 < 4; k2++) {
                i32 miss = i32(i8(u8(predictions[k2] - pixel)));
                // The sum fits a byte: it was below 128 before, and a miss of at most 128 adds at
                // most 8.
                ctx.predictorErrors[k2] = u8(ctx.predictorErrors[k2] + BitLength(s, u32(abs(miss))));
                if (ctx.predictorErrors[k2] >= 128) halve = true;
            }
            if (halve)
                for (u8& e : ctx.predictorErrors) e /= 2;
            u32 best = 0;
            // On a tie the lower predictor index stays.
            for (u32 k2 = 1; k2 < 4; k2++)
                if (ctx.predictorErrors[k2] < ctx.predictorErrors[best]) best = k2;
            ctx.predictor = best;
            // The line keeps the pixel before the plane step, since contexts and predictions work
            // on those values; pictureRow alone gets the final byte.
            u8 out = pixel;
            // Planes are decoded one after another across the row, so x - 1 is the same pixel's
            // byte in the plane before, already final. With pixel 130 and neighbour 100, mode 1
            // gives 102.
            if (planeMode == 1) out = u8(pixel + s->pictureRow[x - 1] - 128);
            if (planeMode == 2) out = u8(pixel + (11 * s->pictureRow[x - 1]) / 16 - 128);
            s->pictureRow[x] = out;
        }
    }
    // The row just decoded is the next row's upper neighbour.
    u8* t = s->lines[0];
    s->lines[0] = s->lines[1];
    s->lines[1] = t;
    memset(s->lines[1], 0, width + 2 * planes);
}

}  // namespace

void AceStartPicture(AceState* s) {
    AceEndItem(s);
    // Every early return below leaves this false, and AceDecodePicture then produces nothing.
    s->pictureReady = false;
    u32 width = ReadCode(s, 12), planes = ReadCode(s, 2);
    if (width == 0 || width >= kMaxWidth || planes == 0 || planes > width) return;
    s->pictureWidth = width;
    s->planes = planes;
    s->lines[0] = static_cast<u8*>(calloc(width + 2 * planes, 1));
    s->lines[1] = static_cast<u8*>(calloc(width + 2 * planes, 1));
    s->pictureRow = static_cast<u8*>(calloc(width, 1));
    if (s->lines[0] == nullptr || s->lines[1] == nullptr || s->pictureRow == nullptr) {
        AceEndItem(s);
        return;
    }
    ResetContexts(s);
    s->pictureRowPos = width;  // no row decoded yet
    s->pictureReady = true;
}

u32 AceDecodePicture(AceState* s, u8* dest, u32 room) {
    if (!s->pictureReady) return 0;
    u32 n = 0;
    while (n < room && s->remaining != 0) {
        // The row position lives in the state, so a row may be split over several calls. The bit
        // that announces a row or a mode switch is read just at a row's end.
        if (s->pictureRowPos == s->pictureWidth) {
            if (AceGetBits(s, 1) == 0) {
                AceReadModeSwitch(s);
                break;
            }
            DecodeRow(s);
            s->pictureRowPos = 0;
        }
        u8 b = s->pictureRow[s->pictureRowPos++];
        dest[n++] = b;
        AceWindowPut(s, b);
        s->remaining--;
    }
    return n;
}
