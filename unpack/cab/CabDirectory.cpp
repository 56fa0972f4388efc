// Reading cabinet directories: headers, folder and file tables, the scan
// for embedded cabinets and the joining of set parts.
#include <cstdlib>
#include <cstring>

#include "streams/stream/CMyStream.h"
#include "unpack/cab/CabDecompressor.h"
#include "unpack/frame/ArchiveTypes.h"

namespace {

constexpr u32 kMaxName = 254;

// Reads a zero-terminated text of at most 254 bytes into a heap copy; -2
// when no terminator comes within 255 bytes or the stream ends first.
i32 ReadName(CMyStream* stream, char** name) {
    u64 start = stream->Seek(0, 1);
    if (start == CMyStream::kSeekFailed) return kUnpackReadError;
    char buffer[kMaxName + 1];
    u32 got = 0;
    // One read may deliver less than asked, so reading goes on until the buffer is full or the
    // stream gives nothing more.
    while (got < sizeof(buffer)) {
        u32 n = stream->Read(buffer + got, u32(sizeof(buffer)) - got);
        if (n == 0) break;
        got += n;
    }
    const char* end = static_cast<const char*>(memchr(buffer, 0, got));
    if (end == nullptr) return kUnpackBadDirectory;
    u32 length = u32(end - buffer);
    // The buffer normally takes in bytes beyond the name, so the stream goes back to just after
    // the terminator, where the next field starts. For "a.txt" read at 100, length is 5 and the
    // position becomes 106.
    if (stream->Seek(i64(start + length + 1), 0) != start + length + 1) return kUnpackReadError;
    *name = static_cast<char*>(malloc(length + 1));
    if (*name == nullptr) return kUnpackNoMemory;
    memcpy(*name, buffer, length + 1);
    return 0;
}

bool Skip(CMyStream* stream, u32 count) { return count == 0 || stream->Seek(i64(count), 1) != CMyStream::kSeekFailed; }

void FreeFolders(CabFolder* folder) {
    while (folder != nullptr) {
        CabFolder* next = folder->next;
        for (CabFolderSegment* s = folder->segments; s != nullptr;) {
            CabFolderSegment* n = s->next;
            delete s;
            s = n;
        }
        delete folder;
        folder = next;
    }
}

void FreeFile(CabFile* file) {
    free(file->name);
    delete file;
}

void FreeFiles(CabFile* file) {
    while (file != nullptr) {
        CabFile* next = file->next;
        FreeFile(file);
        file = next;
    }
}

void FreeCabinet(CabinetInfo* c) {
    free(c->previousName);
    free(c->previousDisk);
    free(c->nextName);
    free(c->nextDisk);
    delete c;
}

}  // namespace

i64 CabGetStreamLength(CMyStream* stream) {
    u64 position = stream->Seek(0, 1);
    if (position == CMyStream::kSeekFailed) return kUnpackReadError;
    u64 length = stream->Seek(0, 2);
    // The seek back comes first in the condition, so the old position is restored even when
    // finding the end failed.
    if (stream->Seek(i64(position), 0) != position || length == CMyStream::kSeekFailed) return kUnpackReadError;
    return i64(length);
}

CabDecompressor::~CabDecompressor() { Close(); }

CabinetInfo* CabDecompressor::NewCabinet() {
    CabinetInfo* c = new CabinetInfo;
    // Registering at creation lets Close find the record whether or not it is later joined or
    // linked.
    c->registry = m_cabinets;
    m_cabinets = c;
    return c;
}

void CabDecompressor::Close() {
    FreeState();
    // The parts of a joined set share one folder and file list, owned by
    // the set's first part.
    for (CabinetInfo* c = m_cabinets; c != nullptr; c = c->registry) {
        if (c->previousPart != nullptr) continue;
        FreeFolders(c->folders);
        FreeFiles(c->files);
    }
    while (m_cabinets != nullptr) {
        CabinetInfo* next = m_cabinets->registry;
        FreeCabinet(m_cabinets);
        m_cabinets = next;
    }
}

