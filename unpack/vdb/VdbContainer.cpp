#include "unpack/vdb/VdbContainer.h"

#include <cstdlib>
#include <cstring>

#include "core/text/Checksum.h"
#include "core/winport/FileHandles.h"
#include "core/winport/TimeRecords.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

constexpr u32 kChunk = 4096;
constexpr u32 kCheckChunk = 32768;
constexpr u32 kMaxCheckedEntries = 10000;

// Reads the header and applies the checks every reader shares.
bool ReadSoundHeader(CMyStream* stream, const void* magic, VdbHeader* header) {
    if (stream->Seek(0, 0) != 0) return false;
    if (!stream->ReadExact(header, kVdbHeaderSize)) return false;
    if (memcmp(header->magic, magic, 8) != 0) return false;
    return header->fileSize == stream->GetSize();
}

// Reads entries from offset 44 until one carries the id. 0, 12 or 13.
i32 FindEntry(CMyStream* stream, const void* magic, u32 id, VdbHeader* header, VdbDirEntry* entry) {
    if (!ReadSoundHeader(stream, magic, header) || header->headerSize != kVdbHeaderSize)
        return kVdbFormatError;
    for (u32 i = 0; i < header->entryCount; i++) {
        if (!stream->ReadExact(entry, kVdbEntrySize)) return kVdbNoSection;
        if (entry->id == id) return kVdbOk;
    }
    return kVdbNoSection;
}

} // namespace

i32 ReadVdbHeader(CMyStream* stream, VdbHeader* header) { return ReadVdbHeaderAs(stream, GetVdbMagic(), header); }

i32 ReadVdbHeaderAs(CMyStream* stream, const void* magic, VdbHeader* header) {
    if (!ReadSoundHeader(stream, magic, header)) return kVdbFormatError;
    return stream->Seek(header->headerSize, 0) == header->headerSize ? kVdbOk : kVdbFormatError;
}

i32 ExtractVdbSection(CMyStream* stream, u32 id, CMyStream* output) {
    return ExtractVdbSectionAs(stream, GetVdbMagic(), id, output);
}

