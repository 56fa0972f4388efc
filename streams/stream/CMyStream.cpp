/*
 * Puts optional read and write buffers in front of the virtual raw operations that a derived
 * stream supplies. With a shared buffer one block serves both directions, and its dirty mark tells
 * written bytes from read-ahead. While read-ahead is held, the raw position lies ahead of the
 * logical one by the unread count, so Write and relative seeks correct for it. The checksum passes
 * flush first, read the raw stream directly and then put the logical position back. Pending bytes
 * must be flushed before destruction, since the base destructor only frees memory.
 */
#include "streams/stream/CMyStream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/text/Checksum.h"
#include "core/text/MyPrintf.h"
#include "streams/stream/SeqStreamAdapters.h"

namespace {

// Piece size of the whole-content passes (checksums, CRC, copies).
constexpr u32 kPieceSize = 32768;

inline void EmptyBuffer(CMyStream::Buffer* b) {
    b->position = 0;
    b->fill = 0;
    b->dirty = 0;
}

}  // namespace

// Header and data share one allocation, so a single free releases both. Capacity 0 gives null,
// like a failed allocation.
CMyStream::Buffer* CMyStream::NewBuffer(u32 capacity) {
    if (capacity == 0) return nullptr;
    Buffer* b = static_cast<Buffer*>(malloc(sizeof(Buffer) + capacity));
    if (b == nullptr) return nullptr;
    b->position = 0;
    b->fill = 0;
    b->capacity = capacity;
    b->dirty = 0;
    return b;
}

CMyStream::CMyStream(u32 flags, u32 readCapacity, u32 writeCapacity) : m_flags(flags) {
    if (flags & kReadBuffer) {
        m_read = NewBuffer(readCapacity);
        // Without memory the stream falls back to unbuffered operation. The shared flag goes too,
        // so the test below, which reads m_flags and not flags, does not take the shared branch
        // with a null buffer.
        if (m_read == nullptr) m_flags &= ~(kReadBuffer | kSharedBuffer);
    }
    if (m_flags & kSharedBuffer) {
        m_write = m_read;
    } else if (flags & kWriteBuffer) {
        m_write = NewBuffer(writeCapacity);
        if (m_write == nullptr) m_flags &= ~kWriteBuffer;
    }
}

CMyStream::~CMyStream() {
    // A shared buffer is one allocation under two pointers and must be freed once.
    if (m_write != m_read) free(m_write);
    free(m_read);
}

// Overwrites the buffer from its start, so call it only when nothing unread or unwritten is left
// in it.
bool CMyStream::RefillRead() {
    m_read->position = 0;
    m_read->fill = RawRead(m_read->Data(), m_read->capacity);
    return m_read->fill > 0;
}

// Makes at most one raw read per call, so a short result need not mean the end. With 100 bytes
// unread and 300 wanted, 100 are copied, the buffer is refilled and up to 200 more follow. A rest
// of at least the buffer's capacity is read straight into dst.
u32 CMyStream::Read(void* dst, u32 count) {
    if (m_read == nullptr) return RawRead(dst, count);
    if (count == 0) return 0;
    Buffer* b = m_read;
    // Bytes written into a shared buffer go out before it serves reads again.
    if (b == m_write && b->dirty) FlushWriteBuffer();
    u8* out = static_cast<u8*>(dst);
    u32 t = b->fill - b->position;
    if (t > count) t = count;
    memcpy(out, b->Data() + b->position, t);
    b->position += t;
    if (t == count) return count;
    EmptyBuffer(b);
    u32 rest = count - t;
    if (rest >= b->capacity) return t + RawRead(out + t, rest);
    RefillRead();
    u32 m = b->fill < rest ? b->fill : rest;
    memcpy(out + t, b->Data(), m);
    b->position = m;
    if (b->position == b->fill) EmptyBuffer(b);
    return t + m;
}

