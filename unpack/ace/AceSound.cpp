// Sound modes (3 to 6) of the ACE 2.0 blocked coder: per channel an
// adaptive linear predictor over the sample differences, whose residues come
// through one of three Huffman codes chosen by the channel's state.
#include <cstdlib>
#include <cstring>

#include "unpack/ace/AceDecode.h"

namespace {

// The last of the 289 symbols; it carries no sample.
constexpr u32 kModeSwitch = 288;
constexpr i32 kWeightLimit = 17;

const u32 kChannelCounts[4] = {1, 2, 3, 3};
// Maps the position in a 4-byte group to a channel. In the third row channel 0 takes every second
// byte, and channels 1 and 2 share the others.
const u8 kChannelMaps[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 2}, {1, 0, 2, 0}};

i32 Signed8(i32 v) { return i32(i8(u8(v))); }

u32 Symbol(AceState* s, u32 code) {
    // Ten bits index the 1024 entries directly, but just the width of the code found is consumed.
    u32 sym = s->soundTables[code][AcePeekBits(s, 10)];
    AceAddBits(s, s->soundWidths[code][sym]);
    return sym;
}

u8 WeightedPrediction(const AceChannel& c) {
    // Weights count in eighths: with weight 8 on a newest difference of 3, the others 0 and last =
    // 100, the result is (24 + 800) / 8 = 103.
    i32 sum = 0;
    for (int k = 0; k < 4; k++) sum += c.weight[k] * c.delta[k];
    return u8((sum + 8 * i32(c.last)) / 8);
}

// Adapts the channel after a sample: trial sums for the weights, the
// predictor-choice sums and the difference terms.
void Learn(AceState* s, AceChannel* c, u8 sample, u8 weighted) {
    // Scaled by 8 to match the weights, so adding or subtracting one delta shows the error a
    // weight one step higher or lower would have made. This has to run before the deltas move on,
    // as the prediction used the old ones.
    i32 e = 8 * Signed8(i32(weighted) - i32(sample));
    for (int k = 0; k < 4; k++) {
        c->errors[2 * k] += u32(abs(e - c->delta[k]));
        c->errors[2 * k + 1] += u32(abs(e + c->delta[k]));
    }
    c->errors[8] += u32(abs(e));
    c->choice[0] += s->bitLength[abs(Signed8(i32(weighted) - i32(sample)))];
    c->choice[1] += s->bitLength[abs(Signed8(i32(c->last) - i32(sample)))];
    i32 d0 = Signed8(i32(sample) - i32(c->last));
    // The change of the difference, so it needs the old delta[0]. With last 100, an old difference
    // of 2 and sample 105, d0 is 5 and d1 is 3.
    i32 d1 = d0 - c->delta[0];
    c->delta[3] = c->delta[2];
    c->delta[2] = c->delta[1];
    c->delta[1] = d1;
    c->delta[0] = d0;
    c->last = sample;
    c->samples++;
    // Every 32 samples at most one weight moves by one step: an even index lowers it, an odd one
    // raises it, and 8 means that no change did better. Ties go to the lower index.
    if (c->samples % 32 == 0) {
        u32 best = 0;
        for (u32 k = 1; k < 9; k++)
            if (c->errors[k] < c->errors[best]) best = k;
        if (best < 8) {
            i32& w = c->weight[best / 2];
            w += (best & 1) ? 1 : -1;
            if (w > kWeightLimit) w = kWeightLimit;
            if (w < -kWeightLimit) w = -kWeightLimit;
        }
        memset(c->errors, 0, sizeof(c->errors));
    }
    if (c->samples % 256 == 0) {
        // Each choice sum keeps only the last 256 samples.
        for (int k = 0; k < 2; k++) {
            // If one block adds 300 and the next 200, the sum goes 300, 500 and then back to 200.
            u32 kept = c->choice[k] - c->choiceSaved[k];
            c->choice[k] = c->choiceSaved[k] = kept;
        }
    }
}

bool ReadSoundTables(AceState* s) {
    // Three codes per channel, at most nine, are all replaced together; the 15-bit count says how
    // many symbols they serve.
    for (u32 k = 0; k < 3 * s->soundChannels; k++)
        if (!AceReadCodeLengths(s, kAceSoundSymbols, 10, s->soundWidths[k], s->soundTables[k])) return false;
    s->soundLeft = AceGetBits(s, 15);
    return true;
}

}  // namespace

void AceInitTables(AceState* s) {
    // Bit lengths of 0 to 2303: the count of bits a value needs.
    for (u32 v = 0; v < sizeof(s->bitLength); v++) {
        u32 n = 0;
        while ((v >> n) != 0) n++;
        s->bitLength[v] = u8(n);
    }
}

void AceStartSound(AceState* s, u32 index) {
    s->soundIndex = index & 3;
    s->soundChannels = kChannelCounts[s->soundIndex];
    memset(s->channels, 0, sizeof(s->channels));
    // Forces AceDecodeSound to read tables before its first symbol.
    s->soundLeft = 0;
    s->soundByte = 0;
}

u32 AceDecodeSound(AceState* s, u8* dest, u32 room) {
    // Rounds down to whole 4-byte groups: room 10 gives 8, and less than 4 gives nothing.
    u64 count = room & ~3u;
    if (s->remaining < count) count = s->remaining;
    u32 n = 0;
    while (n < count) {
        AceChannel& c = s->channels[kChannelMaps[s->soundIndex][s->soundByte & 3]];
        u32 value;
        // Samples inside a run take no symbol and do not count against soundLeft. The end of a run
        // sets runState, so the channel's next symbol is a plain byte from its third code.
        if (c.runCount != 0) {
            c.runCount--;
            value = 0;
            if (c.runCount == 0) c.runState = 1;
        } else {
            if (s->soundLeft == 0 && !ReadSoundTables(s)) {
                // A table that did not fit: zeros for the rest of the piece.
                while (n < count) AceWindowPut(s, 0), dest[n++] = 0;
                s->soundLeft = 0;
                break;
            }
            s->soundLeft--;
            u32 channelIndex = u32(&c - s->channels);
            u32 code = c.runState == 1 ? 2 : c.average > 40 ? 1 : 0;
            u32 sym = Symbol(s, 3 * channelIndex + code);
            if (sym == kModeSwitch) {
                AceReadModeSwitch(s);
                break;
            }
            if (c.runState == 1) {
                value = sym & 0xFF;
                c.runState = 0;
            } else if (sym < 32) {
                value = 0;
                // This sample is the first zero and sym more follow: symbol 3 stands for four
                // zeros.
                c.runCount = sym;
                if (sym == 0) c.runState = 1;
            } else {
                u32 v = sym - 32;
                // A decaying sum with a steady level near 8 * v: at 40, v = 5 keeps it at 40,
                // while v = 6 lifts it to 41 and selects the second code.
                c.average = c.average * 7 / 8 + v;
                // Signs alternate as in 0, 1, 2, 3 to 0, 255, 1, 254, where 255 acts as -1 in the
                // byte addition.
                value = (v & 1) == 0 ? v / 2 : 255 - v / 2;
            }
        }
        u8 weighted = WeightedPrediction(c);
        u8 prediction = c.choice[1] < c.choice[0] ? c.last : weighted;
        u8 sample = u8(value + prediction);
        // Learn gets the weighted prediction even when the last sample was used, so both
        // candidates keep being compared.
        Learn(s, &c, sample, weighted);
        dest[n++] = sample;
        AceWindowPut(s, sample);
        s->soundByte++;
    }
    s->remaining -= n < s->remaining ? n : s->remaining;
    return n;
}
