#pragma once
// The abstract byte stream of the common library. A concrete class supplies
// the raw operations (read, write, set end, seek, is-open); CMyStream puts an
// optional read buffer and an optional write buffer (or one buffer shared by
// both) in front of them and offers the buffered operations the rest of the
// system calls. Streams never throw: failures are short counts, 0 from Write,
// all-ones positions and false. Counts are u32, positions and sizes u64, seek
// origins 0 start, 1 current, 2 end. One thread uses a stream at a time.
//
// Rules for callers of a stream with a shared buffer (flag 4): after writing,
// Seek before reading; after reading, Seek with whence 0 or 2 (or whence 1
// beyond the buffered bytes) before writing. SetBuffering on such a stream
// comes only after Flush. Flush drops the read-ahead, so the logical
// position becomes the raw position; Truncate cuts at the raw position.

#include <cstdarg>

#include "core/text/SeqIo.h"
#include "core/winport/WinTypes.h"

// Growable line buffer of CMyStream::ReadLineAlloc. data is a malloc block
// (or null) owned by the caller; length counts the terminating zero.
class CMyStreamHandle;

struct CMyStreamLineBuffer {
    char* data;
    u64 length;
    u64 capacity;
};

class CMyStream {
public:
    // Buffer flag bits of the constructor and SetBuffering.
    static constexpr u32 kReadBuffer = 1;
    static constexpr u32 kWriteBuffer = 2;  // a separate write buffer
    static constexpr u32 kSharedBuffer = 4; // writes use the read buffer

    // Results of ReadLine (besides the line length) and ReadLineAlloc.
    static constexpr i32 kLineEnd = 1;       // ReadLineAlloc: a line ended by LF
    static constexpr i32 kLineLast = 0;      // ReadLineAlloc: a last line without LF
    static constexpr i32 kLineNone = -1;     // end of data, nothing read
    static constexpr i32 kLineNoMemory = -2; // ReadLineAlloc: no buffer memory
    static constexpr i32 kLineTooLong = -3;  // the line did not fit; see ReadLine

    static constexpr u64 kSeekFailed = ~0ull;

    // One heap block: this header, then capacity bytes of data.
    struct Buffer {
        u32 position;  // read: next unread byte; write: equal to fill
        u32 fill;      // valid bytes from the start of the data
        u32 capacity;
        u8 dirty;      // write: data holds bytes not yet written through RawWrite
        u8* Data() { return reinterpret_cast<u8*>(this + 1); }
    };

    // flags: kReadBuffer makes a read buffer of readCapacity bytes,
    // kWriteBuffer a separate write buffer of writeCapacity bytes,
    // kSharedBuffer makes the read buffer the write buffer too. A buffer that
    // cannot be allocated is left out (its flag cleared).
    CMyStream(u32 flags, u32 readCapacity, u32 writeCapacity);
    CMyStream(const CMyStream&) = delete;
    CMyStream& operator=(const CMyStream&) = delete;

    // Raw operations of the concrete class.
    // Unbuffered read from the raw position; 0 at end of data or on error.
    virtual u32 RawRead(void* dst, u32 count) = 0;
    // Unbuffered write at the raw position; fewer than count means failure.
    virtual u32 RawWrite(const void* src, u32 count) = 0;
    // Makes the raw position the end of the stream.
    virtual bool RawSetEnd() = 0;
    // Unbuffered seek; stores the position reached in *newPos (may be null).
    virtual bool RawSeek(i64 offset, u64* newPos, u32 whence) = 0;
    // Has no job in any stream of the system.
    virtual void Reserved() {}
    virtual bool IsOpen() = 0;
    // Frees the buffers; writes nothing out (concrete classes flush first
    // where they say so).
    virtual ~CMyStream();