u32 CMyStream::Write(const void* src, u32 count) {
    if (m_write == nullptr) return RawWrite(src, count);
    Buffer* b = m_write;
    if (b == m_read && !b->dirty && b->fill > 0) {
        // A shared buffer still holding read-ahead: move the raw position back
        // to the logical one so the bytes land where the reader stood.
        RawSeek(-static_cast<i64>(b->fill - b->position), nullptr, 1);
        EmptyBuffer(b);
    }
    const u8* in = static_cast<const u8*>(src);
    u32 rest = count;
    const u32 cap = b->capacity;
    // Keeps the fill below the capacity when the call ends. With capacity 100, fill 30 and 250 new
    // bytes, 70 complete the buffer and 100 go out, the next 100 go out directly from the source,
    // and the last 80 stay buffered. The sum is taken in 64 bits because a large count could wrap
    // a 32-bit one.
    while (u64(b->fill) + rest >= cap) {
        u32 ok;
        if (b->fill == 0) {
            // Whole buffers' worth go straight from the source, uncopied.
            u32 k = rest - rest % cap;
            ok = RawWrite(in, k) == k;
            in += k;
            rest -= k;
        } else {
            u32 k = cap - b->fill;
            memcpy(b->Data() + b->fill, in, k);
            in += k;
            rest -= k;
            ok = RawWrite(b->Data(), cap) == cap;
        }
        EmptyBuffer(b);
        // A failed raw write makes the whole call return 0, even when earlier blocks of the same
        // call went out.
        if (!ok) return 0;
    }
    memcpy(b->Data() + b->fill, in, rest);
    b->fill += rest;
    // With position equal to fill, written bytes never count as unread in a shared buffer.
    b->position = b->fill;
    if (b->fill > 0) b->dirty = 1;
    return count;
}

bool CMyStream::PutChar(u8 c) {
    if (m_write == nullptr) return RawWrite(&c, 1) == 1;
    Buffer* b = m_write;
    if (b == m_read && !b->dirty && b->fill > 0) {
        RawSeek(-static_cast<i64>(b->fill - b->position), nullptr, 1);
        EmptyBuffer(b);
    }
    // The buffer is written out only when the next byte finds it full, so unlike Write this may
    // leave a full buffer behind. Write copes with that: it copies 0 bytes, writes the block and
    // goes on.
    if (b->fill >= b->capacity) {
        u32 fill = b->fill;
        bool ok = RawWrite(b->Data(), fill) == fill;
        EmptyBuffer(b);
        if (!ok) return false;
    }
    b->Data()[b->fill++] = c;
    b->position = b->fill;
    b->dirty = 1;
    return true;
}

// Returns 1 when pending bytes were written, 0 when there were none and -1 when the raw write fell
// short. The buffer is empty afterwards in each case, so a failed flush cannot be repeated.
i32 CMyStream::FlushWriteBuffer() {
    if (m_write == nullptr) return 0;
    Buffer* b = m_write;
    if (!b->dirty) {
        EmptyBuffer(b);
        return 0;
    }
    u32 fill = b->fill;
    bool ok = RawWrite(b->Data(), fill) == fill;
    EmptyBuffer(b);
    return ok ? 1 : -1;
}

// Dropping read-ahead does not move the raw position back. A caller that needs the logical
// position must ask for it first, as ForEachContentPiece does.
i32 CMyStream::Flush() {
    i32 r = FlushWriteBuffer();
    if (m_read != nullptr) EmptyBuffer(m_read);
    return r;
}

// Unlike Flush, this throws pending written bytes away.
void CMyStream::DiscardBuffers() {
    if (m_read != nullptr) EmptyBuffer(m_read);
    if (m_write != nullptr) EmptyBuffer(m_write);
}

u32 CMyStream::GetBufferedCount() const {
    // In a dirty shared buffer the bytes are output, not read-ahead.
    if (m_read == nullptr || m_read->dirty) return 0;
    return m_read->fill - m_read->position;
}

u32 CMyStream::GetPendingWriteCount() const {
    if (m_write == nullptr || !m_write->dirty) return 0;
    return m_write->fill;
}

