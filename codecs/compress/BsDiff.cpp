// The bsdiff 4 algorithm: a suffix array of the old data (Larsson and
// Sadakane's qsufsort), a scan of the new data for approximate matches, and
// the three bzip2 blocks of control triples, differences and extra bytes.

#include "codecs/compress/BsDiff.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/compress/BsIo.h"
#include "codecs/compress/BsPatch.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

// Diff reads both inputs into memory and lets SuffixSort order the old data's suffixes. Scan then
// walks the new data, asks Search for matches and fills the control stream and the diff and extra
// buffers through DiffBlocks. CompressBlock appends those three to the patch in that order. The
// header goes out twice at the same position: first with zero lengths to hold its place, then with
// the measured ones.
constexpr u32 kHeaderValues = 24;
constexpr i32 kSmallGroup = 16;

void Swap(i32* a, i32* b) {
    i32 t = *a;
    *a = *b;
    *b = t;
}

// Sorts the group I[start, start + length) by the rank h positions further on
// (ternary split), updating the ranks in V; a group of one becomes sorted (-1).
void Split(i32* I, i32* V, i32 start, i32 length, i32 h) {
    // Counts the smaller and equal keys first, so jj and kk become the fixed starts of the equal
    // and greater parts before anything moves.
    while (length >= kSmallGroup) {
        i32 x = V[I[start + length / 2] + h];
        i32 jj = 0, kk = 0;
        for (i32 i = start; i < start + length; i++) {
            if (V[I[i] + h] < x) jj++;
            if (V[I[i] + h] == x) kk++;
        }
        jj += start;
        kk += jj;
        i32 i = start, j = 0, k = 0;
        while (i < jj) {
            if (V[I[i] + h] < x) {
                i++;
            } else if (V[I[i] + h] == x) {
                // i stays put after a swap, because the entry that came in has not been compared
                // yet.
                Swap(&I[i], &I[jj + j]);
                j++;
            } else {
                Swap(&I[i], &I[kk + k]);
                k++;
            }
        }
        while (jj + j < kk) {
            if (V[I[jj + j] + h] == x) {
                j++;
            } else {
                Swap(&I[jj + j], &I[kk + k]);
                k++;
            }
        }
        // The lower part must get its new ranks first. Until a part is updated it keeps the old
        // shared rank, which is the largest, so keys that read ranks of this same group still
        // compare in the right order.
        if (jj > start)
            Split(I, V, start, jj - start, h);
        // A group's rank is the index of its last entry; SuffixSort derives group lengths from
        // this.
        for (i = 0; i < kk - jj; i++)
            V[I[jj + i]] = kk - 1;
        if (jj == kk - 1)
            I[jj] = -1;
        // The group above the pivot is handled by the loop, not by recursion.
        length = start + length - kk;
        start = kk;
    }
    // Small groups use selection: each pass gathers the j entries with the smallest key at k. Keys
    // 5 3 3 become 3 5 3, then 3 3 5, with j = 2.
    for (i32 k = start, j; k < start + length; k += j) {
        j = 1;
        i32 x = V[I[k] + h];
        for (i32 i = 1; k + i < start + length; i++) {
            if (V[I[k + i] + h] < x) {
                x = V[I[k + i] + h];
                // A new minimum restarts the count; the equality test below then also holds and
                // swaps this entry to the front.
                j = 0;
            }
            if (V[I[k + i] + h] == x) {
                Swap(&I[k + j], &I[k + i]);
                j++;
            }
        }
        for (i32 i = 0; i < j; i++)
            V[I[k + i]] = k + j - 1;
        if (j == 1)
            I[k] = -1;
    }
}

