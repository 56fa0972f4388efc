/*
 * Detects the packing of a stream from its first bytes, never from a name, and decodes it into the
 * target. The source is rewound after the peek, so the chosen decoder, or the caller of a plain
 * stream, starts at byte 0. Both decoding branches end in FinishTarget.
 */
#include "codecs/compress/UnpackIfCompressed.h"

#include "codecs/compress/Bzip2Stream.h"
#include "codecs/compress/CGzWrite.h"
#include "streams/stream/SeqStreamAdapters.h"

namespace {

CMyStream* FinishTarget(CMyStream* target) {
    if (!target->Truncate())
        return nullptr;
    target->Seek(0, 0);
    return target;
}

} // namespace

CMyStream* UnpackIfCompressed(CMyStream* source, CMyStream* target, u64 outputLimit) {
    u8 magic[4] = {0, 0, 0, 0};
    source->Seek(0, 0);
    u32 got = source->Read(magic, sizeof magic);
    source->Seek(0, 0);

    // The count matters as well as the bytes: a source holding just 0x1f gives got = 1 and is
    // returned as plain data.
    if (got >= 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
        target->Seek(0, 0);
        CSeqWriteStream sink(target);
        CGzWrite gz(&sink);
        gz.SetOutputLimit(outputLimit);
        source->CopyToSeqWrite(&gz, ~0ull);
        // Data after a complete member (gzip warns and keeps the output):
        // the decoded members are kept.
        i32 rc = gz.Finish();
        if (rc != kGzOk && rc != kGzTrailingData)
            return nullptr;
        return FinishTarget(target);
    }
    if (got >= 3 && magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h') {
        target->Seek(0, 0);
        if (Bzip2DecompressStream(source, target, 0, 0, false, outputLimit) != kBzip2StreamEnd)
            return nullptr;
        return FinishTarget(target);
    }
    return source;
}
