// Extracting one file: the folder's data blocks (also across joined
// cabinets), their checksums, and the decoder of the folder's method. Files
// of one folder taken in ascending order decode the folder once.
#include <cstring>
#include <new>

#include "streams/stream/CMyStream.h"
#include "unpack/cab/CUnCabLZX.h"
#include "unpack/cab/CUnCabQTM.h"
#include "unpack/cab/CUnCabZIP.h"
#include "unpack/cab/CabDecompressor.h"
#include "unpack/frame/ArchiveTypes.h"

namespace {

constexpr u32 kMethodMask = 15;
constexpr u32 kMethodStored = 0, kMethodMszip = 1, kMethodQuantum = 2, kMethodLzx = 3;

}  // namespace

void CabDecompressor::FreeState() {
    if (m_state == nullptr) return;
    // The decoder holds a pointer to the adapter from InitDecoder, so it goes before the adapter.
    delete m_state->decoder;
    delete m_state->io;
    delete m_state;
    m_state = nullptr;
}

// Replaces the decoder of the current state, which must already exist with its adapter. Each new
// decoder is stored in the state before Init runs, so one place below can delete it if Init fails.
// After any failure the decoder is null, which makes ExtractFile set the folder up again next
// time.
i32 CabDecompressor::InitDecoder(u16 type) {
    CabDecompressState* s = m_state;
    delete s->decoder;
    s->decoder = nullptr;
    s->compressionType = type;
    // For type 0x1503 the low four bits give method 3, and the bits above give 0x15, a window of
    // 21 bits. Only Quantum and LZX use the window value.
    u32 windowBits = (type >> 8) & 31;
    bool ok = false;
    switch (type & kMethodMask) {
        case kMethodStored: {
            CUnCabNONE* d = new CUnCabNONE;
            s->decoder = d;
            ok = d->Init(s->io, nullptr, nullptr, kDecoderBufferSize);
            break;
        }
        case kMethodMszip: {
            CUnCabZIP* d = new CUnCabZIP;
            s->decoder = d;
            ok = d->Init(s->io, nullptr, nullptr, kDecoderBufferSize, m_repair);
            break;
        }
        case kMethodQuantum: {
            CUnCabQTM* d = new CUnCabQTM;
            s->decoder = d;
            ok = d->Init(s->io, nullptr, nullptr, windowBits, kDecoderBufferSize);
            break;
        }
        case kMethodLzx: {
            CUnCabLZX* d = new CUnCabLZX;
            s->decoder = d;
            ok = d->Init(s->io, nullptr, nullptr, windowBits, 0, kDecoderBufferSize, 0);
            break;
        }
        default: return kUnpackBadDirectory;
    }
    if (!ok) {
        delete s->decoder;
        s->decoder = nullptr;
        return kUnpackNoMemory;
    }
    return 0;
}

// Gathers the packed bytes of one frame in the input buffer. A block with uncompressed size 0 is
// only the first piece, and the loop appends the rest from the next cabinet: 20000 bytes with size
// 0, then 5000 bytes with size 32768, give 25000 input bytes for one frame.
i32 CabDecompressor::ReadDataBlock(CabDecompressState* s, u32* uncompressedSize) {
    s->inputPos = s->inputEnd = 0;
    for (;;) {
        u8 header[8];
        if (!s->inputStream->ReadExact(header, 8)) return kUnpackReadError;
        u32 reserve = s->inputCabinet->dataReserve;
        if (reserve != 0 && s->inputStream->Seek(i64(reserve), 1) == CMyStream::kSeekFailed) return kUnpackReadError;
        u32 packed = CabLe16(header + 4), unpacked = CabLe16(header + 6);
        // The limit applies to the pieces together: with 20000 bytes already held, another 19000
        // would make 39000, more than the 38912 allowed, and the block is refused before its data
        // is read.
        if (s->inputEnd + packed > CabDecompressState::kInputSize || unpacked > kCabFrameSize)
            return kUnpackBadDirectory;
        u8* data = s->input + s->inputEnd;
        if (packed != 0 && !s->inputStream->ReadExact(data, packed)) return kUnpackReadError;
        u32 stored = CabLe32(header);
        if (stored != 0) {
            // The sum over the data seeds the sum over the four size bytes, so both are covered,
            // while the reserved bytes are not. A stored value of 0 means the block carries no
            // checksum.
            u32 sum = CabChecksum(header + 4, 4, CabChecksum(data, packed, 0));
            bool ignore = m_repair && (s->compressionType & kMethodMask) == kMethodMszip;
            if (sum != stored && !ignore) return kUnpackBadCrc;
        }
        s->inputEnd += packed;
        *uncompressedSize = unpacked;
        if (unpacked != 0) return 0;
        // The block goes on in the next cabinet of the set.
        if (s->segment == nullptr || s->segment->next == nullptr) return kUnpackBadDirectory;
        // All cabinets of the set lie in the same archive stream, so moving on means changing the
        // record, whose dataReserve may differ, and seeking to the folder's first block there.
        s->segment = s->segment->next;
        s->inputCabinet = s->segment->cabinet;
        s->inputStream = m_io->archive;
        if (s->inputStream == nullptr) return kUnpackFileNotFound;
        if (s->inputStream->Seek(i64(s->segment->offset), 0) != s->segment->offset) return kUnpackReadError;
    }
}