// Suffix array of old (size bytes, plus the empty suffix) into I; V is the
// rank table. Both hold size + 1 entries.
void SuffixSort(i32* I, i32* V, const u8* old, i32 size) {
    i32 buckets[256];
    memset(buckets, 0, sizeof(buckets));
    for (i32 i = 0; i < size; i++)
        buckets[old[i]]++;
    for (i32 i = 1; i < 256; i++)
        buckets[i] += buckets[i - 1];
    // The shift turns the running totals into the number of bytes smaller than each value, which
    // is where its group begins.
    for (i32 i = 255; i > 0; i--)
        buckets[i] = buckets[i - 1];
    buckets[0] = 0;
    for (i32 i = 0; i < size; i++)
        I[++buckets[old[i]]] = i;
    I[0] = size;
    for (i32 i = 0; i < size; i++)
        V[i] = buckets[old[i]];
    V[size] = 0;
    for (i32 i = 1; i < 256; i++)
        if (buckets[i] == buckets[i - 1] + 1)
            I[buckets[i]] = -1;
    I[0] = -1;
    // Groups agree on their first h bytes, and ranks h further on extend that to 2h, so h doubles.
    // A negative entry -n marks n sorted entries; the sort ends when one run covers all size + 1.
    // Empty old data meets this at once.
    for (i32 h = 1; I[0] != -(size + 1); h += h) {
        i32 length = 0, i = 0;
        while (i < size + 1) {
            if (I[i] < 0) {
                length -= I[i];
                i -= I[i];
            } else {
                // Joins the neighbouring sorted runs just passed into one, so later passes skip
                // them in a single step.
                if (length != 0)
                    I[i - length] = -length;
                length = V[I[i]] + 1 - i;
                Split(I, V, i, length, h);
                i += length;
                length = 0;
            }
        }
        if (length != 0)
            I[i - length] = -length;
    }
    // Every rank is now unique, so inverting V restores the positions that the run markers
    // overwrote.
    for (i32 i = 0; i < size + 1; i++)
        I[V[i]] = i;
}

i32 MatchLength(const u8* a, i32 aLength, const u8* b, i32 bLength) {
    i32 i = 0;
    while (i < aLength && i < bLength && a[i] == b[i])
        i++;
    return i;
}

// Longest match of target among the suffixes I[start..end] by binary search;
// its old position goes to *pos.
i32 Search(const i32* I, const u8* old, i32 oldSize, const u8* target, i32 targetLength, i32 start,
           i32 end, i32* pos) {
    while (end - start >= 2) {
        i32 middle = start + (end - start) / 2;
        // Limits the comparison to the shorter side, so memcmp stays inside both buffers.
        i32 n = oldSize - I[middle] < targetLength ? oldSize - I[middle] : targetLength;
        if (memcmp(old + I[middle], target, static_cast<size_t>(n)) < 0)
            start = middle;
        else
            end = middle;
    }
    // The search narrows to two neighbouring suffixes and measures both; a tie takes I[end]. With
    // empty old data both are the empty suffix and the result is 0.
    i32 x = MatchLength(old + I[start], oldSize - I[start], target, targetLength);
    i32 y = MatchLength(old + I[end], oldSize - I[end], target, targetLength);
    *pos = x > y ? I[start] : I[end];
    return x > y ? x : y;
}

bool WriteTriple(CMyStream* control, i32 x, i32 y, i32 z) {
    u8 raw[24];
    BsEncodeOffset(x, raw);
    BsEncodeOffset(y, raw + 8);
    BsEncodeOffset(z, raw + 16);
    return control->Write(raw, 24) == 24;
}

// Output of the scan: control triples and the diff and extra bytes.
struct DiffBlocks {
    CMyStream* control;
    u8* diff;
    // Bytes used so far, and so the offset of the next write. Together with extraLength it equals
    // the new bytes already covered by triples, so neither buffer outgrows the new size.
    i32 diffLength;
    u8* extra;
    i32 extraLength;
};