u64 CMyStream::Seek(i64 offset, u32 whence) {
    u64 pos = 0;
    if (m_write != nullptr && m_write->dirty) {
        Flush();
    } else if (m_read != nullptr && whence == 1) {
        Buffer* b = m_read;
        // With the raw position at 1000, fill 400 and position 100, the reader stands at 700. An
        // offset of 50 moves the buffer position to 150 and returns 1000 - 250 = 750. An offset of
        // -100 leaves the buffer, becomes -400 against the raw position and ends at 600.
        u32 ahead = b->fill - b->position;
        if (offset >= 0 && offset <= static_cast<i64>(ahead)) {
            // Inside the read-ahead: only the buffer position moves.
            b->position += static_cast<u32>(offset);
            if (!RawSeek(0, &pos, 1)) return kSeekFailed;
            return pos - (b->fill - b->position);
        }
        // The raw position is ahead of the logical one by the read-ahead;
        // an offset so far back that subtracting it would overflow lies
        // before the start anyway.
        if (offset < INT64_MIN + static_cast<i64>(ahead)) return kSeekFailed;
        EmptyBuffer(b);
        offset -= ahead;
    } else if (m_read != nullptr) {
        EmptyBuffer(m_read);
    }
    if (!RawSeek(offset, &pos, whence)) return kSeekFailed;
    return pos;
}

// Measures by seeking to the end and back. The seeks send pending bytes out first, so they count
// in the size, and they drop the read-ahead.
u64 CMyStream::GetSize() {
    u64 saved = Seek(0, 1);
    if (saved == kSeekFailed) return kSeekFailed;
    u64 size = Seek(0, 2);
    Seek(static_cast<i64>(saved), 0);
    return size;
}

bool CMyStream::SeekChecked(i64 offset, u32 whence) {
    u64 base = 0;
    if (whence == 1) base = Seek(0, 1);
    else if (whence == 2) base = GetSize();
    if (base == kSeekFailed) return false;
    u64 r = Seek(offset, whence);
    // Catches streams that clamp a seek: if position 150 is asked for and 100 comes back, the
    // result is false, although the position has moved. A negative offset works through unsigned
    // wrap-around: base 100 and offset -30 give 70.
    return r != kSeekFailed && r == base + static_cast<u64>(offset);
}

bool CMyStream::Truncate() {
    Flush();
    return RawSetEnd();
}

bool CMyStream::SetBuffering(u32 flags, u32 readCapacity, u32 writeCapacity) {
    u32 r = (flags & kReadBuffer) ? readCapacity : 0;
    u32 w = (flags & kWriteBuffer) ? writeCapacity : 0;
    Buffer* oldRead = m_read;
    Buffer* oldWrite = (m_write != m_read) ? m_write : nullptr;  // separate one only
    // Bytes written into a shared buffer and not yet flushed would be lost.
    if (m_read != nullptr && m_read == m_write && m_read->dirty) return false;
    u32 unread = GetBufferedCount();
    u32 pending = oldWrite != nullptr ? oldWrite->fill : 0;
    // Refuses a change that would lose bytes: 300 unread bytes do not fit a new capacity of 256. A
    // direction whose flag is missing has capacity 0, so it must hold nothing.
    if (unread > r || pending > w) return false;

    Buffer* newRead = nullptr;
    if (flags & kReadBuffer) {
        // A buffer of the same size is kept with its position; otherwise the unread bytes move to
        // the front of the new one.
        if (oldRead != nullptr && oldRead->capacity == r) {
            newRead = oldRead;
        } else {
            newRead = NewBuffer(r);
            if (newRead == nullptr) return false;
            if (unread > 0) memcpy(newRead->Data(), oldRead->Data() + oldRead->position, unread);
            newRead->fill = unread;
        }
    }
    Buffer* newWrite = nullptr;
    if (flags & kSharedBuffer) {
        newWrite = newRead;
    } else if (flags & kWriteBuffer) {
        if (oldWrite != nullptr && oldWrite->capacity == w) {
            newWrite = oldWrite;
        } else {
            newWrite = NewBuffer(w);
            if (newWrite == nullptr) {
                // The members are not changed yet, so freeing just the new read buffer leaves the
                // stream as it was.
                if (newRead != oldRead) free(newRead);
                return false;
            }
            if (pending > 0) {
                memcpy(newWrite->Data(), oldWrite->Data(), pending);
                newWrite->fill = newWrite->position = pending;
                newWrite->dirty = oldWrite->dirty;
            }
        }
    }
    if (oldRead != nullptr && oldRead != newRead && oldRead != newWrite) free(oldRead);
    if (oldWrite != nullptr && oldWrite != newRead && oldWrite != newWrite) free(oldWrite);
    m_read = newRead;
    m_write = newWrite;
    m_flags = flags;
    return true;
}