void CabDecompressor::DropCabinet(CabinetInfo* cabinet) {
    // p points at the link that leads to the record, so the head needs no special case. The record
    // has to leave the registry before it is freed, or Close would free it again.
    for (CabinetInfo** p = &m_cabinets; *p != nullptr; p = &(*p)->registry) {
        if (*p == cabinet) {
            *p = cabinet->registry;
            break;
        }
    }
    FreeFolders(cabinet->folders);
    FreeFiles(cabinet->files);
    FreeCabinet(cabinet);
}

i32 CabDecompressor::ReadHeaders(CMyStream* stream, CabinetInfo* cabinet, u64 offset, u32 minimum) {
    i32 rc = ReadDirectory(stream, cabinet, offset, minimum);
    if (rc != 0) {
        // A failed record keeps nothing of what was read.
        FreeFolders(cabinet->folders);
        FreeFiles(cabinet->files);
        // Without clearing these pointers, DropCabinet or Close would free the same lists a second
        // time. Names already read stay in the record until FreeCabinet releases them.
        cabinet->folders = nullptr;
        cabinet->files = cabinet->lastFile = nullptr;
    }
    return rc;
}

i32 CabDecompressor::ReadDirectory(CMyStream* stream, CabinetInfo* cabinet, u64 offset, u32 minimum) {
    cabinet->baseOffset = offset;
    u8 header[kCabHeaderSize];
    if (stream == nullptr || stream->Seek(i64(offset), 0) != offset) return kUnpackReadError;
    if (!stream->ReadExact(header, kCabHeaderSize)) return kUnpackReadError;
    i64 length = CabGetStreamLength(stream);
    if (length < 0) return kUnpackReadError;
    // The space is counted from the cabinet's own offset: a stream of 10000 bytes with a cabinet
    // at 4000 leaves 6000. An offset at or past the end gives 0 instead of a wrapped unsigned
    // value.
    if (!CheckCabinetHeader(header, u64(length) > offset ? u64(length) - offset : 0, minimum)) return kUnpackBadDirectory;
    cabinet->length = CabLe32(header + 8);
    cabinet->setId = CabLe16(header + 32);
    cabinet->setIndex = CabLe16(header + 34);
    cabinet->flags = CabLe16(header + 30);
    // Three reserve sizes follow the fixed header. The header's area is skipped at once, the
    // folder size is skipped after every folder entry, and the data size is kept for
    // ReadDataBlock, which skips it after each block header.
    if ((cabinet->flags & kCabFlagReserve) != 0) {
        u8 reserve[4];
        if (!stream->ReadExact(reserve, 4)) return kUnpackReadError;
        cabinet->headerReserve = CabLe16(reserve);
        cabinet->folderReserve = reserve[2];
        cabinet->dataReserve = reserve[3];
        if (!Skip(stream, cabinet->headerReserve)) return kUnpackReadError;
    }
    i32 rc = 0;
    // The names have no offsets of their own and are found only by reading in sequence: previous
    // cabinet and disk, then next cabinet and disk. Each ReadName leaves the stream at the
    // following one, and the first failure ends the chain with its code in rc.
    if ((cabinet->flags & kCabFlagPrevious) != 0 && ((rc = ReadName(stream, &cabinet->previousName)) != 0 ||
                                                     (rc = ReadName(stream, &cabinet->previousDisk)) != 0))
        return rc;
    if ((cabinet->flags & kCabFlagNext) != 0 &&
        ((rc = ReadName(stream, &cabinet->nextName)) != 0 || (rc = ReadName(stream, &cabinet->nextDisk)) != 0))
        return rc;
    u32 folders = CabLe16(header + 26);
    // tail is the link to fill next, which keeps the folders in table order. ReadFiles depends on
    // that order, because file entries name their folder by its position.
    CabFolder** tail = &cabinet->folders;
    for (u32 i = 0; i < folders; i++) {
        u8 entry[8];
        if (!stream->ReadExact(entry, 8) || !Skip(stream, cabinet->folderReserve)) return kUnpackReadError;
        CabFolder* folder = new CabFolder;
        folder->blockCount = CabLe16(entry + 4);
        folder->compressionType = CabLe16(entry + 6);
        folder->segments = new CabFolderSegment;
        folder->segments->cabinet = cabinet;
        // Offsets in the table count from the start of the cabinet. For a cabinet embedded at
        // 4000, an entry of 96 becomes stream offset 4096.
        folder->segments->offset = offset + CabLe32(entry);
        *tail = folder;
        tail = &folder->next;
    }
    // The file table is reached through its own offset in the header, not by assuming that it
    // follows the last folder entry.
    u64 files = offset + CabLe32(header + 16);
    if (stream->Seek(i64(files), 0) != files) return kUnpackReadError;
    ReadFiles(stream, cabinet, CabLe16(header + 28), folders);
    return 0;
}