// Each round finds the next match worth switching to, then writes the triple for the stretch
// before it, from lastScan on. The final stretch is written when scan reaches newSize.
bool Scan(const u8* old, i32 oldSize, const u8* nw, i32 newSize, const i32* I, DiffBlocks* out) {
    i32 scan = 0, len = 0, pos = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
    while (scan < newSize) {
        i32 oldScore = 0;
        i32 scsc;
        // oldScore counts the bytes in the current match that the previous alignment, lastOffset,
        // already gets right; scsc marks how far that count has gone.
        for (scsc = scan += len; scan < newSize; scan++) {
            len = Search(I, old, oldSize, nw + scan, newSize - scan, 0, oldSize, &pos);
            for (; scsc < scan + len; scsc++)
                if (scsc + lastOffset < oldSize && old[scsc + lastOffset] == nw[scsc])
                    oldScore++;
            // Stops when the old alignment covers the match completely, or when the match beats it
            // by more than 8 bytes: length 20 wins against a score of 11, not 12.
            if ((len == oldScore && len != 0) || len > oldScore + 8)
                break;
            if (scan + lastOffset < oldSize && old[scan + lastOffset] == nw[scan])
                oldScore--;
        }
        // The old alignment does as well here, so no triple is needed and the match is skipped.
        if (len == oldScore && scan != newSize)
            continue;
        // Forward extension of the previous match.
        i32 s = 0, best = 0, lenF = 0;
        // s * 2 - i is matches minus mismatches, and the length where it peaks wins. Ten matches,
        // three mismatches and two matches score 10 at length 10 but 9 at 15, so lenF is 10.
        for (i32 i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
            if (old[lastPos + i] == nw[lastScan + i]) s++;
            i++;
            if (s * 2 - i > best * 2 - lenF) {
                best = s;
                lenF = i;
            }
        }
        // Backward extension of the new one.
        i32 lenB = 0;
        // At the end of the new data there is no following match to extend, so lenB stays 0.
        if (scan < newSize) {
            s = 0;
            best = 0;
            for (i32 i = 1; scan >= lastScan + i && pos >= i; i++) {
                if (old[pos - i] == nw[scan - i]) s++;
                if (s * 2 - i > best * 2 - lenB) {
                    best = s;
                    lenB = i;
                }
            }
        }
        // Both extensions claim the same new bytes. s rises where only the previous match is right
        // and falls where only the new one is; the split goes at its first peak. With an overlap
        // of 4 and lenS of 2, each side gives up 2 bytes and they meet exactly.
        if (lastScan + lenF > scan - lenB) {
            i32 overlap = (lastScan + lenF) - (scan - lenB);
            s = 0;
            best = 0;
            i32 lenS = 0;
            for (i32 i = 0; i < overlap; i++) {
                if (nw[lastScan + lenF - overlap + i] == old[lastPos + lenF - overlap + i]) s++;
                if (nw[scan - lenB + i] == old[pos - lenB + i]) s--;
                if (s > best) {
                    best = s;
                    lenS = i + 1;
                }
            }
            lenF += lenS - overlap;
            lenB -= lenS;
        }
        // The difference wraps modulo 256: new 3 minus old 5 is stored as 254, and adding 5 back
        // gives 3.
        for (i32 i = 0; i < lenF; i++)
            out->diff[out->diffLength + i] = static_cast<u8>(nw[lastScan + i] - old[lastPos + i]);
        i32 extraCount = (scan - lenB) - (lastScan + lenF);
        memcpy(out->extra + out->extraLength, nw + lastScan + lenF, static_cast<size_t>(extraCount));
        out->diffLength += lenF;
        out->extraLength += extraCount;
        // The last value moves from the end of the old bytes just used to the extended start of
        // the new match, and may be negative: from 150 to 35 is -115.
        if (!WriteTriple(out->control, lenF, extraCount, (pos - lenB) - (lastPos + lenF)))
            return false;
        lastScan = scan - lenB;
        lastPos = pos - lenB;
        lastOffset = pos - scan;
    }
    return true;
}

// Both calls must write the same number of bytes, so that the second covers the first without
// touching the blocks behind it.
bool WriteHeader(CMyStream* patch, const char* magic, u32 magicLength, const u8* extraHeader,
                 u32 extraLength, i32 controlLength, i32 diffLength, i32 newSize) {
    u8 values[kHeaderValues];
    BsEncodeOffset(controlLength, values);
    BsEncodeOffset(diffLength, values + 8);
    BsEncodeOffset(newSize, values + 16);
    return patch->Write(magic, magicLength) == magicLength &&
           (extraLength == 0 || patch->Write(extraHeader, extraLength) == extraLength) &&
           patch->Write(values, kHeaderValues) == kHeaderValues;
}