bool CMyStream::ReadExact(void* dst, u32 count) {
    return ReadFully(dst, count) == count;
}

// Repeats Read because one call may come back short; only a read of 0 bytes ends the loop early.
u32 CMyStream::ReadFully(void* dst, u32 count) {
    u8* out = static_cast<u8*>(dst);
    u32 got = 0;
    while (got < count) {
        u32 r = Read(out + got, count - got);
        if (r == 0) break;
        got += r;
    }
    return got;
}

// Limits the target to 0 through size: position 90, size 100 and offset 20 give 100. The position
// must not exceed size, or size - base wraps.
u64 CMyStream::ClampedSeekTarget(u64 position, u64 size, i64 offset, u32 whence) {
    u64 base = whence == 1 ? position : whence == 2 ? size : 0;
    if (offset < 0) {
        // Adding 1 before negating avoids overflow, as the lowest i64 value has no positive
        // counterpart.
        u64 back = static_cast<u64>(-(offset + 1)) + 1;
        return back > base ? 0 : base - back;
    }
    u64 forward = static_cast<u64>(offset);
    return forward > size - base ? size : base + forward;
}

template <class F>
void CMyStream::ForEachContentPiece(F&& consume) {
    // The logical position before Flush drops the read-ahead, so the caller
    // goes on reading where it stood.
    u64 logical = Seek(0, 1);
    Flush();
    u64 raw = 0;
    if (!RawSeek(0, &raw, 1)) return;
    if (logical == kSeekFailed) logical = raw;
    if (raw != 0 && !RawSeek(0, nullptr, 0)) return;
    u8* heap = nullptr;
    u8* piece;
    u32 size;
    if (m_read != nullptr) {
        // After the flush the read buffer is empty, so its memory can serve as scratch space. Its
        // fill stays 0, and later reads never see these bytes.
        piece = m_read->Data();
        size = m_read->capacity;
    } else {
        heap = static_cast<u8*>(malloc(kPieceSize));
        piece = heap;
        size = kPieceSize;
    }
    if (piece != nullptr) {
        u32 n;
        while ((n = RawRead(piece, size)) > 0) consume(piece, n);
    }
    free(heap);
    RawSeek(static_cast<i64>(logical), nullptr, 0);
}

u32 CMyStream::ComputeCksum(u32* size) {
    CksumState st{0, 0};
    u64 total = 0;  // the state's count is 32 bits; the length fed at the end is not
    ForEachContentPiece([&](const u8* p, u32 n) {
        CksumUpdate(&st, p, n);
        total += n;
    });
    if (size != nullptr) *size = st.count;
    return CksumFinalLength(&st, total);
}

u64 CMyStream::ComputeCrc() {
    // Starts from all ones and is returned without a final inversion, unlike CalcCrc32; empty
    // content therefore gives all ones.
    u64 crc = ~0ull;
    ForEachContentPiece([&](const u8* p, u32 n) { crc = Crc64Update(p, n, crc); });
    return crc;
}