i32 ExtractVdbSectionAs(CMyStream* stream, const void* magic, u32 id, CMyStream* output) {
    VdbHeader header;
    VdbDirEntry entry;
    i32 rc = FindEntry(stream, magic, id, &header, &entry);
    if (rc != kVdbOk) return rc;
    if (entry.size == 0) return kVdbOk;
    if (stream->Seek(entry.offset, 0) != entry.offset) return kVdbFormatError;
    bool packed = (entry.flags & kVdbFlagPacked) != 0;
    CMyStreamBuf packedData(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    CMyStream* target = packed ? &packedData : output;
    if (stream->CopyTo(target, entry.size) != entry.size) return kVdbFormatError;
    u32 count = 0;
    u32 sum = target->ComputeCksum(&count);
    if (count != entry.size || sum != entry.checksum) return kVdbBadSection;
    if (packed) {
        packedData.Seek(0, 0);
        if (packedData.UclUnpackTo(output, CMyStreamBuf::kUnlimited) < 0) return kVdbBadSection;
    }
    return kVdbOk;
}

i32 GetVdbSectionSize(CMyStream* stream, u32 id, u32* size) {
    *size = 0;
    VdbHeader header;
    VdbDirEntry entry;
    i32 rc = FindEntry(stream, GetVdbMagic(), id, &header, &entry);
    if (rc != kVdbOk) return rc;
    *size = entry.size;
    if (entry.size != 0 && (entry.flags & kVdbFlagPacked)) {
        u8 lead[16];
        u32 got = 0;
        if (stream->Seek(entry.offset, 0) == entry.offset) got = stream->Read(lead, sizeof lead);
        *size = 0;
        if (got >= 5) memcpy(size, lead, 4);
    }
    return kVdbOk;
}

i32 VerifyVdbHandle(HANDLE file) {
    VdbHeader header;
    u32 got = 0;
    u64 fileSize = 0;
    if (!SetFilePointerEx(file, 0, nullptr, FILE_BEGIN) || !ReadFile(file, &header, kVdbHeaderSize, &got, nullptr) ||
        got < kVdbHeaderSize || header.headerSize != kVdbHeaderSize || !GetFileSizeEx(file, &fileSize) ||
        header.fileSize != static_cast<u32>(fileSize) || memcmp(header.magic, GetVdbMagic(), 8) != 0)
        return kVdbFormatError;
    u64 position = kVdbHeaderSize;
    for (u32 i = 0; i < header.entryCount; i++) {
        VdbDirEntry entry;
        if (!SetFilePointerEx(file, static_cast<i64>(position), nullptr, FILE_BEGIN) ||
            !ReadFile(file, &entry, kVdbEntrySize, &got, nullptr) || got < kVdbEntrySize)
            return kVdbOk;  // a directory cut short ends the check
        position += kVdbEntrySize;
        if (entry.size == 0) continue;
        if (!SetFilePointerEx(file, entry.offset, nullptr, FILE_BEGIN)) return kVdbFormatError;
        CksumState state{0, 0};
        u8 buffer[kChunk];
        for (u32 left = entry.size; left > 0;) {
            u32 want = left < kChunk ? left : kChunk;
            if (!ReadFile(file, buffer, want, &got, nullptr) || got == 0) return kVdbFormatError;
            CksumUpdate(&state, buffer, got);
            left -= got;
        }
        if (CksumFinal(&state) != entry.checksum) return kVdbBadSection;
    }
    return kVdbOk;
}

bool CheckVdbFile(const void* magic, CMyStream* stream, u32* version, SYSTEMTIME* buildTime,
                  VdbHeader* headerOut) {
    VdbHeader header;
    if (!ReadSoundHeader(stream, magic, &header) || header.headerSize != kVdbHeaderSize) return false;
    if (header.entryCount > kMaxCheckedEntries) return false;
    u32 directoryBytes = header.entryCount * kVdbEntrySize;
    VdbDirEntry* entries = static_cast<VdbDirEntry*>(malloc(directoryBytes ? directoryBytes : 1));
    u8* seen = static_cast<u8*>(calloc(65536 / 8, 1));
    u8* buffer = static_cast<u8*>(malloc(kCheckChunk));
    bool ok = entries && seen && buffer && stream->ReadExact(entries, directoryBytes);
    for (u32 i = 0; ok && i < header.entryCount; i++) {
        u32 id = entries[i].id;
        if (seen[id / 8] & (1u << (id % 8))) ok = false;
        seen[id / 8] |= static_cast<u8>(1u << (id % 8));
    }
    for (u32 i = 0; ok && i < header.entryCount; i++) {
        const VdbDirEntry& entry = entries[i];
        if (entry.size == 0) continue;
        if (stream->Seek(entry.offset, 0) != entry.offset) {
            ok = false;
            break;
        }
        CksumState state{0, 0};
        for (u32 left = entry.size; ok && left > 0;) {
            u32 want = left < kCheckChunk ? left : kCheckChunk;
            ok = stream->ReadExact(buffer, want);
            CksumUpdate(&state, buffer, want);
            left -= want;
        }
        ok = ok && CksumFinal(&state) == entry.checksum;
    }
    free(entries);
    free(seen);
    free(buffer);
    if (!ok) return false;
    if (version) *version = header.version;
    if (buildTime) UnpackSystemTime(buildTime, header.buildDate, header.buildTime);
    if (headerOut) *headerOut = header;
    return true;
}

bool CheckQ7VdbFile(CMyStream* stream, u32* version, SYSTEMTIME* buildTime, VdbHeader* header) {
    static const u8 kMagic[8] = {'Q', '7', 'V', 'D', 'B', 0, 0, 0};
    return CheckVdbFile(kMagic, stream, version, buildTime, header);
}

bool CheckAsdbFile(CMyStream* stream, u32* version, SYSTEMTIME* buildTime, VdbHeader* header) {
    static const u8 kMagic[8] = {'A', 'S', 'D', 'B', 0, 0, 0, 0};
    return CheckVdbFile(kMagic, stream, version, buildTime, header);
}

bool OpenVdbForRead(CMyStreamHandle* stream, const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    stream->Attach(h, 0);
    return true;
}

bool CreateVdbForWrite(CMyStreamHandle* stream, const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 3, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    stream->Attach(h, 0);
    return true;
}