void CabDecompressor::ReadFiles(CMyStream* stream, CabinetInfo* cabinet, u32 fileCount, u32 folderCount) {
    // An array of the folders by position, so that each file entry finds its folder without
    // walking the list.
    CabFolder** byIndex = static_cast<CabFolder**>(malloc(folderCount * sizeof(CabFolder*)));
    if (byIndex == nullptr) return;
    u32 known = 0;
    for (CabFolder* f = cabinet->folders; f != nullptr && known < folderCount; f = f->next) byIndex[known++] = f;
    // Files need a folder to lie in: a cabinet without one lists nothing.
    if (known == 0) {
        free(byIndex);
        return;
    }
    CabFolder* last = byIndex[known - 1];
    CabFile** tail = &cabinet->files;
    // A table cut short or an entry with an impossible folder ends the list;
    // what was read so far stays.
    for (u32 i = 0; i < fileCount; i++) {
        u8 entry[16];
        if (!stream->ReadExact(entry, 16)) break;
        CabFile* file = new CabFile;
        // The name follows the 16 fixed bytes, and reading it leaves the stream at the next entry.
        // On failure no name was stored, so deleting the record alone is enough.
        if (ReadName(stream, &file->name) != 0) {
            delete file;
            break;
        }
        file->length = CabLe32(entry);
        file->offset = CabLe32(entry + 4);
        file->date = CabLe16(entry + 10);
        file->time = CabLe16(entry + 12);
        file->attributes = CabLe16(entry + 14);
        u16 index = CabLe16(entry + 8);
        // Values from 0xFFFD up are markers for files that cross a cabinet border, not positions.
        // With two folders, index 1 selects the second one, while index 2 ends the list.
        if (index < kCabFolderFromPrevious) {
            if (index >= folderCount) {
                FreeFile(file);
                break;
            }
            file->folder = byIndex[index];
        } else {
            if (index == kCabFolderIntoNext || index == kCabFolderBoth) {
                file->folder = last;
                // Only the first file that continues is remembered for the folder; later ones
                // leave the mark as it is.
                if (last->mergeNext == nullptr) last->mergeNext = file;
            }
            // This test comes second on purpose of the result: a file marked 0xFFFF sets marks on
            // both the last and the first folder, but ends up lying in the first. ExtractFile
            // refuses a folder as long as its mergePrevious is set.
            if (index == kCabFolderFromPrevious || index == kCabFolderBoth) {
                file->folder = cabinet->folders;
                if (cabinet->folders->mergePrevious == nullptr) cabinet->folders->mergePrevious = file;
            }
        }
        *tail = file;
        tail = &file->next;
        // Updated with every entry, so it is right even when a later entry ends the loop early.
        cabinet->lastFile = file;
    }
    free(byIndex);
}