// On success data and block point to the same malloc memory, which the caller releases with free.
// The range is cut at the end: size 1000, offset 900 and count 500 give at most 100 bytes.
u64 CMyStream::GetRange(u64 offset, const u8** data, u64 count, void** block) {
    if (block == nullptr || data == nullptr) return 0;
    *block = nullptr;
    u64 size = GetSize();
    if (size == kSeekFailed || offset >= size) return 0;
    u64 n = count < size - offset ? count : size - offset;
    if (n == 0) return 0;
    u8* mem = static_cast<u8*>(malloc(n));
    if (mem == nullptr) return 0;
    u64 saved = 0, reached = 0;
    // GetSize has emptied the buffers and left the raw position at the logical one, so raw reads
    // miss no buffered bytes and restoring this position is enough.
    if (!RawSeek(0, &saved, 1)) {
        free(mem);
        return 0;
    }
    u64 got = 0;
    if (RawSeek(static_cast<i64>(offset), &reached, 0) && reached == offset) {
        while (got < n) {
            u64 want = n - got;
            // RawRead takes a 32-bit count, so larger ranges are read in steps of at most 2 GiB.
            u32 r = RawRead(mem + got, want > 0x80000000u ? 0x80000000u : static_cast<u32>(want));
            if (r == 0) break;
            got += r;
        }
    }
    RawSeek(static_cast<i64>(saved), nullptr, 0);
    if (got == 0) {
        free(mem);
        return 0;
    }
    *data = mem;
    *block = mem;
    return got;
}

// Works through Read and leaves the stream at its end, whereas the other checksum passes restore
// the position.
u32 CMyStream::CalcCrc32(bool fromCurrent) {
    u8* piece = static_cast<u8*>(malloc(kPieceSize));
    if (piece == nullptr) return 0;
    if (!fromCurrent) Seek(0, 0);
    // Read until nothing comes: a short piece need not be the end (a Read
    // refills at most once, and inner streams may return less).
    u32 crc = 0xFFFFFFFFu;
    u32 r;
    while ((r = Read(piece, kPieceSize)) > 0) crc = Crc32Update(piece, r, crc);
    free(piece);
    return ~crc;
}

u64 CMyStream::CopyToSeqWrite(CSeqWrite* sink, u64 count) {
    if (sink == nullptr || count == 0) return 0;
    u8* block = static_cast<u8*>(malloc(kPieceSize));
    if (block == nullptr) return 0;
    // The first piece takes just the buffered bytes, so the following reads
    // start on a buffer boundary.
    u32 buffered = GetBufferedCount();
    // With 500 bytes buffered the first piece is 500 and the following ones are up to 32768.
    u64 piece = (buffered >= 1 && buffered <= kPieceSize) ? buffered : kPieceSize;
    if (piece > count) piece = count;
    u64 total = 0;
    while (count > 0) {
        u32 r = Read(block, static_cast<u32>(piece));
        if (r == 0) break;
        u32 w = sink->Write(block, r);
        total += w;
        count -= w;
        // A short write ends the copy. The total counts what the sink accepted, while the source
        // has already moved past the whole piece.
        if (w != r) break;
        piece = count < kPieceSize ? count : kPieceSize;
    }
    free(block);
    return total;
}

u64 CMyStream::CopyTo(CMyStream* target, u64 count) {
    CSeqWriteStream sink(target);
    return CopyToSeqWrite(&sink, count);
}

i32 CMyStream::Printf(const char* fmt, ...) {
    CSeqWriteStream sink(this);
    va_list args;
    va_start(args, fmt);
    u64 r = MyVprintfSeqWrite(&sink, fmt, args);
    va_end(args);
    return static_cast<i32>(r);
}

i32 CMyStream::PrintfW(const wchar_t* fmt, ...) {
    CSeqWriteStream sink(this);
    va_list args;
    va_start(args, fmt);
    u64 r = MyVwprintfSeqWrite(&sink, fmt, args);
    va_end(args);
    return static_cast<i32>(r);
}

u32 StreamCbRead(CMyStream* stream, void* buffer, u32 count) { return stream->Read(buffer, count); }

u32 StreamCbWrite(CMyStream* stream, const void* buffer, u32 count) { return stream->Write(buffer, count); }

u64 StreamCbSeek32(CMyStream* stream, i32 offset, u32 whence) { return stream->Seek(offset, whence); }

u64 StreamCbSeek64(CMyStream* stream, i64 offset, u32 whence) { return stream->Seek(offset, whence); }

// The result is 1 whatever Truncate returned.
int StreamCbTruncate(CMyStream* stream) {
    stream->Truncate();
    return 1;
}
