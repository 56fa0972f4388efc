// Applies BSDIFF40 patches: every header value and control triple is checked
// in a first pass; only then is the old data read and the new data built.

#include "codecs/compress/BsPatch.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/compress/BsIo.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

constexpr u32 kHeaderValues = 24;
constexpr u64 kTripleSize = 24;
constexpr u64 kScratchBlock = 32768;

struct Triple {
    i64 copy;   // x: old bytes plus diff bytes
    i64 extra;  // y: extra bytes
    i64 step;   // z: move of the old position
};

// Reads the next control triple; false on a short read or a value outside
// the handled range.
bool ReadTriple(CMyStream* control, Triple* t) {
    u8 raw[kTripleSize];
    if (!control->ReadExact(raw, kTripleSize))
        return false;
    i32 x = BsDecodeOffset(raw), y = BsDecodeOffset(raw + 8), z = BsDecodeOffset(raw + 16);
    if (x == kBsOffsetInvalid || y == kBsOffsetInvalid || z == kBsOffsetInvalid)
        return false;
    *t = Triple{x, y, z};
    return true;
}

// Copies length compressed bytes of the patch (all the rest for ~0) into the
// scratch stream and decompresses them into block; plain blocks are copied
// straight into block (whose cap bounds the rest).
bool UnpackBlock(CMyStream* patch, u64 length, CMyStreamBuf* scratch, CMyStream* block, bool plain) {
    if (plain) {
        u64 copied = patch->CopyTo(block, length);
        if (length != ~0ull && copied != length)
            return false;
        block->Seek(0, 0);
        return true;
    }
    scratch->Seek(0, 0);
    u64 copied = patch->CopyTo(scratch, length);
    if (length != ~0ull && copied != length)
        return false;
    scratch->Truncate();
    scratch->Seek(0, 0);
    if (BsBzip2Decompress(scratch, block) != 0)
        return false;
    block->Seek(0, 0);
    return true;
}

// Walks every triple needed to reach newSize and checks it against the new
// size, the old size and the lengths of the diff and extra blocks, so the
// build pass cannot run out of any of them.
bool ControlIsValid(CMyStream* control, i64 newSize, i64 oldSize, i64 diffSize, i64 extraSize) {
    i64 newPos = 0, oldPos = 0, diffUsed = 0, extraUsed = 0;
    Triple t;
    while (newPos < newSize) {
        if (!ReadTriple(control, &t) || t.copy < 0 || t.extra < 0)
            return false;
        if (t.copy > newSize - newPos || t.extra > newSize - newPos - t.copy)
            return false;
        if (t.copy > oldSize - oldPos || t.copy > diffSize - diffUsed || t.extra > extraSize - extraUsed)
            return false;
        newPos += t.copy + t.extra;
        diffUsed += t.copy;
        extraUsed += t.extra;
        oldPos += t.copy + t.step;
        if (oldPos < 0 || oldPos > oldSize)
            return false;
    }
    control->Seek(0, 0);
    return true;
}

// Builds the new data from checked triples.
bool BuildNew(CMyStream* control, CMyStream* diff, CMyStream* extra, const u8* oldData, u8* newData,
              i64 newSize) {
    i64 newPos = 0, oldPos = 0;
    Triple t;
    while (newPos < newSize) {
        if (!ReadTriple(control, &t))
            return false;
        u8* out = newData + newPos;
        if (t.copy > 0 && !diff->ReadExact(out, static_cast<u32>(t.copy)))
            return false;
        const u8* old = oldData + oldPos;
        for (i64 i = 0; i < t.copy; i++)
            out[i] = static_cast<u8>(out[i] + old[i]);
        newPos += t.copy;
        if (t.extra > 0 && !extra->ReadExact(newData + newPos, static_cast<u32>(t.extra)))
            return false;
        newPos += t.extra;
        oldPos += t.copy + t.step;
    }
    return true;
}

}  // namespace

void BsEncodeOffset(i32 value, u8 out[8]) {
    u32 magnitude = value < 0 ? 0u - static_cast<u32>(value) : static_cast<u32>(value);
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<u8>(magnitude >> (8 * i));
    out[4] = out[5] = out[6] = 0;
    out[7] = value < 0 ? 0x80 : 0;
}

i32 BsDecodeOffset(const u8 in[8]) {
    u64 magnitude = 0;
    for (int i = 7; i >= 0; i--)
        magnitude = magnitude << 8 | in[i];
    magnitude &= ~(1ull << 63);
    if (magnitude > 0x7fffffffu)
        return kBsOffsetInvalid;
    i32 value = static_cast<i32>(magnitude);
    return (in[7] & 0x80) != 0 ? -value : value;
}

