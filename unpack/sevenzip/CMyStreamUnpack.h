#pragma once
// Decoder streams: a compressed or filtered byte sequence read as a plain
// CMyStream. Reading one decodes on demand from its source; the 7z reader
// chains them per folder (a filter reads from a decompressor, which reads
// from the archive). Every read of input first positions the source at
// this stream's own source position, so several decoders can share one
// archive stream. A decoder does not own its source.
//
// Decoder streams are read-only and have no known end: seeking with "end"
// stays where it is, seeking forward decodes and discards, seeking backwards
// restarts from the start position. Decoding errors are not reported as
// such: a read comes back short, and the caller treats a short stream as
// damaged. Input is untrusted archive data.

#include "streams/stream/CMyStream.h"

class CMyStreamUnpack : public CMyStream {
public:
    static constexpr u64 kNoLimit = ~0ull;
    static constexpr u32 kPieceSize = 16384;  // input is read in pieces of this size

    // source: read from sourceStart on; outputLimit: the stream ends after
    // this many bytes (the coder's unpack size), kNoLimit for none.
    CMyStreamUnpack(CMyStream* source, u64 sourceStart, u64 outputLimit);
    ~CMyStreamUnpack() override;

    u32 RawRead(void* dst, u32 count) final;
    u32 RawWrite(const void*, u32) override { return 0; }
    bool RawSetEnd() override { return false; }
    // Whence 0 set, 1 current, anything else "here". Always succeeds; the
    // position reached (the bytes produced) may fall short of the target
    // when the data ends.
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    bool IsOpen() override { return true; }

    // Back to byte 0: produced 0, source position at the start, decoding
    // state fresh. False when the state cannot be made again (no memory,
    // refused properties); reads then deliver nothing.
    bool Restart();
    u64 Produced() const { return m_produced; }

protected:
    // Decodes up to count bytes into dst; fewer means the data ended or
    // decoding stopped.
    virtual u32 Produce(u8* dst, u32 count) = 0;
    // Resets the class's decoding state for a restart.
    virtual bool ResetState() = 0;

    // Reads up to count bytes of input at the source position (until count
    // or the end of the source) and advances the source position.
    u32 ReadSource(u8* dst, u32 count);
    // Input pieces of the decompressors: true when unread input is left in
    // m_piece, fetching the next piece when the last one is used up.
    bool HaveInput();
    void ResetInput();

    CMyStream* m_source;
    u64 m_sourceStart;
    u64 m_sourcePos;
    u64 m_produced = 0;
    u64 m_limit;
    bool m_ready = true;  // false after a failed restart

    u8* m_piece = nullptr;  // kPieceSize bytes, allocated on first use
    u32 m_pieceFill = 0;
    u32 m_pieceIndex = 0;
    bool m_inputEnded = false;  // the last piece has been fetched
};

// Positions source at position, keeping its read-ahead where it can; false
// when the position cannot be reached.
bool SeekSourceTo(CMyStream* source, u64 position);

// No coding: the source's bytes as they are.
class CMyStreamUnpackCopy : public CMyStreamUnpack {
public:
    CMyStreamUnpackCopy(CMyStream* source, u64 sourceStart, u64 outputLimit)
        : CMyStreamUnpack(source, sourceStart, outputLimit) {}

protected:
    u32 Produce(u8* dst, u32 count) override { return ReadSource(dst, count); }
    bool ResetState() override { return true; }
};