    // POSIX cksum value of the whole content; the byte count goes to *size
    // (may be null). The logical position is kept.
    virtual u32 ComputeCksum(u32* size);
    // Crc64Update over the whole content from all ones, not inverted (an
    // empty stream gives all ones). The logical position is kept.
    virtual u64 ComputeCrc();
    // Reads one text line into text (size bytes, counting the terminating
    // zero). CR bytes are dropped, LF ends the line. Without noJoin and with
    // a read buffer, a line followed by a blank or tab continues after the
    // LF. Returns the bytes stored (0 for an empty line), or kLineNone at the
    // end of data. A line with more than size - 1 bytes returns kLineTooLong
    // with its first size - 1 bytes stored and terminated; the rest of the
    // line stays unread, so the next call returns its continuation. The
    // third argument is ignored.
    virtual i32 ReadLine(char* text, bool noJoin, bool unused, u64 size);
    // Access to count bytes from offset. Returns the bytes available (0 when
    // offset is at or past the end, or block is null). *data points at them;
    // *block is a heap copy the caller frees, or null when *data points into
    // the stream's own storage. The caller frees *block, never *data.
    virtual u64 GetRange(u64 offset, const u8** data, u64 count, void** block);

    // Buffered read; refills at most once, so it may return fewer bytes than
    // asked before the end of data (ReadExact waits for all of them).
    u32 Read(void* dst, u32 count);
    // Returns count, or 0 when a write-through wrote short. A write that fills
    // the write buffer writes it out at once.
    u32 Write(const void* src, u32 count);
    // Writes one byte; false when writing out the full buffer wrote short.
    bool PutChar(u8 c);
    // 1: dirty bytes written in full; -1: written short (the buffer is
    // emptied all the same); 0: nothing to write (a clean buffer is emptied).
    i32 FlushWriteBuffer();
    // FlushWriteBuffer, then the read buffer is emptied without moving the
    // raw position. Returns the flush result.
    i32 Flush();
    // Empties both buffers without writing anything.
    void DiscardBuffers();
    u32 GetBufferedCount() const;
    u32 GetPendingWriteCount() const;
    // New logical position, or kSeekFailed. Pending writes are written first;
    // Seek(0, 1) after reading keeps the read-ahead.
    u64 Seek(i64 offset, u32 whence);
    // The size, keeping the logical position; kSeekFailed on failure.
    u64 GetSize();
    // Seeks; true when the position reached is offset plus the base.
    bool SeekChecked(i64 offset, u32 whence);
    // Flush, then RawSetEnd.
    bool Truncate();
    // Replaces the buffers by ones of the given flags and capacities (the
    // read capacity counts only with kReadBuffer, the write capacity only with
    // kWriteBuffer). Unread bytes move into the new read buffer and pending
    // bytes of a separate write buffer into the new write buffer; a buffer of
    // unchanged capacity is kept as it is. False, with nothing changed, when
    // the new buffers cannot take those bytes, when a shared buffer holds
    // unflushed writes, or when a buffer cannot be allocated.
    bool SetBuffering(u32 flags, u32 readCapacity, u32 writeCapacity);