namespace {

i32 Patch(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch, const char* magic, u8* extraOut,
          u32 extraLength, u64 outputLimit, bool plain) {
    u32 magicLength = magic != nullptr ? static_cast<u32>(strlen(magic)) : 0;
    u64 headerLength = static_cast<u64>(magicLength) + extraLength + kHeaderValues;
    if (headerLength > 0x7fffffffu)
        return -1;
    u8* header = static_cast<u8*>(malloc(headerLength));
    if (header == nullptr)
        return -1;
    u64 patchSize = patch->GetSize();
    bool ok = patch->ReadExact(header, static_cast<u32>(headerLength)) &&
              memcmp(header, magic != nullptr ? magic : "", magicLength) == 0;
    const u8* values = header + magicLength + extraLength;
    i32 controlLength = BsDecodeOffset(values);
    i32 diffLength = BsDecodeOffset(values + 8);
    i32 newSize = BsDecodeOffset(values + 16);
    u64 patchPosition = patch->Seek(0, 1);
    // The two counted blocks must lie inside the patch; the new size is
    // bounded by the caller's limit.
    ok = ok && controlLength >= 0 && diffLength >= 0 && newSize >= 0 &&
         static_cast<u64>(newSize) <= outputLimit && patchSize != CMyStream::kSeekFailed &&
         patchPosition != CMyStream::kSeekFailed && patchPosition <= patchSize &&
         static_cast<u64>(controlLength) + static_cast<u64>(diffLength) <= patchSize - patchPosition;
    if (ok && extraOut != nullptr)
        memcpy(extraOut, header + magicLength, extraLength);
    free(header);
    u64 oldPosition = oldStream->Seek(0, 1);
    u64 oldSize = oldStream->GetSize();
    if (!ok || oldPosition == CMyStream::kSeekFailed || oldSize == CMyStream::kSeekFailed ||
        oldSize < oldPosition || oldSize - oldPosition > 0x7fffffffu)
        return -1;
    i64 oldLength = static_cast<i64>(oldSize - oldPosition);

    // Decompressed blocks are capped: diff and extra bytes never exceed the
    // new size, and the triples needed never exceed one per new byte (plus
    // one), so a bzip2 bomb stops at the cap instead of filling memory.
    u64 controlCap = (static_cast<u64>(newSize) + 1) * kTripleSize;
    CMyStreamBuf scratch(kScratchBlock, patchSize - patchPosition, 0, 0, 0);
    CMyStreamBuf control(kScratchBlock, controlCap, 0, 0, 0);
    CMyStreamBuf diff(kScratchBlock, static_cast<u64>(newSize), 0, 0, 0);
    CMyStreamBuf extra(kScratchBlock, static_cast<u64>(newSize), 0, 0, 0);
    if (!UnpackBlock(patch, static_cast<u64>(controlLength), &scratch, &control, plain) ||
        !UnpackBlock(patch, static_cast<u64>(diffLength), &scratch, &diff, plain) ||
        !UnpackBlock(patch, ~0ull, &scratch, &extra, plain))
        return -1;
    scratch.Clear();
    if (!ControlIsValid(&control, newSize, oldLength, static_cast<i64>(diff.GetSize()),
                        static_cast<i64>(extra.GetSize())))
        return -1;

    u32 oldRead = 0;
    u8* oldData = BsReadRest(oldStream, 0x7fffffffu, &oldRead);
    u8* newData = static_cast<u8*>(malloc(newSize > 0 ? static_cast<u64>(newSize) : 1));
    ok = oldData != nullptr && newData != nullptr && oldRead == static_cast<u64>(oldLength) &&
         BuildNew(&control, &diff, &extra, oldData, newData, newSize) &&
         newStream->Write(newData, static_cast<u32>(newSize)) == static_cast<u32>(newSize);
    free(oldData);
    free(newData);
    return ok ? 0 : -1;
}

}  // namespace

i32 BsPatch(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch, const char* magic,
            u8* extraOut, u32 extraLength, u64 outputLimit) {
    return Patch(oldStream, newStream, patch, magic, extraOut, extraLength, outputLimit, false);
}

i32 BsPatchPlain(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch, u64 outputLimit) {
    return Patch(oldStream, newStream, patch, "", nullptr, 0, outputLimit, true);
}

i32 BsPatchStd(CMyStream* oldStream, CMyStream* newStream, CMyStream* patch, u64 outputLimit) {
    return BsPatch(oldStream, newStream, patch, "BSDIFF40", nullptr, 0, outputLimit);
}