// Compresses (or with plain copies) the source onto the patch; the patch's
// growth goes to *length.
bool CompressBlock(CMyStream* source, CMyStream* patch, i32* length, bool plain) {
    u64 before = patch->Seek(0, 1);
    // The control stream stands at its end after Scan's writes, so it has to be rewound before it
    // is read.
    source->Seek(0, 0);
    if (before == CMyStream::kSeekFailed)
        return false;
    if (plain) {
        u64 size = source->GetSize();
        if (size == CMyStream::kSeekFailed || source->CopyTo(patch, ~0ull) != size)
            return false;
    } else if (BsBzip2Compress(source, patch) != 0) {
        return false;
    }
    u64 after = patch->Seek(0, 1);
    // The header's lengths are i32, so growth beyond 31 bits is refused.
    if (after == CMyStream::kSeekFailed || after - before > 0x7fffffffu)
        return false;
    *length = static_cast<i32>(after - before);
    return true;
}

i32 Diff(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch, const char* magic,
         const u8* extraHeader, u32 extraLength, bool plain) {
    if (magic == nullptr)
        magic = "";
    u32 magicLength = static_cast<u32>(strlen(magic));
    u32 oldSize = 0, newSize = 0;
    // Two rank tables of size + 1 entries must stay indexable by i32.
    u8* old = BsReadRest(oldStream, 0x7ffffffeu, &oldSize);
    u8* nw = BsReadRest(newStream, 0x7fffffffu, &newSize);
    // One entry more than old bytes, for the empty suffix; the widening keeps the sum from
    // wrapping in 32 bits.
    i32* I = static_cast<i32*>(malloc((static_cast<u64>(oldSize) + 1) * sizeof(i32)));
    i32* V = static_cast<i32*>(malloc((static_cast<u64>(oldSize) + 1) * sizeof(i32)));
    // The extra byte keeps the request above zero when the new data is empty, so null means only
    // failure.
    u8* diff = static_cast<u8*>(malloc(static_cast<u64>(newSize) + 1));
    u8* extra = static_cast<u8*>(malloc(static_cast<u64>(newSize) + 1));
    CMyStreamBuf control(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    u64 start = patch->Seek(0, 1);
    DiffBlocks blocks{&control, diff, 0, extra, 0};
    i32 controlLength = 0, diffLength = 0, extraBlockLength = 0;
    bool ok = old != nullptr && nw != nullptr && I != nullptr && V != nullptr && diff != nullptr &&
              extra != nullptr && start != CMyStream::kSeekFailed;
    if (ok) {
        SuffixSort(I, V, old, static_cast<i32>(oldSize));
        // Scan needs only I, so the rank table's memory is released early; the null makes the
        // later free harmless.
        free(V);
        V = nullptr;
        ok = WriteHeader(patch, magic, magicLength, extraHeader, extraLength, 0, 0,
                         static_cast<i32>(newSize)) &&
             Scan(old, static_cast<i32>(oldSize), nw, static_cast<i32>(newSize), I, &blocks);
    }
    if (ok) {
        CMyStreamStaticBuffer diffSource(diff, static_cast<u64>(blocks.diffLength));
        CMyStreamStaticBuffer extraSource(extra, static_cast<u64>(blocks.extraLength));
        // The extra block's length is not stored: BsPatch takes everything after the first two
        // blocks.
        ok = CompressBlock(&control, patch, &controlLength, plain) &&
             CompressBlock(&diffSource, patch, &diffLength, plain) &&
             CompressBlock(&extraSource, patch, &extraBlockLength, plain);
    }
    if (ok) {
        // Remembers the end so that the stream is left behind the patch after the header is
        // rewritten at start.
        u64 end = patch->Seek(0, 1);
        ok = end != CMyStream::kSeekFailed && patch->SeekChecked(static_cast<i64>(start), 0) &&
             WriteHeader(patch, magic, magicLength, extraHeader, extraLength, controlLength, diffLength,
                         static_cast<i32>(newSize)) &&
             patch->SeekChecked(static_cast<i64>(end), 0);
    }
    free(old);
    free(nw);
    free(I);
    free(V);
    free(diff);
    free(extra);
    return ok ? 0 : -1;
}

}  // namespace

i32 BsDiff(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch, const char* magic,
           const u8* extraHeader, u32 extraLength) {
    return Diff(oldStream, newStream, patch, magic, extraHeader, extraLength, false);
}

i32 BsDiffPlain(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch) {
    return Diff(oldStream, newStream, patch, "", nullptr, 0, true);
}

i32 BsDiffStd(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch) {
    return BsDiff(oldStream, newStream, patch, "BSDIFF40", nullptr, 0);
}
