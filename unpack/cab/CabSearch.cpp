// Finding cabinets: at offset 0, or anywhere in a stream (self-extracting
// files), and joining the parts of a cabinet set found one after another.
#include <cstdlib>
#include <memory>

#include "streams/stream/CMyStream.h"
#include "unpack/cab/CabDecompressor.h"
#include "unpack/frame/ArchiveTypes.h"

CabinetInfo* CabDecompressor::OpenAt0() {
    if (m_io->archive == nullptr) {
        m_lastError = kUnpackFileNotFound;
        return nullptr;
    }
    CabinetInfo* cabinet = NewCabinet();
    // At the start of the stream the signature already says "cabinet": the
    // length threshold of the scan would refuse small valid ones.
    m_lastError = ReadHeaders(m_io->archive, cabinet, 0, kCabMinimum);
    if (m_lastError == 0) return cabinet;
    DropCabinet(cabinet);
    return nullptr;
}

CabinetInfo* CabDecompressor::Search() {
    CMyStream* stream = m_io->archive;
    if (stream == nullptr) {
        m_lastError = kUnpackFileNotFound;
        return nullptr;
    }
    i64 total = CabGetStreamLength(stream);
    if (total < 0) {
        m_lastError = kUnpackReadError;
        return nullptr;
    }
    u64 length = u32(total);  // offsets of the scan are 32-bit
    std::unique_ptr<u8[]> buffer(new u8[kSearchBufferSize]);
    CabinetInfo* first = nullptr;
    CabinetInfo* kept = nullptr;
    u64 offset = 0;
    m_lastError = 0;
    while (offset < length) {
        if (stream->Seek(i64(offset), 0) != offset) {
            m_lastError = kUnpackReadError;
            break;
        }
        // The state machine runs over chunks: state 0..3 match "MSCF", 4..19
        // collect the length (8..11) and the file-entry offset (16..19).
        u32 state = 0, cabLength = 0, fileOffset = 0;
        u64 next = length;
        bool restart = false;
        for (u64 chunkStart = offset; chunkStart < length && !restart;) {
            u32 want = length - chunkStart < kSearchBufferSize ? u32(length - chunkStart) : kSearchBufferSize;
            if (!stream->ReadExact(buffer.get(), want)) {
                m_lastError = kUnpackReadError;
                return first;
            }
            for (u32 i = 0; i < want; i++) {
                u8 b = buffer[i];
                if (state < 4) {
                    if (b == "MSCF"[state]) state++;
                    else state = b == 'M' ? 1 : 0;
                    continue;
                }
                if (state >= 8 && state < 12) cabLength |= u32(b) << (8 * (state - 8));
                if (state >= 16 && state < 20) fileOffset |= u32(b) << (8 * (state - 16));
                if (++state < 20) continue;
                u64 p = chunkStart + i - 19;
                next = p + 4;
                if (fileOffset < cabLength && p + fileOffset < length + 32 && p + cabLength < length + 32) {
                    CabinetInfo* cabinet = NewCabinet();
                    if (ReadHeaders(stream, cabinet, p) != 0) {
                        DropCabinet(cabinet);
                    } else {
                        if (first == nullptr) first = cabinet;
                        else if (Merge(kept, cabinet) != 0) kept->next = cabinet;
                        kept = cabinet;
                        next = p + cabLength;
                    }
                }
                restart = true;
                break;
            }
            chunkStart += want;
        }
        offset = next;
    }
    return first;
}

i32 CabDecompressor::Merge(CabinetInfo* left, CabinetInfo* right) {
    if (left == nullptr || right == nullptr || left == right || left->nextPart != nullptr ||
        right->previousPart != nullptr)
        return kCabInvalidArgument;
    for (CabinetInfo* c = left->previousPart; c != nullptr; c = c->previousPart)
        if (c == right) return kCabInvalidArgument;
    for (CabinetInfo* c = right->nextPart; c != nullptr; c = c->nextPart)
        if (c == left) return kCabInvalidArgument;
    // Only parts whose headers announce each other form a set; two complete
    // cabinets one after the other stay two cabinets.
    if ((left->flags & kCabFlagNext) == 0 || (right->flags & kCabFlagPrevious) == 0) return kCabInvalidArgument;
    CabFolder* lf = left->folders;
    while (lf != nullptr && lf->next != nullptr) lf = lf->next;
    CabFolder* rf = right->folders;
    if (lf == nullptr || rf == nullptr) return kUnpackBadDirectory;
    // The right part's entries go behind the left list's last one; only
    // they can belong to the right part's folders.
    CabFile** tail = left->lastFile != nullptr ? &left->lastFile->next : &left->files;
    if (lf->mergeNext != nullptr) {
        if (rf->mergePrevious == nullptr || rf->compressionType != lf->compressionType) return kUnpackBadDirectory;
        CabFile* r = rf->mergePrevious;
        for (CabFile* l = lf->mergeNext; l != nullptr; l = l->next, r = r->next)
            if (r == nullptr || l->offset != r->offset) return kUnpackBadDirectory;
        left->nextPart = right;
        right->previousPart = left;
        CabFolderSegment** segments = &lf->segments;
        while (*segments != nullptr) segments = &(*segments)->next;
        *segments = rf->segments;
        rf->segments = nullptr;
        if (rf->blockCount > 0) lf->blockCount += rf->blockCount - 1;
        if (rf->mergeNext == nullptr || rf->mergeNext->folder != rf) lf->mergeNext = rf->mergeNext;
        lf->next = rf->next;
        // The right part's entries of the joined folder repeat the left
        // part's; the folder itself now lives on as the left one.
        *tail = right->files;
        right->lastFile = left->lastFile;
        for (CabFile** p = tail; *p != nullptr;) {
            CabFile* file = *p;
            if (file->folder != rf) {
                right->lastFile = file;
                p = &file->next;
                continue;
            }
            *p = file->next;
            free(file->name);
            delete file;
        }
        delete rf;
    } else {
        if (rf->mergePrevious != nullptr) return kUnpackBadDirectory;
        left->nextPart = right;
        right->previousPart = left;
        lf->next = rf;
        *tail = right->files;
        if (right->lastFile == nullptr) right->lastFile = left->lastFile;
    }
    for (CabinetInfo* c = left->previousPart; c != nullptr; c = c->previousPart) c->files = left->files, c->folders = left->folders;
    for (CabinetInfo* c = left->nextPart; c != nullptr; c = c->nextPart) c->files = left->files, c->folders = left->folders;
    return 0;
}