    // The next byte (through the read buffer when there is one, refilling it
    // by a raw read), or -1 at the end of data.
    int GetByte() { return ReadByte(); }
    // Reads until count bytes arrived; false when a Read returns 0 first.
    bool ReadExact(void* dst, u32 count);
    // Decodes a raw LZMA stream (5 property bytes, then the data) from the
    // current position into target, writing at most outputLimit bytes.
    // 0 when the end marker was reached or the data ended with the source;
    // -1 for an empty or invalid source, a short target write, or output past
    // the limit. Defined with the LZMA decoder in codecs/compress.
    i32 LzmaDecodeTo(CMyStream* target, u64 outputLimit = ~0ull);
    // Reads bytes up to and including a zero byte into dst (size bytes); false
    // at end of data or when a byte arrives with dst full (it is dropped).
    bool ReadCString(char* dst, u32 size);
    // Reads until the ASCII text has been read, letters matching in either
    // case (bytes 0xE0-0xFF of the stream fold onto 0xC0-0xDF). A partial
    // match does not hide a match that starts inside it. True with the
    // stream just after the match; false at the end of data.
    bool SkipPastText(const char* text);
    // Reads until the exact byte sequence (at most 4096 bytes) has been
    // read; false at the end of data or for a longer pattern.
    bool SkipPastBytes(const void* pattern, u32 length);
    // Reads one line into the growable buffer line, growing it by step up to
    // maximum bytes (counting the zero). Gives a read buffer of 64 KiB to a
    // stream that has none. Returns kLineEnd, kLineLast (last line without
    // LF), kLineTooLong (maximum reached; the byte that did not fit stays
    // unread), kLineNone (end of data; the buffer is freed) or kLineNoMemory
    // (the buffer is freed). On the first three the text is terminated and
    // length is the stored count plus 1.
    i32 ReadLineAlloc(CMyStreamLineBuffer* line, u64 maximum, u64 step);
    // Replaces *buffer (freed unless null or the shared empty text) by a malloc
    // block with the whole content and a zero after it; returns the bytes
    // read. When the size is unknown, or too large for a u32 count, *buffer
    // becomes the shared empty text and 0 is returned.
    u32 ReadAll(char** buffer);
    // As ReadAll for a stream of 4-byte characters; returns whole characters.
    u32 ReadAllWide(wchar_t** buffer);
    // Standard CRC-32 of the content from the start (or from the current
    // position) to the end.
    u32 CalcCrc32(bool fromCurrent);
    // Copies up to count bytes from the current position into sink; returns
    // the bytes the sink took.
    u64 CopyToSeqWrite(CSeqWrite* sink, u64 count);
    // The same into another stream; count all ones copies to the end.
    u64 CopyTo(CMyStream* target, u64 count);
    // Formatted output through the printing engine; returns its count.
    i32 Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    i32 PrintfW(const wchar_t* fmt, ...);
    // Lower-case hex digest (CMsgDigest algorithm number) of the whole
    // stream into out; returns out. Lives with the digests (codecs/digest/).
    char* CalcDigestHex(char* out, i32 algorithm);
    // Closes what stream had open and creates path (read-write, truncated)
    // on it at position 0, with path as the stream's name. False when the
    // file cannot be created. Lives with the handle stream.
    static bool CreateFile(CMyStreamHandle* stream, const char* path);
    // Reads a UCL block stream from the current position and writes the plain
    // data to target; returns the bytes written (0 for a missing or zero total
    // length). -1 when the total exceeds limit or 0x7fffffff, a block is longer
    // than 65536 bytes or fails to decompress, or the stream does not produce
    // exactly its total length; bytes already written then stay in the target
    // (its buffers are discarded) and must not be used. Lives with the codecs
    // (codecs/compress/).
    i32 UclUnpackTo(CMyStream* target, u64 limit);

protected:
    // Next byte for the byte-wise text readers, -1 at the end of data.
    int ReadByte();
    // Gives back the byte ReadByte just returned.
    void UnreadByte();
    // Next byte without consuming it (read buffer only), -1 at the end.
    int PeekByte();
    // Reads into dst until count bytes or the end of data.
    u32 ReadFully(void* dst, u32 count);
    // Raw seek target for a stream of size bytes now at position (not past
    // size): offset from the start, position or end (whence 0, 1, 2), kept
    // within 0..size without overflow.
    static u64 ClampedSeekTarget(u64 position, u64 size, i64 offset, u32 whence);

    u32 m_flags = 0;
    Buffer* m_read = nullptr;
    Buffer* m_write = nullptr;

private:
    static Buffer* NewBuffer(u32 capacity);
    bool RefillRead();
    bool SkipPast(const u8* pattern, u32 length, bool fold);
    // Feeds the whole content, from position 0, piece by piece to consume;
    // keeps the logical position.
    template <class F>
    void ForEachContentPiece(F&& consume);
};

// C-style callbacks over a stream, for code that takes function pointers.
u32 StreamCbRead(CMyStream* stream, void* buffer, u32 count);
u32 StreamCbWrite(CMyStream* stream, const void* buffer, u32 count);
u64 StreamCbSeek32(CMyStream* stream, i32 offset, u32 whence);
u64 StreamCbSeek64(CMyStream* stream, i64 offset, u32 whence);
int StreamCbTruncate(CMyStream* stream);