// Fills the decoder's buffer across block borders. The result is shorter than count when the
// folder has no blocks left, and -1 when a block could not be read.
i32 CUnCabIOCabd::Read(CMyStream*, void* buffer, i32 count) {
    CabDecompressState* s = m_state;
    u8* out = static_cast<u8*>(buffer);
    i32 delivered = 0;
    while (delivered < count) {
        if (s->inputPos == s->inputEnd) {
            if (s->blocksRead >= s->folder->blockCount) {
                m_manager->SetLastError(kUnpackBadDirectory);
                return delivered;
            }
            s->blocksRead++;
            u32 unpacked = 0;
            i32 rc = m_manager->ReadDataBlock(s, &unpacked);
            if (rc != 0) {
                m_manager->SetBlockError(rc);
                return -1;
            }
            u32 method = s->compressionType & kMethodMask;
            // Quantum restarts its coder at a 0xFF byte after every block.
            if (method == kMethodQuantum) s->input[s->inputEnd++] = 0xFF;
            // The folder's full length is known only once the last block's header is read. With
            // three blocks, the last unpacking to 1000 bytes, it is 2 * 32768 + 1000 = 66536.
            if (method == kMethodLzx && s->blocksRead == s->folder->blockCount)
                static_cast<CUnCabLZX*>(s->decoder)->SetOutputLength(u64(s->blocksRead - 1) * kCabFrameSize + unpacked);
            // Going back to the test above means that a block without packed bytes simply leads to
            // the next one.
            continue;
        }
        u32 take = s->inputEnd - s->inputPos;
        if (take > u32(count - delivered)) take = u32(count - delivered);
        memcpy(out + delivered, s->input + s->inputPos, take);
        s->inputPos += take;
        delivered += i32(take);
    }
    return delivered;
}

i32 CUnCabIOCabd::Write(CMyStream*, const void* buffer, i32 count) {
    // Skipped bytes count as well, because ExtractFile compares this position with a file's offset
    // to choose between going on and starting again.
    m_state->offsetReached += u32(count);
    if (m_state->output == nullptr) return count;
    return CUnCabIO::Write(m_state->output, buffer, count);
}

// Works in three steps: start the folder over if the decoder cannot go on from where it is, decode
// and drop everything before the file, then decode the file itself into output. The state survives
// the call so that the next file can continue from there.
i32 CabDecompressor::ExtractFile(CabFile* file, CMyStream* output) {
    if (file == nullptr) return kCabInvalidArgument;
    CabFolder* folder = file->folder;
    // A folder still marked as continued from an earlier cabinet lacks its beginning here, and
    // decoding has to start at a folder's first block.
    if (folder == nullptr || folder->mergePrevious != nullptr) return kUnpackBadDirectory;
    bool shortEnd = false;
    u64 capacity = u64(folder->blockCount) * kCabFrameSize;
    // Compared in whole blocks. In a folder of two blocks, offset 60000 and length 40000 reach
    // 100000 / 32768 = 3, which is over 2, so the length is cut to 65536 - 60000 = 5536.
    if ((u64(file->offset) + file->length) / kCabFrameSize > folder->blockCount) {
        // More than the folder's blocks can hold: cut to what they can.
        file->length = file->offset < capacity ? u32(capacity - file->offset) : 0;
        shortEnd = true;
    }
    if (m_state == nullptr) {
        m_state = new (std::nothrow) CabDecompressState;
        if (m_state == nullptr) return kUnpackNoMemory;
        m_state->io = new CUnCabIOCabd(this, m_state);
    }
    CabDecompressState* s = m_state;
    // Decoding only runs forward. After a file at 0 with 5000 bytes, one at 5000 continues
    // directly, but asking for the first again restarts at the folder's first block.
    if (s->folder != folder || file->offset < s->offsetReached || s->decoder == nullptr) {
        CabFolderSegment* first = folder->segments;
        if (s->inputStream == nullptr || s->inputCabinet != first->cabinet) {
            s->inputCabinet = first->cabinet;
            s->inputStream = m_io->archive;
            if (s->inputStream == nullptr) return kUnpackFileNotFound;
        }
        if (s->inputStream->Seek(i64(first->offset), 0) != first->offset) return kUnpackReadError;
        s->folder = nullptr;  // a failed set-up leaves no half-started folder
        i32 rc = InitDecoder(folder->compressionType);
        if (rc != 0) return rc;
        s->folder = folder;
        s->segment = first;
        s->offsetReached = 0;
        s->blocksRead = 0;
        s->inputPos = s->inputEnd = 0;
    }
    if (output == nullptr) return kUnpackFileNotFound;
    m_lastError = m_blockError = 0;
    i32 rc = 0;
    if (file->length != 0) {
        s->output = nullptr;
        // With no output set, Write only counts. If 3000 bytes are done and the file starts at
        // 5000, this decodes 2000 bytes and drops them.
        rc = s->decoder->Decompress(i64(file->offset) - s->offsetReached, false);
        // A read error while skipping is cleared so that the second call still runs and its result
        // decides.
        if (rc == kUnpackReadError) rc = 0;
        if (rc == 0) {
            s->output = output;
            rc = s->decoder->Decompress(file->length, shortEnd);
        }
    }
    // The stream belongs to the caller, so the state must not keep it beyond this call.
    s->output = nullptr;
    // A decoder only sees that its input failed; the adapter knows why.
    // Running out of blocks stays the decoder's read error.
    if (rc == kUnpackReadError && m_blockError != 0) rc = m_blockError;
    return rc;
}
